// The acknowledgement reader, in the simulator: the fuzzer's bytes arrive
// on the line as the receiver's answers while a file is being sent.
//
// Input: chunks as sim_line.h reads them, timed from the moment the
// sender waits for a start request. Checks:
// - the send ends once the line falls silent and ^X is pressed;
// - everything the sender put on the line reads as whole frames of the
//   file's blocks (right number, complement, data, padding and check, in
//   Ravelin escaped exactly as the line rules say), EOTs and CANs;
// - a block goes out only after the one before it went out once, and EOT
//   only after every block did;
// - the window bookkeeping stays within the file.
#include "machine/machine.h"
#include "platform/console.h"
#include "sim_line.h"
#include "transfer/acknowledgements.h"
#include "transfer/line_coding.h"
#include "transfer/sender.h"
#include "transfer_rig.h"

namespace {

const char* const file_name = "S.BIN";
constexpr int blocks = 3;

// Three blocks, the last one short: the sender pads it with 0x1A.
std::string file_content() {
    std::string f = rig::pattern(2 * 128 + 77, 7);
    // Bytes the line rules escape, and ones that look like answers.
    const char special[] = {0x10, 0x11, 0x13, 0x16, 0x01, 0x04, 0x06, 0x15, 0x18};
    for (size_t i = 0; i < f.size(); i += 13) f[i] = special[(i / 13) % sizeof special];
    return f;
}

std::string block_data(const std::string& file, int n) {
    std::string d = file.substr(size_t(n - 1) * 128, 128);
    d.resize(128, char(0x1A));
    return d;
}

void check_sent(const std::string& sent, const std::string& file) {
    fuzz::Form form = !TransferMode.use_crc ? fuzz::Form::checksum
                      : TransferMode.windowed ? fuzz::Form::ravelin
                                              : fuzz::Form::crc;
    int highest = 0;
    size_t at = 0;
    while (at < sent.size()) {
        uint8_t b = uint8_t(sent[at]);
        if (b == fuzz::EOT) {
            FUZZ_CHECK(highest == blocks, "EOT at offset %zu after block %d of %d went out", at, highest, blocks);
            at++;
            continue;
        }
        if (b == fuzz::CAN) {
            at++;
            continue;
        }
        size_t soh = at;
        if (form == fuzz::Form::ravelin) {
            FUZZ_CHECK(b == fuzz::SYN, "byte %02X at offset %zu: %s", b, at, fuzz::hex(sent.substr(at, 16)).c_str());
            soh = at + 1;
        }
        FUZZ_CHECK(soh < sent.size() && uint8_t(sent[soh]) == fuzz::SOH, "byte %02X at offset %zu: %s", b, at,
                   fuzz::hex(sent.substr(at, 16)).c_str());
        FUZZ_CHECK(soh + 1 < sent.size(), "the line ends in a frame's header");
        int n = uint8_t(sent[soh + 1]);
        FUZZ_CHECK(n >= 1 && n <= blocks, "a frame of block %d at offset %zu", n, at);
        FUZZ_CHECK(n <= highest + 1, "block %d went out before block %d", n, highest + 1);
        size_t end = fuzz::frame_at(sent, soh, form, n, block_data(file, n), true);
        FUZZ_CHECK(end != std::string::npos, "the frame of block %d at offset %zu is wrong: %s", n, at,
                   fuzz::hex(sent.substr(at, 40)).c_str());
        if (n > highest) highest = n;
        at = end;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::scratch_in_memory();
    std::vector<fuzz::Chunk> chunks = fuzz::read_chunks(data, size);
    std::string file = file_content();

    sim::Sim s;
    sim::Peer& peer = s.peer(1);
    for (int com = 2; com <= 4; com++) s.unplug(com);  // less for the simulator to look at each ms
    bool returned = false;
    s.put_file(file_name, file);
    s.start([&returned] {
        rig::open_line();
        sender_power_on();
        send_file();
        // The terminal would run on while the UART sends what it still
        // holds; ending the program at once would cut the last frame short.
        wait_ms(100);
        returned = true;
        close_port();
    });
    s.keys(file_name);
    s.enter();
    // The panel is up once the name is taken; the sender then waits.
    FUZZ_CHECK(s.run_until([&] { return machine::keyboard_count() == 0; }, 10'000), "the name was not taken");
    s.run_for_ms(10);
    int64_t from = s.now_ns();
    fuzz::schedule(peer, chunks, from);

    // Then ^X once the UART has taken the last byte; a silence before it is
    // a last empty chunk of the input.
    fuzz::run_to_last_byte(s, peer, chunks, from, returned);
    if (!returned) s.key(0x18);  // it waits for answers as long as the user lets it
    int64_t cancelled_ms = s.now_ms();
    while (!returned && s.now_ms() < cancelled_ms + 600'000) {
        fuzz::run_until_set(s, returned, 1'000);
        if (!returned && machine::keyboard_count() == 0) s.key(0x18);
    }
    FUZZ_CHECK(returned, "the send still runs %lld s after ^X on a silent line",
               (long long)((s.now_ms() - cancelled_ms) / 1000));
    s.run_until_exit(10'000);

    const Window& w = SendWindow;
    FUZZ_CHECK(w.highest_sent >= 0 && w.highest_sent <= blocks, "highest_sent %d", w.highest_sent);
    check_sent(peer.sent_text(), file);
    return 0;
}

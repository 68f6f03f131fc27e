// The receiver, in the simulator: the fuzzer's bytes arrive on the line
// during a reception, in chunks with time passing between them.
//
// Input: chunks as sim_line.h reads them, timed from the program's first
// start request. Checks:
// - once the line is silent, ^X ends the reception (the receiver's own
//   time-outs are reached through long gaps the input asks for);
// - nothing but the received file is left in the directory;
// - a file that is kept (a complete reception) is a whole number of
//   blocks, and the bytes on the line held a frame of each of its blocks
//   in turn, with the right sequence number, complement and check, and an
//   EOT after them.
#include <filesystem>

#include "machine/machine.h"
#include "sim_line.h"
#include "transfer/receiver.h"
#include "transfer_rig.h"

namespace {

const char* const file_name = "F.BIN";

// Whether `line` holds frames of the file's blocks, each after the one
// before, and an EOT after the last.
bool blocks_on_line(const std::string& line, const std::string& file, std::string* why) {
    size_t from = 0;
    for (size_t k = 0; k * 128 < file.size(); k++) {
        std::string data = file.substr(k * 128, 128);
        size_t found = std::string::npos;
        for (size_t at = line.find(char(fuzz::SOH), from); at != std::string::npos && found == std::string::npos;
             at = line.find(char(fuzz::SOH), at + 1)) {
            for (fuzz::Form f : {fuzz::Form::ravelin, fuzz::Form::crc, fuzz::Form::checksum}) {
                if (fuzz::frame_at(line, at, f, int(k + 1), data, false) != std::string::npos) {
                    found = at;
                    break;
                }
            }
        }
        if (found == std::string::npos) {
            *why = "block " + std::to_string(k + 1) + " of the file (" + fuzz::hex(data, 16) +
                   ") has no frame on the line after offset " + std::to_string(from);
            return false;
        }
        from = found + 1;
    }
    // Only an end of transmission makes a reception complete.
    if (line.find(char(fuzz::EOT), from) == std::string::npos) {
        *why = "no EOT on the line after the last block's frame";
        return false;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::scratch_in_memory();
    std::vector<fuzz::Chunk> chunks = fuzz::read_chunks(data, size);
    std::string line = fuzz::joined(chunks);

    sim::Sim s;
    sim::Peer& peer = s.peer(1);
    for (int com = 2; com <= 4; com++) s.unplug(com);  // less for the simulator to look at each ms
    bool returned = false;
    s.start([&returned] {
        rig::open_line();
        receive_file();
        returned = true;
        close_port();
    });
    s.keys(file_name);
    s.enter();
    FUZZ_CHECK(s.run_until([&] { return !peer.sent.empty(); }, 10'000), "no start request");
    int64_t first = peer.sent.front().t_ns;
    fuzz::schedule(peer, chunks, first);

    // Once the UART has taken the last byte, the user gives up with ^X: the
    // receiver's own time-outs, and a silence before the ^X, are reached
    // through gaps inside the input (a last empty chunk), which the fuzzer
    // chooses.
    fuzz::run_to_last_byte(s, peer, chunks, first, returned);
    if (!returned) s.key(0x18);
    int64_t cancelled_ms = s.now_ms();
    while (!returned && s.now_ms() < cancelled_ms + 600'000) {
        fuzz::run_until_set(s, returned, 1'000);
        if (!returned && machine::keyboard_count() == 0) s.key(0x18);
    }
    FUZZ_CHECK(returned, "the reception still runs %lld s after ^X on a silent line",
               (long long)((s.now_ms() - cancelled_ms) / 1000));
    s.run_until_exit(10'000);

    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(s.dir())) names.push_back(e.path().filename().string());
    FUZZ_CHECK(names.empty() || (names.size() == 1 && names[0] == file_name), "left in the directory: %s%s",
               names[0].c_str(), names.size() > 1 ? " and more" : "");
    if (names.empty()) return 0;

    std::string file = s.file(file_name);
    FUZZ_CHECK(file.size() % 128 == 0, "a received file of %zu bytes", file.size());
    std::string why;
    FUZZ_CHECK(blocks_on_line(line, file, &why), "%s", why.c_str());
    return 0;
}

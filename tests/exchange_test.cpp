// One whole transfer per protocol, read as the line carries it: the far
// side plays its lines of the script, and the trace of both directions
// must read as the whole script.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "program_fixture.h"
#include "sim/sim.h"

namespace {

using namespace fixture;

std::string hex_of(std::initializer_list<int> list) {
    std::string out;
    for (int b : list) {
        if (!out.empty()) out += ' ';
        out += hex_name(uint8_t(b));
    }
    return out;
}
std::string crc_of(std::string_view data) {
    uint16_t c = crc_bitwise(data);
    return hex_of({c >> 8, c & 0xFF});
}
std::string sum_of(std::string_view data) { return hex_of({checksum(data)}); }
// Ravelin sends DLE and the byte XOR 40h for DLE, XON, XOFF and SYN.
std::string ravelin_crc_of(std::string_view data) {
    std::string out;
    uint16_t c = crc_bitwise(data);
    for (int b : {c >> 8, c & 0xFF}) {
        if (!out.empty()) out += ' ';
        if (b == dle || b == xon || b == xoff || b == syn) out += hex_of({dle, b ^ 0x40});
        else out += hex_name(uint8_t(b));
    }
    return out;
}

// Two blocks: 128 A, then 72 B that the sender fills up with ^Z.
const std::string block_1(128, 'A');
const std::string block_2 = std::string(72, 'B') + std::string(56, '\x1A');
const std::string file_data = block_1 + std::string(72, 'B');

struct Exchanger {
    sim::Sim s;
    sim::Peer& line = s.peer(3);
    ScriptedPeer peer;
    size_t sent_from = 0, taken_from = 0;

    void play(std::vector<std::string> script) {
        peer.script = std::move(script);
        sent_from = line.sent.size();
        taken_from = line.taken.size();
        peer.attach(line);
    }
    std::string traced() const { return trace(line, sent_from, taken_from); }
    // The panel's report, then the terminal again.
    // DATA.TXT is on the disk and the send of it is under way.
    void start_send() {
        s.put_file("DATA.TXT", file_data);
        boot(s);
        s.ext(sim::Sim::scan_pgup);
        s.keys("data.txt\r");
        s.run_for_ms(500);
    }
    void until_back(int64_t limit_ms = 120'000) {
        ASSERT_TRUE(s.run_until([&] { return peer.next == peer.script.size(); }, limit_ms)) << traced();
        s.run_for_ms(5000);
        EXPECT_EQ(lead_of(s.row(25)), status_lead);
    }
};

TEST(Exchange, RavelinSendsAWindowThenEot) {
    Exchanger r;
    r.start_send();
    r.play({
        "rx W",
        "tx SYN SOH 01 FE 41*128 " + ravelin_crc_of(block_1),
        "tx SYN SOH 02 FD 42*72 1A*56 " + ravelin_crc_of(block_2),
        "rx ACK 01 ACK 02",
        "tx EOT",
        "rx NAK",
        "tx EOT",
        "rx ACK",
    });
    r.until_back();
    EXPECT_EQ(r.traced(), normalized(r.peer.script));
    quit(r.s);
}

TEST(Exchange, CrcXmodemReceivesAfterThreeRavelinRequests) {
    Exchanger r;
    boot(r.s);
    r.play({
        "tx W W W C",
        "rx SOH 01 FE 41*128 " + crc_of(block_1),
        "tx ACK",
        "rx SOH 02 FD 42*72 1A*56 " + crc_of(block_2),
        "tx ACK",
        "rx EOT",
        "tx NAK",
        "rx EOT",
        "tx ACK",
    });
    r.s.ext(sim::Sim::scan_pgdn);
    r.s.keys("out.bin\r");
    r.until_back(200'000);
    EXPECT_EQ(r.traced(), normalized(r.peer.script));
    EXPECT_EQ(r.s.file("OUT.BIN"), block_1 + block_2);
    quit(r.s);
}

TEST(Exchange, ChecksumXmodemSendsBlockByBlock) {
    Exchanger r;
    r.start_send();
    r.play({
        "rx NAK",
        "tx SOH 01 FE 41*128 " + sum_of(block_1),
        "rx ACK",
        "tx SOH 02 FD 42*72 1A*56 " + sum_of(block_2),
        "rx ACK",
        "tx EOT",
        "rx NAK",
        "tx EOT",
        "rx ACK",
    });
    r.until_back();
    EXPECT_EQ(r.traced(), normalized(r.peer.script));
    quit(r.s);
}

}  // namespace

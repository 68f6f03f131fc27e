// A Zmodem send in the simulator: the whole program, PgUp and the names, a
// scripted receiver on COM3 that starts with rz's ZRINIT and answers what
// the program sends. The receiver reads the program's frames with the
// frame reader, which zmodem_frames_test holds to frames written there
// from the protocol. Each case reads as the frames the program sent.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "program_fixture.h"
#include "sim/sim.h"
#include "transfer/zmodem_frames.h"
#include "zmodem_peer.h"

namespace {

using namespace zpeer;

enum : int { ZRINIT = 1, ZACK = 3, ZFILE = 4, ZSKIP = 5, ZFIN = 8, ZRPOS = 9, ZDATA = 10, ZEOF = 11 };

struct Script {
    uint8_t flags = 0x23;          // CANFDX | CANOVIO | CANFC32
    uint16_t buffer = 0;           // 0: the sender may stream
    bool skip_first = false;       // ZSKIP the first file
    uint32_t go_back_to = 0;       // a ZRPOS to here after the first subpacket past it (0: none)
};

struct Receiver {
    Script script;
    zm::Reader* r = nullptr;
    std::vector<std::string> log;  // the program's frames: "ZFILE A.BIN", "ZDATA 0", "data 1024 i", ...
    std::string file;              // the data kept, of the file being taken
    std::vector<std::string> files;
    bool went_back = false, in_data = false;
    uint32_t at = 0;
    bool bare_control = false;  // a control byte unescaped inside a data frame, with ESCCTL asked
    int state = 0;              // 0: headers, 1: in a subpacket's bytes

    void start(sim::Peer& p) {
        std::string flags = hex_header(ZRINIT, uint32_t(script.buffer) | uint32_t(script.flags) << 24);
        p.send("rz\r" + flags);
    }

    void take(sim::Peer& p, uint8_t b) {
        if (in_data && (script.flags & 0x40) && b < 0x20 && b != 0x18) bare_control = true;
        const zm::Event e = zm::feed(*r, b);
        if (e == zm::Event::header) {
            const uint32_t pos = zm::position_of(r->header);
            const int type = r->header.type;
            if (type == ZFILE) {
                log.push_back("ZFILE");
                zm::expect_data(*r);
            } else if (type == ZDATA) {
                log.push_back("ZDATA " + std::to_string(pos));
                if (pos != at) {
                    // Not where we are: ignored until the right one comes.
                    return;
                }
                in_data = true;
                zm::expect_data(*r);
            } else if (type == ZEOF) {
                log.push_back("ZEOF " + std::to_string(pos));
                if (pos == at) {
                    files.push_back(file);
                    file.clear();
                    at = 0;
                    p.send(hex_header(ZRINIT, uint32_t(script.buffer) | uint32_t(script.flags) << 24));
                }
            } else if (type == ZFIN) {
                log.push_back("ZFIN");
                p.send(hex_header(ZFIN, 0));
            } else {
                log.push_back("type " + std::to_string(type));
            }
        } else if (e == zm::Event::subpacket) {
            if (log.back() == "ZFILE") {
                log.back() += " " + std::string(reinterpret_cast<const char*>(r->data));
                if (script.skip_first && files.empty() && !went_back) {
                    went_back = true;  // only once
                    files.push_back("(skipped)");
                    p.send(hex_header(ZSKIP, 0));
                } else {
                    p.send(hex_header(ZRPOS, 0));
                }
                return;
            }
            file.append(reinterpret_cast<const char*>(r->data), size_t(r->length));
            at += uint32_t(r->length);
            log.push_back("data " + std::to_string(r->length) + " " + char(r->frame_end));
            if (r->frame_end == 'k' || r->frame_end == 'j') p.send(hex_header(ZACK, at));
            if (r->frame_end == 'h' || r->frame_end == 'k') in_data = false;
            if (script.go_back_to && !went_back && at > script.go_back_to) {
                went_back = true;
                at = script.go_back_to;
                file.resize(at);
                in_data = false;
                zm::expect_header(*r);
                p.send(hex_header(ZRPOS, at));
            }
        } else if (e == zm::Event::bad_subpacket || e == zm::Event::bad_header) {
            log.push_back("bad");
        }
    }
};

std::string joined(const std::vector<std::string>& v) {
    std::string s;
    for (const std::string& e : v) s += (s.empty() ? "" : ", ") + e;
    return s;
}

struct Case {
    const char* name;
    Script script;
    std::string typed;
    std::vector<std::pair<std::string, std::string>> files;  // name, data, put in the directory
    std::string frames;
    std::vector<std::string> received;
};

std::string data(size_t n) { return fixture::pattern(n, int(n)); }

// Every byte Zmodem must escape, and the rest of the values.
std::string controls() {
    std::string s;
    for (int i = 0; i < 256; i++) s += char(i);
    return s + std::string("@\r@\x8d", 4);
}

std::vector<Case> cases() {
    return {
        {"one_plain_name_streams", {}, "a.bin", {{"A.BIN", data(1100)}},
         "ZFILE A.BIN, ZDATA 0, data 1024 i, data 76 h, ZEOF 1100, ZFIN", {data(1100)}},
        {"a_batch_of_two", {}, "a.bin e.bin", {{"A.BIN", data(100)}, {"E.BIN", ""}},
         "ZFILE A.BIN, ZDATA 0, data 100 h, ZEOF 100, ZFILE E.BIN, ZDATA 0, data 0 h, ZEOF 0, ZFIN", {data(100), ""}},
        {"every_control_escaped", {0x63}, "c.bin", {{"C.BIN", controls()}},
         "ZFILE C.BIN, ZDATA 0, data 260 h, ZEOF 260, ZFIN", {controls()}},
        {"no_overlapped_io_waits_for_each_ack", {0x21}, "a.bin", {{"A.BIN", data(1100)}},
         "ZFILE A.BIN, ZDATA 0, data 1024 k, ZDATA 1024, data 76 h, ZEOF 1100, ZFIN", {data(1100)}},
        {"zrpos_goes_back", {0x23, 0, false, 1024}, "a.bin", {{"A.BIN", data(2100)}},
         "ZFILE A.BIN, ZDATA 0, data 1024 i, data 1024 i, ZDATA 1024, data 1024 i, data 52 h, ZEOF 2100, ZFIN",
         {data(2100)}},
        {"a_pattern_makes_a_batch", {}, "*.bin", {{"A.BIN", data(10)}, {"C.TXT", data(5)}, {"B.BIN", data(20)}},
         "ZFILE A.BIN, ZDATA 0, data 10 h, ZEOF 10, ZFILE B.BIN, ZDATA 0, data 20 h, ZEOF 20, ZFIN", {data(10), data(20)}},
        {"zskip_goes_to_the_next", {0x23, 0, true}, "a.bin b.bin", {{"A.BIN", data(500)}, {"B.BIN", data(50)}},
         "ZFILE A.BIN, ZFILE B.BIN, ZDATA 0, data 50 h, ZEOF 50, ZFIN", {"(skipped)", data(50)}},
    };
}

class ZmodemSend : public testing::TestWithParam<Case> {};

// Real seconds each (the line at 9600 bit/s, simulated): Slow.
TEST_P(ZmodemSend, SlowFramesAndData) {
    const Case& c = GetParam();
    static zm::Reader reader;
    zm::reset(reader);
    sim::Sim s;
    for (const auto& f : c.files) s.put_file(f.first, f.second);
    fixture::boot(s, 3);
    Receiver rx;
    rx.script = c.script;
    rx.r = &reader;
    sim::Peer& p = s.peer(3);
    s.ext(sim::Sim::scan_pgup);
    ASSERT_TRUE(s.run_until([&] { return s.screen().find("Enter filename <cr> to abort:") != std::string::npos; },
                            5'000));
    s.keys(c.typed);
    s.enter();
    p.on_byte = [&rx](sim::Peer& peer, uint8_t b, int64_t) { rx.take(peer, b); };
    rx.start(p);
    ASSERT_TRUE(s.run_until([&] { return s.screen().find("Zmodem send.") != std::string::npos; }, 10'000))
        << s.screen();
    ASSERT_TRUE(s.run_until([&] { return s.screen().find("Zmodem send.") == std::string::npos; }, 120'000))
        << s.screen();
    EXPECT_EQ(joined(rx.log), c.frames);
    ASSERT_EQ(rx.files.size(), c.received.size());
    for (size_t i = 0; i < c.received.size(); i++) EXPECT_TRUE(rx.files[i] == c.received[i]) << i;
    EXPECT_FALSE(rx.bare_control);
    fixture::quit(s);
}

INSTANTIATE_TEST_SUITE_P(Zmodem, ZmodemSend, testing::ValuesIn(cases()),
                         [](const testing::TestParamInfo<Case>& i) { return std::string(i.param.name); });

}  // namespace

// A Zmodem send in the simulator: the whole program, PgUp and the names, a
// scripted receiver on COM3 that starts with rz's ZRINIT and answers what
// the program sends. The receiver reads the program's frames with the
// frame reader, which zmodem_frames_test holds to frames written there
// from the protocol. Each case reads as the frames the program sent.
#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <string>
#include <vector>

#include "program_fixture.h"
#include "sim/sim.h"
#include "transfer/zmodem_frames.h"
#include "zmodem_peer.h"

namespace {

using namespace zpeer;

enum : int { ZRINIT = 1, ZACK = 3, ZFILE = 4, ZSKIP = 5, ZFIN = 8, ZRPOS = 9, ZDATA = 10, ZEOF = 11 };
constexpr uint32_t rz_flags = 0x23u << 24;  // CANFDX | CANOVIO | CANFC32, no buffer limit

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
         "ZFILE A.BIN, ZDATA 0, data 1024 j, data 76 h, ZEOF 1100, ZFIN", {data(1100)}},
        {"a_batch_of_two", {}, "a.bin e.bin", {{"A.BIN", data(100)}, {"E.BIN", ""}},
         "ZFILE A.BIN, ZDATA 0, data 100 h, ZEOF 100, ZFILE E.BIN, ZDATA 0, data 0 h, ZEOF 0, ZFIN", {data(100), ""}},
        {"every_control_escaped", {0x63}, "c.bin", {{"C.BIN", controls()}},
         "ZFILE C.BIN, ZDATA 0, data 260 h, ZEOF 260, ZFIN", {controls()}},
        {"no_overlapped_io_waits_for_each_ack", {0x21}, "a.bin", {{"A.BIN", data(1100)}},
         "ZFILE A.BIN, ZDATA 0, data 1024 k, ZDATA 1024, data 76 h, ZEOF 1100, ZFIN", {data(1100)}},
        {"zrpos_goes_back", {0x23, 0, false, 1024}, "a.bin", {{"A.BIN", data(2100)}},
         "ZFILE A.BIN, ZDATA 0, data 1024 j, data 1024 j, ZDATA 1024, data 512 j, data 512 j, data 52 h, ZEOF 2100, ZFIN",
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

// ---- a receiver behind a line that queues
//
// The program's line is unpaced (a pipe, a socket): what it sends waits in
// a queue that drains at 960 bytes a second to a receiver doing only what
// the protocol asks of one. It answers a damaged subpacket with one ZRPOS
// and then ignores everything up to a ZDATA at its offset, ignores a ZEOF
// at another offset than its own, answers a ZEOF after the file's end
// (its answer lost) with ZRINIT again, and sends its ZRPOS again after
// ten seconds without news.
constexpr int64_t byte_ns = 1'000'000'000 / 960;

struct QueuedReceiver {
    zm::Reader* r = nullptr;
    std::vector<uint32_t> damage;  // file offsets: the first subpacket holding each arrives damaged
    enum class FirstEofAnswer { sent, lost, garbled } first_eof_answer = FirstEofAnswer::sent;
    int garbled_zrpos = 0;  // so many of its first ZRPOS arrive damaged

    std::deque<std::pair<int64_t, uint8_t>> line;  // when each byte reaches the receiver
    int64_t line_free_ns = 0;
    size_t damaged = 0;
    bool hit = false;  // the subpacket coming in is damaged already
    bool in_file = false, in_data = false, eof_answered = false;
    uint32_t at = 0;
    std::string file;
    std::vector<std::string> files;
    std::vector<int64_t> eof_ns;   // when each ZEOF came (any offset)
    int64_t file_ns = -1, fin_ns = -1, news_ns = 0;
    int64_t line_bytes = 0;        // from the ZFILE on

    void queue(uint8_t b, int64_t t) {
        line_free_ns = std::max(t, line_free_ns) + byte_ns;
        line.emplace_back(line_free_ns, b);
    }

    void tick(sim::Peer& p, int64_t now) {
        while (!line.empty() && line.front().first <= now) {
            uint8_t b = line.front().second;
            line.pop_front();
            if (file_ns >= 0 && fin_ns < 0) ++line_bytes;
            if (in_data && !hit && damaged < damage.size() && r->stage == zm::Reader::Stage::data &&
                at + uint32_t(r->length) >= damage[damaged]) {
                b ^= 0x04;
                ++damaged;
                hit = true;
            }
            take(p, b, now);
        }
        if (in_file && now - news_ns > 10'000 * sim::ms) {
            news_ns = now;
            p.send(hex_header(ZRPOS, at));
        }
    }

    static std::string garbled(std::string header) {
        header[9] = header[9] == '0' ? '1' : '0';
        return header;
    }

    void answer_eof(sim::Peer& p) {
        const bool first = !eof_answered;
        eof_answered = true;
        std::string init = hex_header(ZRINIT, rz_flags);
        if (first && first_eof_answer == FirstEofAnswer::lost) return;
        p.send(first && first_eof_answer == FirstEofAnswer::garbled ? garbled(init) : init);
    }

    void take(sim::Peer& p, uint8_t b, int64_t now) {
        const zm::Event e = zm::feed(*r, b);
        if (e == zm::Event::header) {
            const uint32_t pos = zm::position_of(r->header);
            switch (r->header.type) {
                case ZFILE:
                    if (file_ns < 0) file_ns = now;
                    zm::expect_data(*r);
                    break;
                case ZDATA:
                    if (in_file && pos == at) {
                        in_data = true;
                        zm::expect_data(*r);
                    }
                    break;
                case ZEOF:
                    eof_ns.push_back(now);
                    if (in_file && pos == at) {
                        in_file = false;
                        files.push_back(file);
                        answer_eof(p);
                    } else if (!in_file) {
                        answer_eof(p);
                    }
                    break;
                case ZFIN:
                    if (fin_ns < 0) fin_ns = now;
                    p.send(hex_header(ZFIN, 0));
                    break;
                default:
                    break;
            }
        } else if (e == zm::Event::subpacket) {
            news_ns = now;
            hit = false;
            if (!in_data) {  // the file's information
                in_file = true;
                at = 0;
                file.clear();
                p.send(hex_header(ZRPOS, 0));
                return;
            }
            file.append(reinterpret_cast<const char*>(r->data), size_t(r->length));
            at += uint32_t(r->length);
            if (r->frame_end == 'j' || r->frame_end == 'k') p.send(hex_header(ZACK, at));
            if (r->frame_end == 'h' || r->frame_end == 'k') in_data = false;
        } else if (e == zm::Event::bad_subpacket && in_data) {
            in_data = false;
            hit = false;
            zm::expect_header(*r);
            p.send(garbled_zrpos-- > 0 ? garbled(hex_header(ZRPOS, at)) : hex_header(ZRPOS, at));
        }
    }
};

// PgUp, the name, and the receiver's ZRINIT; true when the send ended
// within the time given.
bool send_to(sim::Sim& s, QueuedReceiver& rx, const std::string& name, int64_t limit_ms) {
    sim::Peer& p = s.peer(3);
    s.ext(sim::Sim::scan_pgup);
    if (!s.run_until([&] { return s.screen().find("Enter filename <cr> to abort:") != std::string::npos; }, 5'000))
        return false;
    p.pace = false;
    p.every_ms = true;
    p.on_byte = [&rx](sim::Peer&, uint8_t b, int64_t t) { rx.queue(b, t); };
    p.on_time = [&rx](sim::Peer& peer, int64_t t) { rx.tick(peer, t); };
    s.keys(name);
    s.enter();
    p.send("rz\r" + hex_header(ZRINIT, rz_flags));
    if (!s.run_until([&] { return s.screen().find("Zmodem send.") != std::string::npos; }, 10'000)) return false;
    return s.run_until([&] { return s.screen().find("Zmodem send.") == std::string::npos; }, limit_ms);
}

// Damaged subpackets in 20 000 bytes: each go-back wastes no more than
// the few seconds of data the sender lets run ahead of the receiver's
// ZACKs, not the rest of the file the line had queued, and the end of the
// file goes out once. Twelve damaged at one place in a row (a burst of
// noise) are still no reason to give up: the shorter subpackets after
// each go-back bring the data there in smaller steps. A ZRPOS damaged on
// its way costs about a second, not the receiver's ten. Simulated time:
// about 25 s of line each.
struct QueuedCase {
    const char* name;
    std::vector<uint32_t> damage;
    int garbled_zrpos = 0;
};

class ZmodemSendQueued : public testing::TestWithParam<QueuedCase> {};

TEST_P(ZmodemSendQueued, SlowGoBacksCostLittle) {
    static zm::Reader reader;
    zm::reset(reader);
    sim::Sim s;
    const std::string source = fixture::pattern(20000, 5);
    s.put_file("BIG.BIN", source);
    fixture::boot(s, 3);
    QueuedReceiver rx;
    rx.r = &reader;
    rx.damage = GetParam().damage;
    rx.garbled_zrpos = GetParam().garbled_zrpos;
    ASSERT_TRUE(send_to(s, rx, "big.bin", 300'000)) << s.screen();
    EXPECT_EQ(rx.damaged, rx.damage.size());
    ASSERT_EQ(rx.files.size(), 1u);
    EXPECT_TRUE(rx.files[0] == source);
    EXPECT_GE(rx.fin_ns, 0);
    EXPECT_EQ(rx.eof_ns.size(), 1u);
    // The escapes of the data and its frames take a few percent; each
    // go-back at most about three seconds of the line.
    const int64_t allowed = int64_t(source.size()) * 105 / 100 + int64_t(rx.damage.size()) * 3 * 960;
    EXPECT_LE(rx.line_bytes, allowed);
    EXPECT_LE(rx.fin_ns - rx.file_ns, allowed * byte_ns + 2'000 * sim::ms);
    fixture::quit(s);
}

INSTANTIATE_TEST_SUITE_P(Zmodem, ZmodemSendQueued,
                         testing::Values(QueuedCase{"two_places", {3000, 11000}},
                                         QueuedCase{"one_place_twelve_times", std::vector<uint32_t>(12, 3000)},
                                         QueuedCase{"zrpos_damaged", {3000, 11000}, 2}),
                         [](const testing::TestParamInfo<QueuedCase>& i) { return std::string(i.param.name); });

// The receiver's first answer to the ZEOF lost, or damaged on the way: the
// ZEOF goes again after the ten seconds of a silence, or about a second
// after a header that did not read. The times are the receiver's: the
// first ZEOF waited behind the last data in the queue.
struct EofCase {
    const char* name;
    QueuedReceiver::FirstEofAnswer answer;
    int64_t min_ms, max_ms;  // from the first ZEOF to the second
};

class ZmodemSendEof : public testing::TestWithParam<EofCase> {};

TEST_P(ZmodemSendEof, SlowZeofAgain) {
    const EofCase& c = GetParam();
    static zm::Reader reader;
    zm::reset(reader);
    sim::Sim s;
    const std::string source = fixture::pattern(3000, 9);
    s.put_file("A.BIN", source);
    fixture::boot(s, 3);
    QueuedReceiver rx;
    rx.r = &reader;
    rx.first_eof_answer = c.answer;
    ASSERT_TRUE(send_to(s, rx, "a.bin", 60'000)) << s.screen();
    ASSERT_EQ(rx.files.size(), 1u);
    EXPECT_TRUE(rx.files[0] == source);
    ASSERT_EQ(rx.eof_ns.size(), 2u);
    const int64_t between_ms = (rx.eof_ns[1] - rx.eof_ns[0]) / sim::ms;
    EXPECT_GE(between_ms, c.min_ms);
    EXPECT_LE(between_ms, c.max_ms);
    EXPECT_GT(rx.fin_ns, rx.eof_ns[1]);
    fixture::quit(s);
}

INSTANTIATE_TEST_SUITE_P(Zmodem, ZmodemSendEof,
                         testing::Values(EofCase{"lost", QueuedReceiver::FirstEofAnswer::lost, 8'000, 10'500},
                                         EofCase{"garbled", QueuedReceiver::FirstEofAnswer::garbled, 0, 2'000}),
                         [](const testing::TestParamInfo<EofCase>& i) { return std::string(i.param.name); });

}  // namespace

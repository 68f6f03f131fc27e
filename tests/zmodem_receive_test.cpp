// A Zmodem reception in the simulator: the whole program at its main loop,
// a scripted sender on COM3 that starts with sz's "rz\r" and ZRQINIT and
// answers the headers the program sends. Each case reads as the headers
// the program sent, and what it left on disk.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "program_fixture.h"
#include "sim/sim.h"
#include "zmodem_peer.h"

namespace {

using namespace zpeer;

enum : int { ZRQINIT = 0, ZRINIT, ZSINIT, ZACK, ZFILE, ZSKIP, ZNAK, ZABORT, ZFIN, ZRPOS, ZDATA, ZEOF };
constexpr int ZCOMMAND = 18, ZCOMPL = 15;

const char* const type_names[] = {"ZRQINIT", "ZRINIT", "ZSINIT", "ZACK",  "ZFILE",  "ZSKIP",
                                  "ZNAK",    "ZABORT", "ZFIN",   "ZRPOS", "ZDATA",  "ZEOF",
                                  "ZFERR",   "ZCRC",   "ZCHALLENGE", "ZCOMPL", "ZCAN", "ZFREECNT",
                                  "ZCOMMAND", "ZSTDERR"};

struct File {
    std::string name;
    std::string data;
};

// What the sender does besides sending its files.
struct Script {
    std::vector<File> files;
    bool sinit = false;           // a ZSINIT with an attention string first
    bool command = false;         // a ZCOMMAND first
    bool damage_first = false;    // the first subpacket's check is wrong, once
    bool wrong_position = false;  // the first ZDATA names a position past ours
    bool cancel = false;          // five CANs instead of the data
};

// The sender: reads the program's hex headers and answers them.
struct Sender {
    Script script;
    size_t next_file = 0;
    std::string heard;             // the program's bytes not yet read as a header
    std::vector<std::string> log;  // the program's headers, "ZRPOS 0"
    bool damaged = false, moved = false, preface_done = false;

    std::string file_info(const File& f) {
        std::string info = f.name;
        info += '\0';
        info += std::to_string(f.data.size()) + " 0 0 0 " + std::to_string(script.files.size() - next_file + 1) + " 0";
        info += '\0';
        return bin32_header(ZFILE, 0) + subpacket32(info, 'k');
    }

    std::string data_from(const File& f, uint32_t pos) {
        std::string out = bin32_header(ZDATA, pos);
        if (script.cancel) return std::string(5, '\x18');
        for (size_t at = pos; at < f.data.size() || at == pos; at += 1024) {
            const std::string piece = f.data.substr(at, 1024);
            const bool last = at + 1024 >= f.data.size();
            std::string sub = subpacket32(piece, last ? 'h' : 'i');
            if (script.damage_first && !damaged) {
                sub[sub.size() - 1] ^= 0x01;  // the check's last byte: never a ZDLE or its escape
                damaged = true;
            }
            out += sub;
            if (last) break;
        }
        return out + bin32_header(ZEOF, uint32_t(f.data.size()));
    }

    std::string answer(int type, uint32_t pos) {
        const File* f = next_file > 0 && next_file <= script.files.size() ? &script.files[next_file - 1] : nullptr;
        switch (type) {
            case ZRINIT:
                if (!preface_done && script.sinit) {
                    preface_done = true;
                    return bin16_header(ZSINIT, 0) + subpacket16(std::string("\x03" "ATTENTION\0", 11), 'k');
                }
                if (!preface_done && script.command) {
                    preface_done = true;
                    return bin16_header(ZCOMMAND, 0) + subpacket16(std::string("rm -rf ~\0", 9), 'k');
                }
                preface_done = true;
                if (next_file < script.files.size()) return file_info(script.files[next_file++]);
                return hex_header(ZFIN, 0);
            case ZACK:
            case ZCOMPL:
                return answer(ZRINIT, 0);
            case ZSKIP:
                return answer(ZRINIT, 0);
            case ZRPOS:
                if (!f) return "";
                if (script.wrong_position && !moved) {
                    moved = true;
                    return data_from(*f, pos).replace(0, bin32_header(ZDATA, pos).size(), bin32_header(ZDATA, pos + 512));
                }
                return data_from(*f, pos);
            case ZFIN:
                return "OO";
            default:
                return "";
        }
    }

    // Called for each byte the program sends.
    void take(sim::Peer& p, uint8_t b) {
        heard += char(b);
        const size_t at = heard.find("*\x18" "B");
        if (at == std::string::npos || heard.size() < at + 3 + 14) return;
        const std::string hex = heard.substr(at + 3, 14);
        heard.clear();
        auto byte_at = [&](int i) { return uint32_t(std::stoul(hex.substr(size_t(i) * 2, 2), nullptr, 16)); };
        const int type = int(byte_at(0));
        const uint32_t pos = byte_at(1) | byte_at(2) << 8 | byte_at(3) << 16 | byte_at(4) << 24;
        std::string entry = type < 20 ? type_names[type] : std::to_string(type);
        if (type == ZRPOS || type == ZACK || type == ZCOMPL) entry += " " + std::to_string(pos);
        log.push_back(entry);
        p.send(answer(type, pos));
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
    std::string existing;  // a file of the first name already there
    char answer;           // to the overwrite question
    std::string headers;   // what the program sent
    std::vector<File> kept;  // what is on disk after, by the program's names
    std::string missing;   // a name that must not be there
};

File file(const std::string& name, size_t n) { return {name, fixture::pattern(n, int(n))}; }

std::vector<Case> cases() {
    return {
        {"one_file", {{file("a.bin", 300)}}, "", 0, "ZRINIT, ZRPOS 0, ZRINIT, ZFIN", {{"A.BIN", file("a", 300).data}}, ""},
        {"two_files_and_an_empty_one", {{file("a.bin", 300), file("e.bin", 0)}}, "", 0,
         "ZRINIT, ZRPOS 0, ZRINIT, ZRPOS 0, ZRINIT, ZFIN", {{"A.BIN", file("a", 300).data}, {"E.BIN", ""}}, ""},
        {"bad_subpacket_is_asked_again", {{file("a.bin", 300)}, false, false, true}, "", 0,
         "ZRINIT, ZRPOS 0, ZRPOS 0, ZRINIT, ZFIN", {{"A.BIN", file("a", 300).data}}, ""},
        {"data_at_another_place_is_asked_again", {{file("a.bin", 300)}, false, false, false, true}, "", 0,
         "ZRINIT, ZRPOS 0, ZRPOS 0, ZRINIT, ZFIN", {{"A.BIN", file("a", 300).data}}, ""},
        {"command_is_refused", {{file("a.bin", 300)}, false, true}, "", 0,
         "ZRINIT, ZCOMPL 1, ZRPOS 0, ZRINIT, ZFIN", {{"A.BIN", file("a", 300).data}}, ""},
        {"attention_is_never_sent", {{file("a.bin", 300)}, true, false, true}, "", 0,
         "ZRINIT, ZACK 1, ZRPOS 0, ZRPOS 0, ZRINIT, ZFIN", {{"A.BIN", file("a", 300).data}}, ""},
        {"climbing_name_stays_here", {{{"../../up.bin", "data"}}}, "", 0, "ZRINIT, ZRPOS 0, ZRINIT, ZFIN",
         {{"UP.BIN", "data"}}, ""},
        {"device_name_is_renamed", {{{"nul", "data"}}}, "", 0, "ZRINIT, ZRPOS 0, ZRINIT, ZFIN", {{"_NUL", "data"}}, ""},
        {"existing_file_kept_on_n", {{file("a.bin", 500)}}, "mine", 'n', "ZRINIT, ZSKIP, ZFIN",
         {{"A.BIN", "mine"}}, ""},
        {"existing_file_replaced_on_y", {{file("a.bin", 500)}}, "mine", 'y', "ZRINIT, ZRPOS 0, ZRINIT, ZFIN",
         {{"A.BIN", file("a", 500).data}}, ""},
        {"sender_cancel_leaves_nothing", {{file("a.bin", 300)}, false, false, false, false, true}, "", 0,
         "ZRINIT, ZRPOS 0", {}, "A.BIN"},
    };
}

class ZmodemReception : public testing::TestWithParam<Case> {};

TEST_P(ZmodemReception, AnswersAndFiles) {
    const Case& c = GetParam();
    sim::Sim s;
    if (!c.existing.empty()) s.put_file("A.BIN", c.existing);
    fixture::boot(s, 3);
    Sender sender;
    sender.script = c.script;
    sim::Peer& p = s.peer(3);
    p.on_byte = [&sender](sim::Peer& peer, uint8_t b, int64_t) { sender.take(peer, b); };
    p.send("rz\r" + hex_header(ZRQINIT, 0));
    ASSERT_TRUE(s.run_until([&] { return s.screen().find("Zmodem receive.") != std::string::npos; }, 5'000))
        << s.screen();
    if (c.answer) {
        ASSERT_TRUE(s.run_until([&] { return s.screen().find("OK to overwrite") != std::string::npos; }, 5'000))
            << s.screen();
        s.key(uint8_t(c.answer));
    }
    if (c.script.cancel) {
        // The report stays up for a while; a key ends it.
        ASSERT_TRUE(s.run_until([&] { return s.screen().find("Cancel received.") != std::string::npos; }, 20'000))
            << s.screen();
        s.key(' ');
    }
    ASSERT_TRUE(s.run_until([&] { return s.screen().find("Zmodem receive.") == std::string::npos; }, 120'000))
        << s.screen();
    EXPECT_EQ(joined(sender.log), c.headers);
    for (const File& f : c.kept) EXPECT_TRUE(s.file(f.name) == f.data) << f.name << ": " << s.file(f.name).size();
    if (!c.missing.empty()) {
        EXPECT_FALSE(s.file_present(c.missing));
    }
    EXPECT_FALSE(s.file_present("GANNET00.TMP"));
    // The attention string and the command never go out.
    EXPECT_EQ(p.sent_text().find("ATTENTION"), std::string::npos);
    EXPECT_EQ(p.sent_text().find("rm -rf"), std::string::npos);
    fixture::quit(s);
}

// PgDn, and a sender whose first ZRQINITs never arrived: the start-up runs
// out of tries, and the ZRQINIT it asks again with in the block loop still
// hands the reception over.
TEST(ZmodemByPgDn, ASenderFirstHeardInTheBlockLoopIsTaken) {
    sim::Sim s;
    fixture::boot(s, 3);
    Sender sender;
    sender.script.files = {file("late.bin", 700)};
    sim::Peer& p = s.peer(3);
    p.on_byte = [&sender](sim::Peer& peer, uint8_t b, int64_t) { sender.take(peer, b); };
    s.ext(sim::Sim::scan_pgdn);
    ASSERT_TRUE(s.run_until([&] { return s.screen().find("Enter filename or <cr> abort:") != std::string::npos; }, 5'000));
    s.keys("typed.bin");
    s.enter();
    ASSERT_TRUE(s.run_until([&] { return s.screen().find("Timeout on start of packet.") != std::string::npos; }, 120'000))
        << s.screen();
    p.send(hex_header(ZRQINIT, 0));
    ASSERT_TRUE(s.run_until([&] { return s.screen().find("Zmodem receive.") != std::string::npos; }, 15'000))
        << s.screen();
    ASSERT_TRUE(s.run_until([&] { return s.screen().find("Zmodem receive.") == std::string::npos; }, 60'000))
        << s.screen();
    EXPECT_EQ(joined(sender.log), "ZRINIT, ZRPOS 0, ZRINIT, ZFIN");
    EXPECT_TRUE(s.file("LATE.BIN") == file("late.bin", 700).data);
    EXPECT_FALSE(s.file_present("TYPED.BIN"));
    EXPECT_FALSE(s.file_present("GANNET00.TMP"));
    fixture::quit(s);
}

INSTANTIATE_TEST_SUITE_P(Zmodem, ZmodemReception, testing::ValuesIn(cases()),
                         [](const testing::TestParamInfo<Case>& i) { return std::string(i.param.name); });

}  // namespace

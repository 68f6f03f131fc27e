// The dialling directory (Alt-D): its file, edits made in its panel as the
// file then holds them, bad files refused whole, and dialling an entry
// through the modem until it answers.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "host/data_drive.h"
#include "machine/dos_files.h"
#include "machine/machine.h"
#include "program_fixture.h"
#include "sim/scratch_dir.h"
#include "sim/sim.h"
#include "terminal/directory.h"

namespace {

using sim::ms;

constexpr std::string_view header =
    "# Gannet dialling directory: name|number|wiring|rate|habits|init|last called|notes\n";

// The file's entry lines, without its comments.
std::vector<std::string> entry_lines(const std::string& file) {
    std::vector<std::string> out;
    size_t at = 0;
    while (at < file.size()) {
        size_t end = file.find('\n', at);
        std::string line = file.substr(at, end - at);
        at = end == std::string::npos ? file.size() : end + 1;
        if (!line.empty() && line[0] != '#') out.push_back(line);
    }
    return out;
}

void boot(sim::Sim& s) {
    s.command_tail("/RATE:9600 /INIT:");
    fixture::boot(s);
}

struct EditCase {
    const char* name;
    std::string before;                // the file's entry lines at the start ("" none)
    std::vector<std::string> keys;     // typed in the panel, each then Enter unless it is one key
    std::vector<std::string> after;    // the file's entry lines then
};

// Keys as the panel reads them: "<A>" is the key alone, anything else a
// line ended with Enter, "<UP>"/"<DOWN>" the arrows.
void type(sim::Sim& s, const std::vector<std::string>& keys) {
    for (const std::string& k : keys) {
        if (k == "<UP>") s.ext(machine::scan::up);
        else if (k == "<DOWN>") s.ext(machine::scan::down);
        else if (k == "<CR>") s.enter();
        else if (k.size() == 3 && k[0] == '<' && k[2] == '>') s.key(uint8_t(k[1]));
        else {
            s.keys(k);
            s.enter();
        }
        s.run_for_ms(50);
    }
}

class DirectoryEdits : public testing::TestWithParam<EditCase> {};

TEST_P(DirectoryEdits, LandInTheFileAndReadBack) {
    const EditCase& c = GetParam();
    sim::Sim s;
    if (!c.before.empty()) s.put_file("GANNET.DIR", c.before);
    s.put_file("BOOK.TXT", "# an old --phonebook file\n5551234 bbs.example.org:23\n");
    boot(s);
    s.alt('d');
    s.run_for_ms(200);
    type(s, c.keys);
    s.key(27);
    s.run_for_ms(200);
    EXPECT_EQ(entry_lines(s.file("GANNET.DIR")), c.after) << s.screen();
    EXPECT_TRUE(s.file("GANNET.DIR") == c.before || s.file("GANNET.DIR").starts_with(header))
        << "a file written by the panel says what its fields are";
    EXPECT_FALSE(s.file_present("GANNET.$$$"));

    // Opened again, the panel lists what the file holds.
    s.alt('d');
    s.run_for_ms(200);
    for (const std::string& line : c.after) {
        const std::string name = line.substr(0, line.find('|'));
        EXPECT_NE(s.screen().find(name), std::string::npos) << name << "\n" << s.screen();
    }
    s.key(27);
    s.run_for_ms(100);
    EXPECT_EQ(s.row(5), std::string(80, ' ')) << "the panel is gone";
}

INSTANTIATE_TEST_SUITE_P(
    Table, DirectoryEdits,
    testing::Values(
        EditCase{"AddModemEntry",
                 "",
                 {"<a>", "Local BBS", "127.0.0.1:2323", "<m>", "2400", "echo,crcrlf", "ATZ", "sysop is Jo"},
                 {"Local BBS|127.0.0.1:2323|modem|2400|echo,crcrlf|ATZ||sysop is Jo"}},
        EditCase{"AddDirectKeepingDefaults",
                 "",
                 {"<a>", "Cable", "<CR>", "<d>", "<CR>", "<CR>", "<CR>", "<CR>"},
                 {"Cable||direct|||||"}},
        EditCase{"EditTheSecond",
                 "One|111|modem|||||\nTwo|222|modem|9600|||2026-01-02|old note\n",
                 {"<DOWN>", "<e>", "<CR>", "333", "<d>", "-", "none", "<CR>", "-"},
                 {"One|111|modem|||||", "Two|333|direct||none||2026-01-02|"}},
        EditCase{"DeleteTheFirst",
                 "One|111|modem|||||\nTwo|222|modem|||||\n",
                 {"<d>", "<y>"},
                 {"Two|222|modem|||||"}},
        EditCase{"DeleteAnsweredNo",
                 "One|111|modem|||||\n",
                 {"<d>", "<n>"},
                 {"One|111|modem|||||"}},
        EditCase{"PhoneBookLinesReadAsEntries",
                 "# my phone book\n5551234 bbs.example.org:23\n\n5559999 127.0.0.1\n",
                 {"<DOWN>", "<e>", "<CR>", "<CR>", "<CR>", "<CR>", "<CR>", "<CR>", "imported"},
                 {"5551234|bbs.example.org:23|modem|||||", "5559999|127.0.0.1|modem|||||imported"}},
        EditCase{"ImportAPhoneBook",
                 "Mine|1|modem|||||\n",
                 {"<i>", "BOOK.TXT"},
                 {"Mine|1|modem|||||", "5551234|bbs.example.org:23|modem|||||"}},
        EditCase{"BadRateAskedAgain",
                 "",
                 {"<a>", "X", "1", "<CR>", "1234", "19200", "<CR>", "<CR>", "<CR>"},
                 {"X|1|modem|19200||||"}},
        EditCase{"BarRefusedInAField",
                 "",
                 {"<a>", "A|B", "AB", "<CR>", "<CR>", "<CR>", "<CR>", "<CR>", "<CR>"},
                 {"AB||modem|||||"}}),
    [](const testing::TestParamInfo<EditCase>& i) { return std::string(i.param.name); });

TEST(DirectoryLines, RoundTripThroughTheParser) {
    const std::vector<std::string> lines = {
        "Local BBS|127.0.0.1:2323|modem|2400|echo,crcrlf|ATZ|2026-12-31|sysop is Jo",
        "Cable||direct|115200|bs-del,echo,crcrlf,lfcrlf|||",
        "Quiet|5551234|modem||none|AT&F~ATX4||notes | with a bar at the end",
    };
    for (const std::string& line : lines) {
        Directory d;
        ASSERT_EQ(parse_directory(line + "\n", d).problem, DirectoryProblem::none) << line;
        ASSERT_EQ(d.count, 1);
        EXPECT_EQ(entry_line(d.entries[0]).view(), line);
    }
}

struct BadCase {
    const char* name;
    std::string file;
    std::string line;  // what the panel says
};

std::string long_line() { return "Name|" + std::string(10'000, 'x') + "|modem|||||\n"; }

class BadDirectory : public testing::TestWithParam<BadCase> {};

TEST_P(BadDirectory, RefusedWithOneLineAndNothingLost) {
    const BadCase& c = GetParam();
    sim::Sim s;
    s.put_file("GANNET.DIR", c.file);
    boot(s);
    s.alt('d');
    s.run_for_ms(300);
    EXPECT_NE(s.screen().find(c.line), std::string::npos) << s.screen();
    // Whatever is typed now, the panel only goes away.
    s.keys("a");
    s.run_for_ms(200);
    type(s, {"<a>", "New", "1", "<CR>", "<CR>", "<CR>", "<CR>", "<CR>"});
    s.run_for_ms(200);
    EXPECT_EQ(s.file("GANNET.DIR"), c.file);
    EXPECT_FALSE(s.file_present("GANNET.$$$"));
    EXPECT_TRUE(s.row(25).starts_with(fixture::status_lead));
}

INSTANTIATE_TEST_SUITE_P(
    Table, BadDirectory,
    testing::Values(BadCase{"Huge", std::string(40'000, 'x'), "GANNET.DIR: larger than 32768 bytes, not read"},
                    BadCase{"Binary", std::string("One|1|modem\n\x7f" "ELF\x02\x01\x01\0\0", 21),
                            "GANNET.DIR: line 2 holds control bytes: not a text file"},
                    BadCase{"LongLine", "One|1|modem\n" + long_line(),
                            "GANNET.DIR: line 2 is longer than 255 characters"},
                    BadCase{"NotAnEntry", "One|1|modem\nTwo|2|by pigeon\n", "GANNET.DIR: line 2 is not an entry"}),
    [](const testing::TestParamInfo<BadCase>& i) { return std::string(i.param.name); });

// The data drive refuses links: the file behind one is left as it was.
TEST(DataDrive, ALinkIsNeverOpenedNorReplaced) {
    sim::ScratchDir dir("gannet-drive");
    const std::filesystem::path data = dir.path() / "data";
    std::filesystem::create_directories(data);
    const std::filesystem::path target = dir.path() / "elsewhere.txt";
    { FILE* f = std::fopen(target.c_str(), "w"); std::fputs("keep me\n", f); std::fclose(f); }
    ASSERT_EQ(::symlink(target.c_str(), (data / "GANNET.DIR").c_str()), 0);
    { FILE* f = std::fopen((data / "GANNET.$$$").c_str(), "w"); std::fclose(f); }
    host::Drives drives(dir.path(), data);
    int h = -1;
    EXPECT_EQ(drives.open("D:GANNET.DIR", machine::dos_read_write, &h), machine::dos_access_denied);
    EXPECT_EQ(drives.create("D:GANNET.DIR", &h), machine::dos_access_denied);
    EXPECT_EQ(drives.rename("D:GANNET.$$$", "D:GANNET.DIR"), machine::dos_access_denied);
    EXPECT_EQ(drives.erase("D:GANNET.DIR"), machine::dos_access_denied);
    EXPECT_TRUE(std::filesystem::is_symlink(data / "GANNET.DIR"));
    // C: and D: are apart: a D: file is in the data directory only.
    ASSERT_EQ(drives.create("D:OTHER.DIR", &h), machine::dos_ok);
    EXPECT_EQ(drives.close(h), machine::dos_ok);
    EXPECT_TRUE(std::filesystem::exists(data / "OTHER.DIR"));
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "OTHER.DIR"));
    EXPECT_EQ(drives.rename("D:OTHER.DIR", "OTHER.DIR"), 17) << "not the same device";

    // A data directory not there yet is made by the first file written, not
    // by a look.
    const std::filesystem::path fresh = dir.path() / "fresh" / "gannet";
    host::Drives later(dir.path(), fresh);
    EXPECT_EQ(later.open("D:GANNET.DIR", machine::dos_read_write, &h), machine::dos_path_not_found);
    EXPECT_FALSE(std::filesystem::exists(fresh));
    ASSERT_EQ(later.create("D:GANNET.$$$", &h), machine::dos_ok);
    EXPECT_EQ(later.close(h), machine::dos_ok);
    EXPECT_TRUE(std::filesystem::exists(fresh / "GANNET.$$$"));
}

// A modem peer: answers each ATDT with what `answers` says, in order, the
// last one for ever.
struct ModemPeer {
    std::vector<std::string> answers;
    std::string line;
    std::vector<int64_t> dial_times;
    void attach(sim::Peer& p) {
        p.on_byte = [this](sim::Peer& peer, uint8_t b, int64_t t) {
            if (b != '\r') {
                line.push_back(char(b));
                return;
            }
            if (line.starts_with("ATDT")) {
                dial_times.push_back(t);
                const size_t n = dial_times.size() - 1;
                const std::string& a = answers[n < answers.size() ? n : answers.size() - 1];
                peer.send_at(t + 200 * ms, "\r\n" + a + "\r\n");
                if (a.starts_with("CONNECT"))
                    peer.set_inputs_at(t + 200 * ms, machine::line_cts | machine::line_dsr | machine::line_dcd);
            }
            line.clear();
        };
    }
};

// Paced, the modem's words come a character at a time; unpaced (a TCP
// line) they come together, and each is still found where it ends.
TEST(DirectoryDial, RedialsUntilItAnswersAndNotesTheDay) {
    for (bool pace : {true, false}) {
        SCOPED_TRACE(pace ? "paced" : "unpaced");
        sim::Sim s;
        machine::set_dos_date({2026, 12, 31});
        s.put_file("GANNET.DIR", "Far BBS|127.0.0.1:2323|modem|||||\n");
        boot(s);
        ModemPeer modem;
        modem.answers = {"BUSY", "NO CARRIER", "CONNECT 9600"};
        modem.attach(s.peer(3));
        s.peer(3).pace = pace;
        const size_t first = s.peer(3).sent.size();
        s.alt('d');
        s.run_for_ms(200);
        s.enter();
        ASSERT_TRUE(s.run_until([&] { return modem.dial_times.size() == 2; }, 20'000)) << s.screen();
        s.run_for_ms(300);
        EXPECT_TRUE(s.row(25).starts_with("Far BBS: no answer, call 3 in 5 s; a key stops")) << s.row(25);
        ASSERT_TRUE(s.run_until([&] { return s.file("GANNET.DIR").find("2026-12-31") != std::string::npos; }, 20'000))
            << s.screen();
        machine::set_dos_date({});
        EXPECT_EQ(entry_lines(s.file("GANNET.DIR")),
                  std::vector<std::string>{"Far BBS|127.0.0.1:2323|modem||||2026-12-31|"});
        EXPECT_EQ(s.peer(3).sent_since(first),
                  "ATDT127.0.0.1:2323\rATDT127.0.0.1:2323\rATDT127.0.0.1:2323\r");
        ASSERT_EQ(modem.dial_times.size(), 3u);
        for (size_t i = 1; i < 3; ++i) {
            const int64_t gap = modem.dial_times[i] - modem.dial_times[i - 1];
            EXPECT_GE(gap, 5'000 * ms) << "the pause between calls";
            EXPECT_LT(gap, 5'600 * ms);
        }
        s.run_for_ms(200);
        EXPECT_NE(s.screen().find("CONNECT 9600"), std::string::npos) << "the rest is the main loop's" << s.screen();
        EXPECT_TRUE(s.row(25).starts_with(fixture::status_lead)) << s.row(25);
    }
}

TEST(DirectoryDial, AKeyStopsTheRedialling) {
    sim::Sim s;
    s.put_file("GANNET.DIR", "Dead|127.0.0.1:1|modem|||||\n");
    boot(s);
    ModemPeer modem;
    modem.answers = {"NO CARRIER"};
    modem.attach(s.peer(3));
    s.alt('d');
    s.run_for_ms(200);
    s.enter();
    ASSERT_TRUE(s.run_until([&] { return modem.dial_times.size() == 3; }, 30'000)) << s.screen();
    s.run_for_ms(1000);
    s.key(' ');
    s.run_for_ms(15'000);
    EXPECT_EQ(modem.dial_times.size(), 3u) << "no call after the key";
    EXPECT_NE(s.screen().find("Redial stopped after call 3"), std::string::npos) << s.screen();
    EXPECT_EQ(entry_lines(s.file("GANNET.DIR")), std::vector<std::string>{"Dead|127.0.0.1:1|modem|||||"})
        << "no day noted for a call not answered";
    EXPECT_TRUE(s.row(25).starts_with(fixture::status_lead)) << s.row(25);
}

// A direct cable calls again when DTR has dropped and a byte goes out;
// the carrier coming up is the answer.
TEST(DirectoryDial, ADirectEntryIsAnsweredByTheCarrier) {
    sim::Sim s;
    machine::set_dos_date({2027, 2, 3});
    s.put_file("GANNET.DIR", "Cable||direct|19200|echo|||\n");
    boot(s);
    sim::Peer& cable = s.peer(3);
    int64_t dtr_low = -1, dtr_high = -1;
    cable.on_byte = [](sim::Peer& p, uint8_t b, int64_t t) {
        if (b == '\r' && p.dtr()) p.set_inputs_at(t + 50 * ms, machine::line_cts | machine::line_dsr | machine::line_dcd);
    };
    const size_t changes = cable.changes.size();
    s.alt('d');
    s.run_for_ms(200);
    s.enter();
    ASSERT_TRUE(s.run_until([&] { return s.file("GANNET.DIR").find("2027-02-03") != std::string::npos; }, 20'000))
        << s.screen();
    machine::set_dos_date({});
    for (size_t i = changes; i < cable.changes.size(); ++i) {
        const bool dtr = cable.changes[i].outputs & machine::line_dtr;
        if (!dtr && dtr_low < 0) dtr_low = cable.changes[i].t_ns;
        if (dtr && dtr_low >= 0 && dtr_high < 0) dtr_high = cable.changes[i].t_ns;
    }
    EXPECT_GE(dtr_low, 0) << "DTR dropped";
    EXPECT_GE(dtr_high - dtr_low, 300 * ms);
    EXPECT_EQ(cable.format.rate, 19200) << "the entry's rate";
    s.run_for_ms(300);
    EXPECT_NE(s.row(25).find("Mode:On-Line"), std::string::npos) << s.row(25);
    EXPECT_NE(s.row(25).find("Bps:19200"), std::string::npos) << s.row(25);
    s.keys("hi");
    s.run_for_ms(100);
    EXPECT_NE(s.screen().find("hi"), std::string::npos) << "the entry's habit: local echo\n" << s.screen();
}

}  // namespace

// The options of a run on the real binary: the line habits and the keys
// against the bytes a far side gets, a real tty's speed, and what the
// shell is told when the command line or the settings file cannot be used.
#include <gtest/gtest.h>
#include <pty.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "program_fixture.h"
#include "sim/sim.h"
#include "sim/tmux_session.h"

namespace {

constexpr int wait_ms = 15000;
const std::string default_init = "AT&C1&D2X4S0=0M0V1Q0\r";

class E2eOptions : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/gannet-e2e-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override {
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
    // A directory of its own for each of several runs at once.
    std::filesystem::path own(size_t i) const {
        std::filesystem::path d = dir_ / std::to_string(i);
        std::filesystem::create_directory(d);
        return d;
    }
    std::filesystem::path dir_;
};

std::string command(const std::string& args) {
    return "ulimit -c 0; '" GANNET_BINARY "' " + args + "; echo \"gannet-ended $?\"";
}

std::string file_text(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void quit(sim::TmuxSession& t) {
    t.send_key("M-x");
    ASSERT_TRUE(t.wait_for_text("really want to exit", wait_ms)) << t.capture();
    t.send_text("y");
    ASSERT_TRUE(t.wait_for_text("gannet-ended 0", wait_ms)) << t.capture();
}

// Each habit against a far side that sends a few bytes and keeps all it
// gets in line.out: what it got, and what the screen shows.
TEST_F(E2eOptions, SlowLineHabitsAndKeysOnTheRealBinary) {
    struct Case {
        const char* name;
        std::string options;
        std::string far_side_sends;
        std::function<void(sim::TmuxSession&)> type;
        std::string line;               // all the far side got
        std::vector<std::string> rows;  // the terminal area from row 1, blanks cut
    };
    auto text = [](std::string s) { return [s](sim::TmuxSession& t) { t.send_text(s); }; };
    auto keys = [](std::vector<std::string> names) {
        return [names](sim::TmuxSession& t) {
            for (const std::string& k : names) t.send_key(k);
        };
    };
    const Case cases[] = {
        {"Backspace is BS", "", "", keys({"a", "BSpace"}), default_init + "a\x08", {}},
        {"--bs-del: Backspace is DEL", "--bs-del", "", keys({"a", "BSpace"}), default_init + "a\x7f", {}},
        {"--echo shows what is typed", "--echo", "", text("hi"), default_init + "hi", {"hi"}},
        {"--echo --bs-del: the echo erases, DEL goes out", "--echo --bs-del", "", keys({"h", "i", "x", "BSpace"}),
         default_init + "hix\x7f", {"hi"}},
        {"--init ATZ", "--init ATZ", "", text("k"), "ATZ\rk", {}},
        {"--init '' sends nothing", "--init ''", "", text("k"), "k", {}},
        {"received line ends as they come", "", "one\rtwo\nend", text("k"), default_init + "k", {"two", "   end"}},
        {"--imap crcrlf", "--imap crcrlf", "one\rtwo\nend", text("k"), default_init + "k",
         {"one", "two", "   end"}},
        {"--imap lfcrlf", "--imap lfcrlf", "one\rtwo\nend", text("k"), default_init + "k", {"two", "end"}},
        {"--imap crcrlf,lfcrlf", "--imap crcrlf,lfcrlf", "a\r\nb", text("k"), default_init + "k", {"a", "", "b"}},
        {"keys without --ansi send nothing", "", "", keys({"Up", "F1", "DC", "End", "k"}), default_init + "k", {}},
        {"keys with --ansi", "--ansi", "", keys({"Up", "Left", "F1", "F5", "DC", "IC", "End", "k"}),
         default_init + "\x1b[A\x1b[D\x1bOP\x1b[15~\x1b[3~\x1b[2~\x1b[Kk", {}},
    };
    std::vector<std::unique_ptr<sim::TmuxSession>> sessions;
    for (size_t i = 0; i < std::size(cases); i++) {
        std::filesystem::path d = own(i);
        std::ofstream(d / "far.in", std::ios::binary) << cases[i].far_side_sends;
        std::ofstream(d / "far.sh") << "cat far.in; exec cat >line.out\n";
        sessions.push_back(std::make_unique<sim::TmuxSession>(
            command("--com3 'exec:sh far.sh' " + cases[i].options), d));
    }
    for (size_t i = 0; i < std::size(cases); i++) {
        SCOPED_TRACE(cases[i].name);
        sim::TmuxSession& t = *sessions[i];
        ASSERT_TRUE(t.ok()) << t.error();
        ASSERT_TRUE(t.wait_for_text(fixture::title, wait_ms)) << t.capture();
        cases[i].type(t);
    }
    for (size_t i = 0; i < std::size(cases); i++) {
        SCOPED_TRACE(cases[i].name);
        sim::TmuxSession& t = *sessions[i];
        const std::filesystem::path out = dir_ / std::to_string(i) / "line.out";
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
        while (file_text(out).size() < cases[i].line.size() && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        std::this_thread::sleep_for(std::chrono::milliseconds(200));  // nothing more comes
        EXPECT_EQ(sim::Peer::hex(file_text(out)), sim::Peer::hex(cases[i].line));
        for (int r = 1; r <= 24; r++) {
            const std::string want = r <= int(cases[i].rows.size()) ? cases[i].rows[r - 1] : "";
            EXPECT_EQ(t.row(r), want) << "row " << r << "\n" << t.capture();
        }
        quit(t);
    }
}

// --log on the real binary, then the session played again in the
// simulator from the log alone: the far side's bytes as they came, and
// Gannet answering as it did.
TEST_F(E2eOptions, SlowSessionLogPlaysAgainInTheSimulator) {
    const std::filesystem::path d = own(0);
    std::ofstream(d / "far.sh") << "head -c 4 >/dev/null; printf 'OK\\r\\n'; exec cat >line.out\n";
    {
        sim::TmuxSession t(command("--com3 'exec:sh far.sh' --init ATZ --log session.log"), d);
        ASSERT_TRUE(t.ok()) << t.error();
        ASSERT_TRUE(t.wait_for_text("OK", wait_ms)) << t.capture();
        t.send_text("hi");
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
        while (file_text(d / "line.out") != "hi" && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        quit(t);
    }
    const std::string log = file_text(d / "session.log");
    EXPECT_NE(log.find(" COM3 tx 41 54 5A 0D" + std::string(36, ' ') + "  |ATZ.|\n"), std::string::npos) << log;
    const std::vector<std::string> script = fixture::session_script(log, 3);
    EXPECT_EQ(script, (std::vector<std::string>{"tx 41 54 5A 0D", "rx 4F 4B 0D 0A", "tx 68 69"})) << log;

    sim::Sim s;
    s.command_tail("/INIT:ATZ");
    fixture::ScriptedPeer far{script};
    far.attach(s.peer(3));
    fixture::boot(s);
    ASSERT_TRUE(s.run_until([&] { return s.row(1).starts_with("OK "); }, 10'000)) << s.screen();
    s.keys("hi");
    s.run_for_ms(500);
    EXPECT_EQ(fixture::trace(s.peer(3)), fixture::normalized(script));
}

// A real serial port runs at the program's rate: from the command line,
// from the settings file, and anew after the dialog.
TEST_F(E2eOptions, SlowTtyRunsAtTheRate) {
    struct Case {
        const char* name;
        std::string options;
        int16_t stored;  // the settings file's rate field
        speed_t speed;
        const char* shown;
    };
    const Case cases[] = {
        {"--rate 57600", "--rate 57600", 9600, B57600, "Bps:57600"},
        {"--rate 19200", "--rate 19200", 9600, B19200, "Bps:19200"},
        {"38400 in the file", "", -3, B38400, "Bps:38400"},
        {"9600 in the file", "", 9600, B9600, "Bps:9600 "},
    };
    struct Device {
        int master = -1, slave = -1;
        std::string path;
    };
    std::vector<Device> devices(std::size(cases));
    std::vector<std::unique_ptr<sim::TmuxSession>> sessions;
    for (size_t i = 0; i < std::size(cases); i++) {
        char name[128];
        ASSERT_EQ(openpty(&devices[i].master, &devices[i].slave, name, nullptr, nullptr), 0);
        devices[i].path = name;
        std::filesystem::path d = own(i);
        std::ofstream(d / "GANNET.MST", std::ios::binary)
            << fixture::settings_record(8, 0, 1, 3, cases[i].stored, "ATZ");
        sessions.push_back(std::make_unique<sim::TmuxSession>(
            command("--com3 tty:" + devices[i].path + " " + cases[i].options), d));
    }
    // The rate is programmed a moment after row 25 first shows it.
    auto speed = [](const Device& d, speed_t want) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
        for (;;) {
            termios t{};
            EXPECT_EQ(tcgetattr(d.master, &t), 0);
            if (cfgetospeed(&t) == want || std::chrono::steady_clock::now() > until) return cfgetospeed(&t);
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    };
    for (size_t i = 0; i < std::size(cases); i++) {
        SCOPED_TRACE(cases[i].name);
        sim::TmuxSession& t = *sessions[i];
        ASSERT_TRUE(t.ok()) << t.error();
        ASSERT_TRUE(t.wait_for_text(cases[i].shown, wait_ms)) << t.capture();
        EXPECT_EQ(speed(devices[i], cases[i].speed), cases[i].speed);
        // 115200 from the dialog, saved: the file holds minus its divisor.
        t.send_key("M-p");
        ASSERT_TRUE(t.wait_for_text("Change(Y/N)?", wait_ms)) << t.capture();
        t.send_text("Y7\r\r\r\r\rY");
        ASSERT_TRUE(t.wait_for_text("Bps:115200", wait_ms)) << t.capture();
        EXPECT_EQ(speed(devices[i], B115200), B115200);
        EXPECT_EQ(sim::Peer::hex(file_text(dir_ / std::to_string(i) / "GANNET.MST")),
                  sim::Peer::hex(fixture::settings_record(8, 0, 1, 3, -1, "ATZ")));
        quit(t);
    }
    for (Device& d : devices) {
        close(d.master);
        close(d.slave);
    }
}

// A settings file that cannot be used stops the program with its own
// report; the next line names the file and what is wrong with it.
TEST_F(E2eOptions, UnusableSettingsFileIsNamedAfterTheReport) {
    struct Case {
        const char* name;
        std::function<void(const std::filesystem::path&)> make;
        std::string report, status;
        std::string trouble;  // after "gannet: DIR/GANNET.MST: "
    };
    const std::string record = fixture::settings_record(8, 0, 1, 3, 9600, "ATZ");
    const Case cases[] = {
        {"66 bytes",
         [&](const std::filesystem::path& d) { std::ofstream(d / "GANNET.MST") << record.substr(0, 66); },
         "Runtime error 100: Disk read error.", "gannet-ended 100",
         "the file is 66 bytes long; 67 were to be read from byte 0"},
        {"read-only",
         [&](const std::filesystem::path& d) {
             std::ofstream(d / "GANNET.MST") << record;
             chmod((d / "GANNET.MST").c_str(), 0444);
         },
         "Runtime error 5: File access denied.", "gannet-ended 5", "read-only (its owner may not write it)"},
    };
    std::vector<std::unique_ptr<sim::TmuxSession>> sessions;
    for (size_t i = 0; i < std::size(cases); i++) {
        std::filesystem::path d = own(i);
        cases[i].make(d);
        sessions.push_back(std::make_unique<sim::TmuxSession>(command("--com3 loopback"), d));
    }
    for (size_t i = 0; i < std::size(cases); i++) {
        SCOPED_TRACE(cases[i].name);
        sim::TmuxSession& t = *sessions[i];
        ASSERT_TRUE(t.ok()) << t.error();
        ASSERT_TRUE(t.wait_for_text(cases[i].status, wait_ms)) << t.capture();
        std::string joined;  // wrapped rows joined
        t.tmux({"capture-pane", "-p", "-J"}, &joined);
        const std::string path = (dir_ / std::to_string(i) / "GANNET.MST").string();
        EXPECT_NE(joined.find(cases[i].report + "\ngannet: " + path + ": " + cases[i].trouble + "\n"),
                  std::string::npos)
            << joined;
    }
}

// Options that cannot be used: one line and exit code 1, before anything
// else happens.
TEST_F(E2eOptions, UnusableOptionsAreOneLineAndExitCode1) {
    struct Case {
        std::string args;
        std::string said;
    };
    const Case cases[] = {
        {"--rate 110", "gannet: --rate \"110\": Gannet runs at 300, 1200, 2400, 9600, 19200, 38400, 57600 or 115200 bit/s"},
        {"--rate=9600x", "gannet: --rate \"9600x\": Gannet runs at 300, 1200, 2400, 9600, 19200, 38400, 57600 or 115200 bit/s"},
        {"--rate", "gannet: --rate needs a speed: 300, 1200, 2400, 9600, 19200, 38400, 57600 or 115200"},
        {"--init " + std::string(61, 'x'), "gannet: --init: at most 60 characters (this one has 61)"},
        {"--init \"$(printf 'AT\\rZ')\"", "gannet: --init \"AT\\x0DZ\": no control bytes (the CR is added)"},
        {"--imap crlf", "gannet: --imap \"crlf\": the mappings are crcrlf and lfcrlf, separated by a comma"},
        {"--imap crcrlf,", "gannet: --imap \"crcrlf,\": the mappings are crcrlf and lfcrlf, separated by a comma"},
        {"--echo=yes", "gannet: unknown argument \"--echo=yes\" (see --help)"},
        {"--com3 loopback --com3 none", "gannet: --com3 is given twice (\"loopback\" and \"none\")"},
        {"--log", "gannet: --log needs a file name"},
        {"--log no-such-dir/session.log", "gannet: --log no-such-dir/session.log: No such file or directory"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args);
        FILE* p = popen(("cd '" + dir_.string() + "' && '" GANNET_BINARY "' " + c.args + " 2>&1 </dev/null").c_str(),
                        "r");
        ASSERT_NE(p, nullptr);
        std::string out;
        char buffer[1024];
        for (size_t n; (n = fread(buffer, 1, sizeof buffer, p)) > 0;) out.append(buffer, n);
        int status = pclose(p);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
        EXPECT_EQ(out, c.said + "\n");
    }
    EXPECT_FALSE(std::filesystem::exists(dir_ / "GANNET.MST")) << "nothing was started";
}

}  // namespace

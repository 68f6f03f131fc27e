// The real program in a real terminal (tmux): what the user sees, and that
// every way out gives the terminal back as it was.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "loopback_sockets.h"
#include "program_fixture.h"
#include "sim/tmux_session.h"

namespace {

constexpr int wait_ms = 15000;

class E2eTerminal : public ::testing::Test {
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

    // gannet with its arguments, inside a shell line that compares the
    // terminal's modes before and after and leaves a marker when it ends.
    static std::string wrapped(const std::string& args) {
        return "ulimit -c 0; before=$(stty -g); '" GANNET_BINARY "' " + args +
               "; s=$?; after=$(stty -g); if [ \"$before\" = \"$after\" ]; then echo "
               "modes-restored; else echo modes-changed; fi; echo \"gannet-ended $s\"; exit $s";
    }

    // Starts the program on a loopback line and waits until its main loop
    // runs: the modem greeting has come back through the loopback.
    void start(sim::TmuxSession& t) {
        ASSERT_TRUE(t.ok()) << t.error();
        ASSERT_TRUE(t.wait_for_text("AT&C1&D2X4S0=0M0V1Q0", wait_ms)) << t.capture();
    }

    void expect_restored(sim::TmuxSession& t, int status) {
        ASSERT_TRUE(t.wait_for_exit(wait_ms)) << t.capture();
        EXPECT_EQ(t.exit_status(), status);
        EXPECT_FALSE(t.alternate_screen());
        std::string screen = t.capture();
        EXPECT_NE(screen.find("modes-restored"), std::string::npos) << screen;
        EXPECT_NE(screen.find("gannet-ended " + std::to_string(status)), std::string::npos)
            << screen;
        // The program's screen is gone: the shell's own screen is back.
        EXPECT_EQ(screen.find(fixture::title), std::string::npos) << screen;
    }

    std::filesystem::path dir_;
};

TEST_F(E2eTerminal, SlowStatusLineTypingEchoAndExit) {
    sim::TmuxSession t(wrapped("--com3 loopback"), dir_);
    start(t);
    EXPECT_TRUE(t.alternate_screen());
    EXPECT_EQ(fixture::lead_of(t.row(25)), fixture::status_lead) << t.capture();

    t.send_text("\rhello there");
    ASSERT_TRUE(t.wait_for_text("hello there", wait_ms)) << t.capture();
    // Raw mode: Ctrl-C is a key for the line, not a signal (the loopback
    // brings it back, and a received 3 shows nothing); Ctrl-T comes back
    // as its code page 437 glyph, and a lone Esc as the arrow.
    t.send_key("C-c");
    t.send_key("C-t");
    ASSERT_TRUE(t.wait_for_text("hello there\u00B6", wait_ms)) << t.capture();
    t.send_key("Escape");
    ASSERT_TRUE(t.wait_for_text("hello there\u00B6\u2190", wait_ms)) << t.capture();
    auto [column, row] = t.cursor();
    EXPECT_EQ(row, 1);
    EXPECT_EQ(column, 14);

    t.send_key("M-x");
    ASSERT_TRUE(t.wait_for_text("Do you really want to exit(Y/N)?", wait_ms)) << t.capture();
    EXPECT_NE(t.capture().find("\u2500\u2500\u2500 GANNET \u2500\u2500\u2500"), std::string::npos);
    t.send_text("y");
    expect_restored(t, 0);
}

TEST_F(E2eTerminal, SlowKeysTypedAheadOfTheProgramAreAllKept) {
    // Typed while the program is still starting: far more than the BIOS's
    // 15-key buffer holds.
    sim::TmuxSession t(wrapped("--com3 loopback"), dir_);
    ASSERT_TRUE(t.ok()) << t.error();
    ASSERT_TRUE(t.wait_for_text(fixture::title, wait_ms)) << t.capture();
    const std::string typed = "abcdefghijklmnopqrstuvwxyz0123456789ABCDEFGHIJ";
    t.send_text(typed);
    ASSERT_TRUE(t.wait_for_text(typed, wait_ms)) << t.capture();
    t.send_key("M-x");
    ASSERT_TRUE(t.wait_for_text("really want to exit", wait_ms)) << t.capture();
    t.send_text("y");
    expect_restored(t, 0);
}

TEST_F(E2eTerminal, SlowHomeShowsTheHelpPanel) {
    sim::TmuxSession t(wrapped("--com3 loopback"), dir_);
    start(t);
    t.send_key("Home");
    ASSERT_TRUE(t.wait_for_text("Rcv Ravelin <PGDN>   Send Ravelin <PGUP>", wait_ms)) << t.capture();
    EXPECT_NE(t.capture().find("\u2554\u2550"), std::string::npos) << "double frame";
    t.send_text("q");
    ASSERT_TRUE(t.wait_for_text_gone("Rcv Ravelin", wait_ms)) << t.capture();
    t.send_key("M-x");
    ASSERT_TRUE(t.wait_for_text("really want to exit", wait_ms)) << t.capture();
    t.send_text("Y");
    expect_restored(t, 0);
}

// Every signal whose default would end the process: Gannet ends with the
// terminal's modes as they were and its screen gone, with the status of
// the signal (orderly for the ones sent from outside, restored and dying
// of it for the ones that write a core). Several programs at once, each in
// its own directory.
TEST_F(E2eTerminal, SlowEverySignalThatEndsItGivesTheTerminalBack) {
    const int signals[] = {SIGHUP,  SIGINT,  SIGTERM, SIGUSR1, SIGUSR2,  SIGALRM,  SIGVTALRM, SIGPROF,
                           SIGIO,   SIGPWR,  SIGSTKFLT, SIGRTMIN, SIGRTMAX, SIGQUIT, SIGTRAP, SIGSYS,
                           SIGXCPU, SIGSEGV, SIGBUS,  SIGFPE,  SIGILL,   SIGABRT};
    constexpr size_t batch = 4;
    for (size_t first = 0; first < std::size(signals); first += batch) {
        std::vector<std::unique_ptr<sim::TmuxSession>> sessions;
        size_t last = std::min(first + batch, std::size(signals));
        for (size_t i = first; i < last; i++) {
            std::filesystem::path own = dir_ / std::to_string(signals[i]);
            std::filesystem::create_directory(own);
            sessions.push_back(std::make_unique<sim::TmuxSession>(wrapped("--com3 loopback"), own));
        }
        for (size_t i = first; i < last; i++) {
            sim::TmuxSession& t = *sessions[i - first];
            SCOPED_TRACE("signal " + std::to_string(signals[i]));
            start(t);
            pid_t pid = t.find_process("gannet");
            ASSERT_GT(pid, 0);
            ASSERT_EQ(kill(pid, signals[i]), 0);
        }
        for (size_t i = first; i < last; i++) {
            SCOPED_TRACE("signal " + std::to_string(signals[i]));
            expect_restored(*sessions[i - first], 128 + signals[i]);
        }
    }
}

// A line that sends BEL and nothing else, for ever, paced and not: every
// key is acted on at once (the bell never holds the loop) and Alt-X ends
// the program within a second.
TEST_F(E2eTerminal, SlowABellFloodHoldsUpNoKey) {
    for (const char* pacing : {"", ",pace=off"}) {
        SCOPED_TRACE(*pacing ? "unpaced" : "paced");
        sim::TmuxSession t(wrapped(std::string("--com3 'exec:yes \"\" | tr \"\\n\" \"\\a\"") + pacing + "'"), dir_);
        ASSERT_TRUE(t.ok()) << t.error();
        ASSERT_TRUE(t.wait_for_text(fixture::status_lead, wait_ms)) << t.capture();
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));  // the flood is on
        auto within_a_second = [&](auto&& step) {
            const auto began = std::chrono::steady_clock::now();
            EXPECT_TRUE(step()) << t.capture();
            EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(1));
        };
        t.send_key("Home");
        within_a_second([&] { return t.wait_for_text("Rcv Ravelin <PGDN>", wait_ms); });
        t.send_text("q");
        within_a_second([&] { return t.wait_for_text_gone("Rcv Ravelin <PGDN>", wait_ms); });
        t.send_key("M-x");
        within_a_second([&] { return t.wait_for_text("really want to exit", wait_ms); });
        t.send_text("y");
        within_a_second([&] { return t.wait_for_exit(wait_ms); });
        expect_restored(t, 0);
    }
}

// A received BEL rings the user's terminal bell (tmux flags the window,
// which is not the current one), unless --quiet is given.
TEST_F(E2eTerminal, SlowABellRingsTheTerminalUnlessQuiet) {
    std::ofstream(dir_ / "bell.sh") << "head -c 1 >/dev/null\nsleep 2\nprintf 'x\\a'\nsleep 30\n";
    for (bool quiet : {false, true}) {
        SCOPED_TRACE(quiet ? "--quiet" : "not quiet");
        sim::TmuxSession t(wrapped(std::string(quiet ? "--quiet " : "") + "--com3 'exec:sh bell.sh'"), dir_);
        ASSERT_TRUE(t.ok()) << t.error();
        ASSERT_TRUE(t.wait_for_text(fixture::status_lead, wait_ms)) << t.capture();
        ASSERT_EQ(t.tmux({"new-window", "-t", "main:", "sleep 30"}), 0);
        std::string windows;
        for (int i = 0; i < 60 && windows.find("0 1") == std::string::npos; i++) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            t.tmux({"list-windows", "-t", "main", "-F", "#{window_index} #{window_bell_flag}"}, &windows);
        }
        EXPECT_EQ(windows.find("0 1") != std::string::npos, !quiet) << windows;
        t.tmux({"select-window", "-t", "main:0"});
        ASSERT_TRUE(t.wait_for_text("x", wait_ms)) << "the far side did send: " << t.capture();
        t.send_key("M-x");
        t.send_text("y");
        EXPECT_TRUE(t.wait_for_exit(wait_ms)) << t.capture();
    }
}

// A directory where Gannet uses COM3 with the init string "~" (a single
// CR: nothing that would start the sender early) and `sx` has a file to
// send on that port.
std::filesystem::path reception_dir(const std::filesystem::path& dir, size_t bytes) {
    std::filesystem::create_directories(dir);
    const std::string record = fixture::settings_record(8, 0, 1, 3, 9600, "~");
    std::ofstream(dir / "GANNET.MST", std::ios::binary) << record;
    std::string data;
    for (size_t i = 0; i < bytes; i++) data += char(i * 7 + i / 256);
    std::ofstream(dir / "src.bin", std::ios::binary) << data;
    return dir;
}

// What a reception has left in the directory besides the two files it began with.
std::vector<std::string> left_over(const std::filesystem::path& dir) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        std::string name = entry.path().filename().string();
        if (name != "GANNET.MST" && name != "src.bin") names.push_back(name);
    }
    return names;
}

// Up to the first request: the temporary file is open by then.
void begin_reception(sim::TmuxSession& t, const std::filesystem::path& dir) {
    ASSERT_TRUE(t.ok()) << t.error();
    ASSERT_TRUE(t.wait_for_text(fixture::title, wait_ms)) << t.capture();
    t.send_key("PageDown");
    ASSERT_TRUE(t.wait_for_text("Enter filename or <cr> abort:", wait_ms)) << t.capture();
    t.send_text("in.bin");
    ASSERT_TRUE(t.wait_for_text("abort:in.bin", wait_ms)) << t.capture();
    t.send_key("Enter");
    ASSERT_TRUE(t.wait_for_text("Trying Ravelin.", wait_ms)) << t.capture();
    EXPECT_TRUE(std::filesystem::exists(dir / "GANNET00.TMP"));
}

// A signal or a closed terminal in the middle of a reception: the
// temporary file goes with the program (the sender, at 9600 bit/s, is far
// from done).
TEST_F(E2eTerminal, SlowEndedDuringAReceptionItLeavesNoTemporaryFile) {
    for (int sig : {SIGTERM, SIGHUP, SIGQUIT, SIGSEGV}) {
        SCOPED_TRACE("signal " + std::to_string(sig));
        auto dir = reception_dir(dir_ / std::to_string(sig), 64 * 1024);
        sim::TmuxSession t(wrapped("--com3 'exec:sx -q src.bin'"), dir);
        begin_reception(t, dir);
        pid_t pid = t.find_process("gannet");
        ASSERT_GT(pid, 0);
        ASSERT_EQ(kill(pid, sig), 0);
        expect_restored(t, 128 + sig);
        EXPECT_EQ(left_over(dir), std::vector<std::string>{});
    }
}

// Under a file-size limit the write fails into the program's own disk
// error (a runtime error that stops it, as on DOS); SIGXFSZ kills nothing.
TEST_F(E2eTerminal, SlowReceptionUnderAFileSizeLimit) {
    auto dir = reception_dir(dir_ / "work", 64 * 1024);
    // An exec log already past the limit: appending to it fails too.
    std::filesystem::create_directories(dir_ / "state" / "gannet");
    std::ofstream(dir_ / "state" / "gannet" / "exec.log") << std::string(20 * 1024, 'x');
    // dash counts the limit in 512-byte blocks: 16 KiB.
    sim::TmuxSession t("ulimit -f 32; export XDG_STATE_HOME='" + (dir_ / "state").string() + "'; " +
                           wrapped("--com3 'exec:sx -q src.bin,pace=off'"),
                       dir);
    begin_reception(t, dir);
    // sx answers the CRC Xmodem request, after the Ravelin one has timed out.
    ASSERT_TRUE(t.wait_for_text("Press ^X to quit", 60000)) << t.capture();
    expect_restored(t, 29);
    EXPECT_NE(t.capture().find("Runtime error 29: Write fault."), std::string::npos) << t.capture();
    EXPECT_EQ(left_over(dir), std::vector<std::string>{}) << "neither the target nor the temporary file";
}

// A stop, the keyboard's signal or the terminal's two sent from outside:
// the program gives the shell its screen back before it stops, and fg
// redraws. The three at once, each in a shell of its own.
TEST_F(E2eTerminal, SlowStopGivesTheShellBackAndFgRedraws) {
    const int signals[] = {SIGTSTP, SIGTTIN, SIGTTOU};
    // An interactive shell with job control, as a user would have.
    sim::TmuxSession::Options options;
    options.env = {"PS1=prompt> "};
    std::vector<std::unique_ptr<sim::TmuxSession>> sessions;
    for (int sig : signals) {
        std::filesystem::path own = dir_ / std::to_string(sig);
        std::filesystem::create_directory(own);
        sessions.push_back(std::make_unique<sim::TmuxSession>("exec bash --norc --noprofile -i", own, options));
    }
    for (size_t i = 0; i < std::size(signals); i++) {
        SCOPED_TRACE("signal " + std::to_string(signals[i]));
        sim::TmuxSession& t = *sessions[i];
        ASSERT_TRUE(t.ok()) << t.error();
        ASSERT_TRUE(t.wait_for_text("prompt>", wait_ms)) << t.capture();
        t.send_text("'" GANNET_BINARY "' --com3 loopback");
        t.send_key("Enter");
    }
    for (size_t i = 0; i < std::size(signals); i++) {
        SCOPED_TRACE("signal " + std::to_string(signals[i]));
        sim::TmuxSession& t = *sessions[i];
        start(t);
        pid_t pid = t.find_process("gannet");
        ASSERT_GT(pid, 0);
        ASSERT_EQ(kill(pid, signals[i]), 0);
    }
    for (size_t i = 0; i < std::size(signals); i++) {
        SCOPED_TRACE("signal " + std::to_string(signals[i]));
        sim::TmuxSession& t = *sessions[i];
        ASSERT_TRUE(t.wait_for_text("Stopped", wait_ms)) << t.capture();
        EXPECT_FALSE(t.alternate_screen());
        t.send_text("fg");
        t.send_key("Enter");
    }
    for (size_t i = 0; i < std::size(signals); i++) {
        SCOPED_TRACE("signal " + std::to_string(signals[i]));
        sim::TmuxSession& t = *sessions[i];
        ASSERT_TRUE(t.wait_for_text(fixture::status_lead, wait_ms)) << t.capture();
        EXPECT_TRUE(t.alternate_screen());
        ASSERT_TRUE(t.wait_for_text("AT&C1&D2X4S0=0M0V1Q0", wait_ms)) << "redrawn: " << t.capture();
        t.send_text("\rstill here");
        ASSERT_TRUE(t.wait_for_text("still here", wait_ms)) << t.capture();
        t.send_key("M-x");
        ASSERT_TRUE(t.wait_for_text("really want to exit", wait_ms)) << t.capture();
        t.send_text("y");
        ASSERT_TRUE(t.wait_for_text_gone(fixture::title, wait_ms)) << t.capture();
        t.send_text("echo \"ended $?\"");
        t.send_key("Enter");
        ASSERT_TRUE(t.wait_for_text("ended 0", wait_ms)) << t.capture();
        EXPECT_FALSE(t.alternate_screen());
    }
}

TEST_F(E2eTerminal, SlowSmallTerminalIsToldAndTheScreenComesWhenItGrows) {
    sim::TmuxSession::Options small;
    small.columns = 60;
    small.rows = 20;
    sim::TmuxSession t(wrapped("--com3 loopback"), dir_, small);
    ASSERT_TRUE(t.ok()) << t.error();
    ASSERT_TRUE(t.wait_for_text("Gannet needs an 80 x 25 terminal; this one is 60x20", wait_ms))
        << t.capture();
    t.resize(80, 25);
    ASSERT_TRUE(t.wait_for_text("AT&C1&D2X4S0=0M0V1Q0", wait_ms)) << t.capture();
    EXPECT_EQ(fixture::lead_of(t.row(25)), fixture::status_lead) << t.capture();
    t.send_key("M-x");
    ASSERT_TRUE(t.wait_for_text("really want to exit", wait_ms)) << t.capture();
    t.send_text("y");
    expect_restored(t, 0);
}

TEST_F(E2eTerminal, StopMessageAppearsInTheShellAfterTheScreen) {
    // Settings naming a port the PC does not have: the program stops with
    // its message and exit code 1.
    const std::string record = fixture::settings_record(8, 0, 1, 7, 9600, "ATZ");
    {
        std::ofstream f(dir_ / "GANNET.MST", std::ios::binary);
        f << record;
    }
    sim::TmuxSession t(wrapped("--com3 loopback"), dir_);
    ASSERT_TRUE(t.ok()) << t.error();
    expect_restored(t, 1);
    EXPECT_NE(t.capture().find("Invalid Comport:7"), std::string::npos) << t.capture();
}

// A benchmark, not a check: the CPU the program uses while it sits in its
// main loop with nothing happening. Run with --gtest_also_run_disabled_tests.
TEST_F(E2eTerminal, DISABLED_IdleCpuFigure) {
    sim::TmuxSession t(wrapped("--com3 loopback"), dir_);
    start(t);
    pid_t pid = t.find_process("gannet");
    ASSERT_GT(pid, 0);
    auto cpu_ticks = [pid] {
        std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
        std::string stat((std::istreambuf_iterator<char>(f)), {});
        std::istringstream in(stat.substr(stat.rfind(')') + 2));
        std::string field;
        long utime = 0, stime = 0;
        for (int i = 3; i <= 15; i++) {
            if (i == 14) in >> utime;
            else if (i == 15) in >> stime;
            else in >> field;
        }
        return utime + stime;
    };
    std::this_thread::sleep_for(std::chrono::seconds(1));
    long before = cpu_ticks();
    auto t0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(10));
    long used = cpu_ticks() - before;
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    std::printf("idle main loop: %.2f%% of one CPU (%ld ticks in %.1f s)\n",
                100.0 * double(used) / double(sysconf(_SC_CLK_TCK)) / seconds, used, seconds);
    t.send_key("M-x");
    ASSERT_TRUE(t.wait_for_text("really want to exit", wait_ms)) << t.capture();
    t.send_text("y");
    expect_restored(t, 0);
}

// Input that cannot be used ends the start at once with one line and exit
// code 1, before the screen is taken and with the terminal's modes as they
// were: phone books that are no file, too big or with an entry that cannot
// be dialled, ports that would wrap, control bytes shown as \xNN (once), the
// program's own terminal as a line under any name, a capture that would go
// to a terminal or wait for a FIFO's reader, a terminal that cannot move its
// cursor. All at once, each in its own directory.
TEST_F(E2eTerminal, UnusableInputIsOneLineAndExitCode1AtOnce) {
    struct Case {
        const char* name;
        std::string args;
        std::string first_line;  // the start of what the shell shows (80 columns)
        std::string term = "screen";
    };
    const Case cases[] = {
        {"directory", "--phonebook .", "gannet: the phone book \".\" is not a regular file"},
        {"FIFO", "--phonebook fifo", "gannet: the phone book \"fifo\" is not a regular file"},
        {"/dev/zero", "--phonebook /dev/zero", "gannet: the phone book \"/dev/zero\" is not a regular file"},
        {"2 MB line", "--phonebook long", "gannet: the phone book \"long\" is larger than 256 KiB"},
        {"2 KB line", "--phonebook wide", "gannet: wide line 2 is longer than 1024 characters"},
        {"port past 65535 in the phone book", "--phonebook badport",
         "gannet: badport line 3: no host, or a port that is not 1 to 65535"},
        {"control bytes in the phone book's name", "--phonebook \"$(printf 'b\\033x')\"",
         "gannet: cannot read the phone book \"b\\x1Bx\": No such file or directory"},
        {"no name", "--phonebook=", "gannet: --phonebook needs a file name"},
        {"port past 65535", "--com3 tcp:127.0.0.1:99999",
         "gannet: --com3: wiring \"tcp:127.0.0.1:99999\": give the address as HOST:PORT, wit"},
        {"port 0", "--com3 telnet:127.0.0.1:0", "gannet: --com3: wiring \"telnet:127.0.0.1:0\": give the address"},
        {"signed port", "--com3 tcp:127.0.0.1:+23", "gannet: --com3: wiring \"tcp:127.0.0.1:+23\": give the address"},
        {"listen past 65535", "--com3 modem,listen=99999",
         "gannet: --com3: wiring \"modem,listen=99999\": give listen=PORT or listen=ADDRESS:"},
        {"control bytes", "--com1 \"$(printf 'x\\033]2;owned\\007')\"",
         "gannet: --com1: wiring \"x\\x1B]2;owned\\x07\": unknown kind \"x\\x1B]2;owned\\x07\""},
        {"its own terminal as a bare path", "--com3 /dev/tty",
         "gannet: --com3: wiring \"/dev/tty\": /dev/tty is the terminal Gannet runs in, not"},
        {"its own terminal as tty:", "--com3 tty:/dev/tty",
         "gannet: --com3: wiring \"tty:/dev/tty\": /dev/tty is the terminal Gannet runs in"},
        {"its own standard input", "--com3 tty:/dev/stdin",
         "gannet: --com3: wiring \"tty:/dev/stdin\": /dev/stdin is the terminal Gannet runs"},
        {"its own terminal by its name", "--com2 \"$(tty)\"", "gannet: --com2: wiring \"/dev/pts/"},
        {"capture to a FIFO", "--capture fifo",
         "gannet: --capture fifo: a FIFO, not a file (the capture goes to a regular file,"},
        {"capture to the terminal", "--capture /dev/tty", "gannet: --capture /dev/tty: a device, not a file"},
        {"dumb terminal", "--com3 loopback", "gannet: terminal type \"dumb\" cannot move the cursor", "dumb"},
    };
    std::vector<std::unique_ptr<sim::TmuxSession>> sessions;
    for (size_t i = 0; i < std::size(cases); i++) {
        std::filesystem::path own = dir_ / std::to_string(i);
        std::filesystem::create_directory(own);
        ASSERT_EQ(mkfifo((own / "fifo").c_str(), 0600), 0);
        std::ofstream(own / "long") << "1 " << std::string(2 * 1024 * 1024, 'h') << "\n";
        std::ofstream(own / "wide") << "1 host\n2 " << std::string(2048, 'h') << "\n";
        std::ofstream(own / "badport") << "5551234 bbs.example:2323\n# next\n5550000 bbs.example:99999\n";
        sim::TmuxSession::Options options;
        options.term = cases[i].term;
        sessions.push_back(std::make_unique<sim::TmuxSession>(wrapped(cases[i].args), own, options));
    }
    for (size_t i = 0; i < std::size(cases); i++) {
        SCOPED_TRACE(cases[i].name);
        sim::TmuxSession& t = *sessions[i];
        ASSERT_TRUE(t.ok()) << t.error();
        ASSERT_TRUE(t.wait_for_exit(5000)) << t.capture();
        EXPECT_EQ(t.exit_status(), 1);
        std::string screen = t.capture();
        EXPECT_EQ(screen.find(cases[i].first_line), 0u) << screen;
        EXPECT_NE(screen.find("\nmodes-restored\ngannet-ended 1"), std::string::npos) << screen;
    }
}

// What happens on the host's side shows over row 25 for a few seconds,
// then the status line is back (the notice was never the PC's).
TEST_F(E2eTerminal, SlowHostNoticesShowOverTheStatusLineForAFewSeconds) {
    int closed_port = 0;
    ::close(loopback::listen_on(&closed_port));
    const std::string refused = "tcp:127.0.0.1:" + std::to_string(closed_port);
    struct Case {
        std::string args, notice;  // the notice as row 25 shows it, cut at 80 columns
    } cases[] = {
        {"--com1 loopback", "--com1 is unused: the port set in GANNET.MST (Alt-P) is COM3 (built-in modem)"},
        {"--com3 " + refused, "COM3: " + refused + " refused the connection"},
        {"--com3 'exec:exit 3'", "COM3: exec:exit 3 the program ended (exit status 3)"},
        {"--com3 exec:no-such-program", "COM3: exec:no-such-program could not run (exit status 127): see the exec log"},
    };
    std::vector<std::unique_ptr<sim::TmuxSession>> sessions;
    for (size_t i = 0; i < std::size(cases); i++) {
        std::filesystem::path own = dir_ / std::to_string(i);
        std::filesystem::create_directory(own);
        sessions.push_back(std::make_unique<sim::TmuxSession>(wrapped(cases[i].args), own));
    }
    for (size_t i = 0; i < std::size(cases); i++) {
        SCOPED_TRACE(cases[i].args);
        sim::TmuxSession& t = *sessions[i];
        ASSERT_TRUE(t.ok()) << t.error();
        ASSERT_TRUE(t.wait_for_text(cases[i].notice, wait_ms)) << t.capture();
        EXPECT_EQ(t.row(25), cases[i].notice);
    }
    for (size_t i = 0; i < std::size(cases); i++) {
        SCOPED_TRACE(cases[i].args);
        sim::TmuxSession& t = *sessions[i];
        ASSERT_TRUE(t.wait_for_text_gone(cases[i].notice, 8000)) << t.capture();
        EXPECT_EQ(fixture::lead_of(t.row(25)), fixture::status_lead) << t.capture();
        t.send_key("M-x");
        ASSERT_TRUE(t.wait_for_text("really want to exit", wait_ms)) << t.capture();
        t.send_text("y");
        expect_restored(t, 0);
    }
}

TEST_F(E2eTerminal, HelpNamesTheUsersExecLog) {
    std::string command = "XDG_STATE_HOME='" + dir_.string() + "' '" GANNET_BINARY "' --help";
    FILE* out = popen(command.c_str(), "r");
    ASSERT_NE(out, nullptr);
    std::string text;
    char buffer[4096];
    for (size_t n; (n = fread(buffer, 1, sizeof buffer, out)) > 0;) text.append(buffer, n);
    EXPECT_EQ(pclose(out), 0);
    const std::string log = dir_.string() + "/gannet/exec.log ";
    EXPECT_NE(text.find(" " + log), std::string::npos) << text;
}

TEST_F(E2eTerminal, BadWiringIsOneLineAndExitCode1BeforeTheScreen) {
    sim::TmuxSession t(wrapped("--com2 nosuchkind:x"), dir_);
    ASSERT_TRUE(t.ok()) << t.error();
    ASSERT_TRUE(t.wait_for_exit(wait_ms)) << t.capture();
    EXPECT_EQ(t.exit_status(), 1);
    std::string screen = t.capture();
    EXPECT_EQ(screen.find("gannet: --com2: "), 0u) << screen;
    EXPECT_NE(screen.find("\nmodes-restored\ngannet-ended 1"), std::string::npos) << screen;
}

}  // namespace

// The real program in a real terminal (tmux), in the corners: read-only
// files on the real disk, keys that answer questions, Ctrl-J, receive
// targets that cannot be written, a failed reception's end, and the CTS
// wait on a line without CTS.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "program_fixture.h"
#include "sim/tmux_session.h"

namespace {

constexpr int wait_ms = 15000;

class E2eCorners : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/gannet-corners-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override {
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }

    static std::string command(const std::string& args) {
        return "ulimit -c 0; '" GANNET_BINARY "' " + args + "; echo \"gannet-ended $?\"";
    }

    // Waits until the main loop runs: the modem greeting came back.
    static void start(sim::TmuxSession& t) {
        ASSERT_TRUE(t.ok()) << t.error();
        ASSERT_TRUE(t.wait_for_text("AT&C1&D2X4S0=0M0V1Q0", wait_ms)) << t.capture();
    }

    static void exit_program(sim::TmuxSession& t) {
        t.send_key("M-x");
        ASSERT_TRUE(t.wait_for_text("really want to exit", wait_ms)) << t.capture();
        t.send_text("y");
        ASSERT_TRUE(t.wait_for_text("gannet-ended 0", wait_ms)) << t.capture();
    }

    std::string read(const std::string& name) const {
        std::ifstream in(dir_ / name, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    void write(const std::string& name, const std::string& bytes) const {
        std::ofstream(dir_ / name, std::ios::binary) << bytes;
    }
    void make_read_only(const std::string& name) const {
        ASSERT_EQ(::chmod((dir_ / name).c_str(), 0444), 0);
    }

    std::filesystem::path dir_;
};

std::string settings_record() { return fixture::settings_record(8, 0, 1, 3, 9600, "ATZ"); }

// Root would pass the kernel's check; the program must not.
TEST_F(E2eCorners, ReadOnlySettingsFileStopsTheStart) {
    write("GANNET.MST", settings_record());
    make_read_only("GANNET.MST");
    sim::TmuxSession t(command("--com3 loopback"), dir_);
    ASSERT_TRUE(t.ok()) << t.error();
    ASSERT_TRUE(t.wait_for_text("gannet-ended 5", wait_ms)) << t.capture();
    EXPECT_NE(t.capture().find("Runtime error 5: File access denied."), std::string::npos) << t.capture();
    EXPECT_EQ(read("GANNET.MST"), settings_record());
}

TEST_F(E2eCorners, SlowSaveOverASettingsFileMadeReadOnlyStops) {
    write("GANNET.MST", settings_record());
    sim::TmuxSession t(command("--com3 loopback"), dir_);
    ASSERT_TRUE(t.ok()) << t.error();
    ASSERT_TRUE(t.wait_for_text("ATZ", wait_ms)) << t.capture();
    make_read_only("GANNET.MST");
    t.send_key("M-p");
    ASSERT_TRUE(t.wait_for_text("Change(Y/N)?", wait_ms)) << t.capture();
    t.send_text("y3");
    for (int i = 0; i < 5; i++) t.send_key("Enter");
    ASSERT_TRUE(t.wait_for_text("Save changes[Y/N]?", wait_ms)) << t.capture();
    t.send_text("y");
    ASSERT_TRUE(t.wait_for_text("gannet-ended 5", wait_ms)) << t.capture();
    EXPECT_EQ(read("GANNET.MST"), settings_record());
}

// Alt-2's scan code is 79h, a "y": it must not end the program.
TEST_F(E2eCorners, SlowAltTwoDoesNotAnswerTheExitQuestion) {
    sim::TmuxSession t(command("--com3 loopback"), dir_);
    start(t);
    t.send_key("M-x");
    ASSERT_TRUE(t.wait_for_text("really want to exit", wait_ms)) << t.capture();
    t.send_key("M-2");
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_FALSE(t.exited());
    EXPECT_NE(t.capture().find("really want to exit"), std::string::npos) << t.capture();
    t.send_text("y");
    ASSERT_TRUE(t.wait_for_text("gannet-ended 0", wait_ms)) << t.capture();
}

// The loopback brings Ctrl-J back as a line feed: down one row, same column.
TEST_F(E2eCorners, SlowCtrlJGoesOutAsLineFeed) {
    sim::TmuxSession t(command("--com3 loopback"), dir_);
    start(t);
    t.send_key("C-j");
    t.send_text("ab");
    t.send_key("C-j");
    t.send_text("cd");
    ASSERT_TRUE(t.wait_for_text("  cd", wait_ms)) << t.capture();
    std::string screen = t.capture();
    EXPECT_NE(screen.find("\nab\n  cd"), std::string::npos) << screen;
    exit_program(t);
}

// Nothing plugged in: CTS never comes. Twenty keys fill the BIOS buffer
// and more; an Esc pressed after the notice still gives up the waiting key
// (the next one then waits in its turn).
TEST_F(E2eCorners, SlowEscBehindTwentyTypedKeysGivesUpTheWaitingKey) {
    sim::TmuxSession t(command("--com3 none"), dir_);
    ASSERT_TRUE(t.ok()) << t.error();
    ASSERT_TRUE(t.wait_for_text(fixture::title, wait_ms)) << t.capture();
    // The modem string waits first: give it up, then the terminal runs.
    ASSERT_TRUE(t.wait_for_text("Waiting for CTS - Esc gives up", wait_ms)) << t.capture();
    t.send_key("Escape");
    ASSERT_TRUE(t.wait_for_text("<Home> for help", wait_ms)) << t.capture();
    t.send_text("abcdefghijklmnopqrst");
    ASSERT_TRUE(t.wait_for_text("Waiting for CTS - Esc gives up", wait_ms)) << t.capture();
    t.send_key("Escape");
    ASSERT_TRUE(t.wait_for_text("<Home> for help", 2000)) << t.capture();
    // The next key's wait shows the notice again three seconds later.
    ASSERT_TRUE(t.wait_for_text("Waiting for CTS - Esc gives up", wait_ms)) << t.capture();
}

// One Esc ends a reception on a line without CTS.
TEST_F(E2eCorners, SlowOneEscEndsAReceptionWithoutCts) {
    sim::TmuxSession t(command("--com3 none"), dir_);
    ASSERT_TRUE(t.ok()) << t.error();
    ASSERT_TRUE(t.wait_for_text("Waiting for CTS - Esc gives up", wait_ms)) << t.capture();
    t.send_key("Escape");
    ASSERT_TRUE(t.wait_for_text("<Home> for help", wait_ms)) << t.capture();
    t.send_key("PageDown");
    ASSERT_TRUE(t.wait_for_text("Enter filename or <cr> abort:", wait_ms)) << t.capture();
    t.send_text("in.bin\r");
    ASSERT_TRUE(t.wait_for_text("Waiting for CTS - Esc gives up", wait_ms)) << t.capture();
    t.send_key("Escape");
    // An Esc that gave up only its byte would leave the panel up at least
    // for the 12 s the answer is waited for.
    ASSERT_TRUE(t.wait_for_text_gone("Trying Ravelin.", 5000)) << t.capture();
    ASSERT_TRUE(t.wait_for_text("<Home> for help", 5000)) << t.capture();
    EXPECT_FALSE(std::filesystem::exists(dir_ / "IN.BIN"));
    t.send_key("M-x");
    ASSERT_TRUE(t.wait_for_text("really want to exit", wait_ms)) << t.capture();
    t.send_text("y");
    ASSERT_TRUE(t.wait_for_text("gannet-ended 0", wait_ms)) << t.capture();
}

// Each target is refused at once: the line carries the modem greeting and
// nothing after it.
TEST_F(E2eCorners, SlowReceiveTargetsThatCannotBeWrittenSendNothing) {
    std::filesystem::create_directory(dir_ / "DIR.BIN");
    ASSERT_EQ(::mkfifo((dir_ / "FIFO.BIN").c_str(), 0644), 0);
    sim::TmuxSession t(command("--com3 'exec:cat >line.out'"), dir_);
    ASSERT_TRUE(t.ok()) << t.error();
    ASSERT_TRUE(t.wait_for_text("<Home> for help", wait_ms)) << t.capture();
    for (const std::string& name : {std::string("dir.bin"), std::string("fifo.bin"), std::string("a*.bin"),
                                    std::string("b?.bin"), std::string(76, 'c') + ".bin"}) {
        t.send_key("PageDown");
        ASSERT_TRUE(t.wait_for_text("Enter filename or <cr> abort:", wait_ms)) << t.capture();
        t.send_text(name + "\r");
        ASSERT_TRUE(t.wait_for_text("GANNET --- cannot open file.", wait_ms)) << name << t.capture();
        ASSERT_TRUE(t.wait_for_text_gone("GANNET --- cannot open file.", 5000)) << name << t.capture();
    }
    exit_program(t);
    EXPECT_EQ(read("line.out"), "AT&C1&D2X4S0=0M0V1Q0\r");
    std::vector<std::string> names;
    for (auto& e : std::filesystem::directory_iterator(dir_)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"DIR.BIN", "FIFO.BIN", "GANNET.MST", "line.out"}));
}

// ^X on a line that sends every byte back (the plug, the modem off-line
// echoing what it is sent): the clean-up ends within its 5 s, sending or
// receiving, and the program is at its main loop again.
TEST_F(E2eCorners, SlowACancelOnAnEchoingLineEndsWithinItsBound) {
    write("src.bin", std::string(4000, 'x'));
    for (const char* wiring : {"loopback", "modem"})
        for (const char* key : {"PageUp", "PageDown"}) {
            sim::TmuxSession t(command(std::string("--com3 ") + wiring), dir_);
            ASSERT_TRUE(t.ok()) << t.error();
            ASSERT_TRUE(t.wait_for_text("<Home> for help", wait_ms)) << t.capture();
            t.send_key(key);
            ASSERT_TRUE(t.wait_for_text("Enter filename", wait_ms)) << t.capture();
            t.send_text(std::string(key) == "PageUp" ? "src.bin\r" : "in.bin\r");
            ASSERT_TRUE(t.wait_for_text("File - ", wait_ms)) << wiring << key << t.capture();
            std::this_thread::sleep_for(std::chrono::milliseconds(1500));
            t.send_key("C-x");
            ASSERT_TRUE(t.wait_for_text_gone("File - ", 7000)) << wiring << " " << key << t.capture();
            exit_program(t);
        }
    EXPECT_FALSE(std::filesystem::exists(dir_ / "IN.BIN"));
}

// A sender that cancels with a CAN burst every second: the report goes
// once the line has been quiet, and no CAN shows on the terminal.
TEST_F(E2eCorners, SlowCancelledReceptionLeavesNoCanOnTheTerminal) {
    write("canceller.py",
          "import os, time\n"
          "while os.read(0, 1) != b'W':\n"
          "    pass\n"
          "for burst in range(5):\n"
          "    if burst:\n"
          "        time.sleep(0.9)\n"
          "    sent = time.monotonic()\n"
          "    os.write(1, b'\\x18' * 8)\n"
          "open('last-burst', 'w').write(repr(sent))\n"
          "while os.read(0, 64):\n"
          "    pass\n");
    sim::TmuxSession t(command("--com3 'exec:python3 canceller.py'"), dir_);
    ASSERT_TRUE(t.ok()) << t.error();
    ASSERT_TRUE(t.wait_for_text("<Home> for help", wait_ms)) << t.capture();
    t.send_key("PageDown");
    ASSERT_TRUE(t.wait_for_text("Enter filename or <cr> abort:", wait_ms)) << t.capture();
    t.send_text("in.bin\r");
    ASSERT_TRUE(t.wait_for_text("Cancel received.", wait_ms)) << t.capture();
    ASSERT_TRUE(t.wait_for_text_gone("Cancel received.", wait_ms)) << t.capture();
    // All five bursts, then a quiet second. The canceller's clock is this
    // one (CLOCK_MONOTONIC); its time was read just before the last burst.
    const double gone = std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
    const std::string last_burst = read("last-burst");
    ASSERT_FALSE(last_burst.empty()) << "the canceller did not send its five bursts";
    EXPECT_GE(gone - std::stod(last_burst), 1.0);
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    EXPECT_EQ(t.capture().find("\u2191"), std::string::npos) << t.capture();
    EXPECT_FALSE(std::filesystem::exists(dir_ / "IN.BIN"));
    exit_program(t);
}

}  // namespace

// --ansi, --ice and --capture in the real program, in a real terminal
// (tmux): a telnet server of the test's own on 127.0.0.1 that asks for the
// terminal type and sends an ANSI screen, bright backgrounds and blinking
// as the terminal shows them, a capture file kept across a reception from
// lrzsz's sx, and a capture file that cannot be written.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "loopback_sockets.h"
#include "program_fixture.h"
#include "sim/scratch_dir.h"
#include "sim/tmux_session.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int wait_ms = 15'000;
constexpr char IAC = char(255), DO = char(253), WILL = char(251), WONT = char(252), SB = char(250), SE = char(240);
constexpr char TTYPE = 24;

std::string bytes(std::initializer_list<char> list) { return std::string(list); }

// The far end of a telnet line: accepts the program's call and reads what
// it says.
struct TelnetServer {
    int listener = -1, fd = -1, port = 0;
    std::string got;
    TelnetServer() { listener = loopback::listen_on(&port); }
    ~TelnetServer() {
        if (fd >= 0) close(fd);
        if (listener >= 0) close(listener);
    }
    bool accept_call(int timeout_ms) {
        pollfd p{listener, POLLIN, 0};
        if (poll(&p, 1, timeout_ms) != 1) return false;
        fd = accept(listener, nullptr, nullptr);
        return fd >= 0;
    }
    void send(const std::string& s) { ASSERT_EQ(write(fd, s.data(), s.size()), ssize_t(s.size())); }
    // Reads until `text` has come (anywhere in what came so far).
    bool wait_for(const std::string& text, int timeout_ms) {
        const auto end = Clock::now() + std::chrono::milliseconds(timeout_ms);
        while (got.find(text) == std::string::npos) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
            if (left <= 0) return false;
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, int(left)) != 1) continue;
            char buffer[512];
            ssize_t n = recv(fd, buffer, sizeof buffer, 0);
            if (n <= 0) return false;
            got.append(buffer, size_t(n));
        }
        return true;
    }
};

// A screen a host sends: cleared, a red word, a jump, and a question for
// the cursor's place (row 5, column 17 after "at 5;10").
const std::string ansi_screen = "\x1b[2J\x1b[1;31mRED\x1b[0m plain\x1b[5;10Hat 5;10\x1b[6n";

TEST(E2eAnsi, SlowTelnetServerGetsTheTypeAnsiAndItsScreenIsDrawn) {
    sim::ScratchDir dir("gannet-ansi");
    TelnetServer server;
    ASSERT_GE(server.listener, 0);
    sim::TmuxSession t(std::string(GANNET_BINARY) + " --ansi --com3 telnet:127.0.0.1:" + std::to_string(server.port),
                       dir.path());
    ASSERT_TRUE(t.ok()) << t.error();
    ASSERT_TRUE(server.accept_call(wait_ms));
    ASSERT_TRUE(server.wait_for("AT&C1", wait_ms)) << "the modem string comes once the program runs";
    server.send(bytes({IAC, DO, TTYPE, IAC, SB, TTYPE, 1, IAC, SE}));
    EXPECT_TRUE(server.wait_for(bytes({IAC, WILL, TTYPE, IAC, SB, TTYPE, 0, 'A', 'N', 'S', 'I', IAC, SE}), wait_ms));
    server.send(ansi_screen);
    EXPECT_TRUE(server.wait_for("\x1b[5;17R", wait_ms)) << "the position report goes to the line";
    ASSERT_TRUE(t.wait_for_text("at 5;10", wait_ms)) << t.capture();
    EXPECT_EQ(t.row(1), "RED plain");
    EXPECT_EQ(t.row(5), "         at 5;10");
    EXPECT_EQ(fixture::lead_of(t.row(25)), fixture::status_lead) << "row 25 stays the status line";
    // Bright red on black is drawn as tmux's bold red (or bright red), and
    // the reset takes the rest back to the normal colours.
    const std::string styled = t.capture_styled();
    const size_t red = styled.find("RED");
    ASSERT_NE(red, std::string::npos) << styled;
    const std::string before = styled.substr(0, red);
    EXPECT_TRUE(before.find("31") != std::string::npos || before.find("91") != std::string::npos) << styled;
    const size_t plain = styled.find(" plain");
    ASSERT_NE(plain, std::string::npos);
    EXPECT_NE(styled.substr(red, plain - red).find("\x1b["), std::string::npos) << "the colours change after RED";
    t.send_key("M-x");
    t.send_text("y");
    EXPECT_TRUE(t.wait_for_exit(wait_ms)) << t.capture();
}

// --ice in a terminal of 256 colours: the blink bit of SGR 5 shows as a
// bright background; ESC [ ? 33 l turns blinking back on, for every cell.
TEST(E2eAnsi, SlowIceColoursShowBrightBackgroundsUntilBlinkingIsBack) {
    sim::ScratchDir dir("gannet-ice");
    // It waits for the modem string, so the program runs when the first line comes.
    std::ofstream(dir.path() / "host.sh") << "head -c 5 >/dev/null\n"
                                             "printf '\\033[5;44mICE\\033[0m plain\\r\\n'\n"
                                             "sleep 1\n"
                                             "printf '\\033[?33lagain\\r\\n'\n"
                                             "sleep 60\n";
    sim::TmuxSession::Options options;
    options.term = "screen-256color";
    sim::TmuxSession t(std::string(GANNET_BINARY) + " --ansi --ice --com3 'exec:sh host.sh'", dir.path(),
                       options);
    ASSERT_TRUE(t.ok()) << t.error();
    ASSERT_TRUE(t.wait_for_text("ICE plain", wait_ms)) << t.capture();
    // The styles in force where a text starts: the SGR codes since the last reset before it.
    auto style_before = [](const std::string& styled, const std::string& text) {
        const size_t at = styled.find(text);
        if (at == std::string::npos) return std::string("(no ") + text + ")";
        const size_t reset = styled.rfind("\x1b[0m", at);
        const size_t line = styled.rfind('\n', at);
        const size_t from = reset == std::string::npos || (line != std::string::npos && line > reset) ? line : reset;
        return styled.substr(from == std::string::npos ? 0 : from, at - (from == std::string::npos ? 0 : from));
    };
    const std::string ice = style_before(t.capture_styled(), "ICE");
    EXPECT_TRUE(ice.find("[104m") != std::string::npos || ice.find("48;5;12m") != std::string::npos) << ice;
    EXPECT_EQ(ice.find("[5m"), std::string::npos) << "no blinking: " << ice;
    ASSERT_TRUE(t.wait_for_text("again", wait_ms)) << t.capture();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const std::string blink = style_before(t.capture_styled(), "ICE");
    EXPECT_NE(blink.find("[5m"), std::string::npos) << "blinking: " << blink;
    EXPECT_TRUE(blink.find("[44m") != std::string::npos || blink.find("48;5;4m") != std::string::npos) << blink;
    EXPECT_EQ(blink.find("[104m"), std::string::npos) << blink;
    t.send_key("M-x");
    t.send_text("y");
    EXPECT_TRUE(t.wait_for_exit(wait_ms)) << t.capture();
}

TEST(E2eAnsi, SlowWithoutItTheTypeIsRefusedAndSequencesShowRaw) {
    sim::ScratchDir dir("gannet-ansi");
    TelnetServer server;
    ASSERT_GE(server.listener, 0);
    sim::TmuxSession t(std::string(GANNET_BINARY) + " --com3 telnet:127.0.0.1:" + std::to_string(server.port),
                       dir.path());
    ASSERT_TRUE(t.ok()) << t.error();
    ASSERT_TRUE(server.accept_call(wait_ms));
    ASSERT_TRUE(server.wait_for("AT&C1", wait_ms));
    server.send(bytes({IAC, DO, TTYPE}));
    EXPECT_TRUE(server.wait_for(bytes({IAC, WONT, TTYPE}), wait_ms));
    server.send(ansi_screen);
    // ESC is the CP437 arrow.
    ASSERT_TRUE(t.wait_for_text("\u2190[2J\u2190[1;31mRED\u2190[0m plain\u2190[5;10Hat 5;10\u2190[6n", wait_ms))
        << t.capture();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_EQ(server.got.find("\x1b["), std::string::npos) << "no position report";
    t.send_key("M-x");
    t.send_text("y");
    EXPECT_TRUE(t.wait_for_exit(wait_ms)) << t.capture();
}

// The file keeps what the terminal showed before and after a reception,
// byte for byte, and none of the blocks; it is written while the program
// runs, not only at its end. Real time: the Ravelin phase (36 s) comes
// before sx is asked for CRC.
TEST(E2eCapture, SlowKeepsTheSessionRawButNotTheReceivedFile) {
    sim::ScratchDir dir("gannet-capture");
    std::string source;
    for (int i = 0; i < 5 * 128; i++) source += char(i * 7 + 3);
    {
        std::ofstream(dir.path() / "SRC.BIN", std::ios::binary) << source;
        // 8/N/1, COM3, 9600 and an init string without the "C" of "AT&C1":
        // sx would take that "C" as a start request.
        std::string settings = {8, 0, 1, 3, char(9600 & 0xFF), char(9600 >> 8), 3, 'A', 'T', 'Z'};
        settings.resize(67, '\0');
        std::ofstream(dir.path() / "GANNET.MST", std::ios::binary) << settings;
        std::ofstream(dir.path() / "host.sh") << "printf 'before \\033[31mred\\033[0m\\001\\r\\n'\n"
                                                 "sx -q SRC.BIN 2>/dev/null\n"
                                                 "sleep 2\n"
                                                 "printf 'after\\r\\n'\n"
                                                 "sleep 60\n";
        std::ofstream(dir.path() / "session.log") << "kept\n";  // appended to, not replaced
    }
    sim::TmuxSession t(std::string(GANNET_BINARY) + " --capture session.log --com3 'exec:sh host.sh'", dir.path());
    ASSERT_TRUE(t.ok()) << t.error();
    const std::string before = "before \x1b[31mred\x1b[0m\x01\r\n";
    ASSERT_TRUE(t.wait_for_text("before", wait_ms)) << t.capture();
    const auto until = Clock::now() + std::chrono::seconds(5);
    while (sim::read_file(dir.path() / "session.log") != "kept\n" + before && Clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(sim::read_file(dir.path() / "session.log"), "kept\n" + before) << "written while running";

    t.send_key("PageDown");
    ASSERT_TRUE(t.wait_for_text("Enter filename or <cr> abort:", wait_ms)) << t.capture();
    t.send_text("recv.bin");
    t.send_key("Enter");
    ASSERT_TRUE(t.wait_for_text("after", 120'000)) << t.capture();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    std::string got = sim::read_file(dir.path() / "RECV.BIN");
    EXPECT_TRUE(got == source) << "received " << got.size() << " bytes";
    EXPECT_EQ(sim::read_file(dir.path() / "session.log"), "kept\n" + before + "after\r\n")
        << "the blocks of the file are not in the capture";
    t.send_key("M-x");
    t.send_text("y");
    EXPECT_TRUE(t.wait_for_exit(wait_ms)) << t.capture();
}

// A burst with pacing off, larger than the program's ring, comes through
// whole: `cat` of a file of 4 786 bytes ends on the screen (its last lines)
// and in the capture (all of it, in order).
TEST(E2eCapture, SlowABurstWithPacingOffArrivesWhole) {
    sim::ScratchDir dir("gannet-capture");
    std::string text;
    for (int n = 1; text.size() < 4786; n++) text += "line " + std::to_string(n) + " of a burst, pacing off\r\n";
    text.resize(4786 - 2);
    text += "\r\n";
    std::ofstream(dir.path() / "BURST.TXT", std::ios::binary) << text;
    sim::TmuxSession t(std::string(GANNET_BINARY) + " --capture burst.log --com3 'exec:cat BURST.TXT,pace=off'",
                       dir.path());
    ASSERT_TRUE(t.ok()) << t.error();
    const auto until = Clock::now() + std::chrono::seconds(10);
    while (sim::read_file(dir.path() / "burst.log").size() < text.size() && Clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(sim::read_file(dir.path() / "burst.log"), text);
    // The last 23 lines on rows 1 to 23; the cursor on row 24 after them.
    std::vector<std::string> lines;
    for (size_t at = 0, end; at < text.size(); at = end + 2) {
        end = text.find("\r\n", at);
        lines.push_back(text.substr(at, end - at));
    }
    ASSERT_TRUE(t.wait_for_text(lines.back(), wait_ms)) << t.capture();
    for (int row = 1; row <= 23; row++) EXPECT_EQ(t.row(row), lines[lines.size() - 24 + size_t(row)]) << row;
    EXPECT_EQ(t.row(24), "");
    t.send_key("M-x");
    t.send_text("y");
    EXPECT_TRUE(t.wait_for_exit(wait_ms)) << t.capture();
}

// A capture that cannot be written (a full disk) is a notice over row 25;
// the session goes on, and the shell is told at the end what was lost.
TEST(E2eCapture, SlowAFailedWriteIsANoticeNotAStop) {
    sim::ScratchDir dir("gannet-capture");
    sim::TmuxSession t("'" GANNET_BINARY "' --capture /dev/full --com3 loopback; echo \"gannet-ended $?\"",
                       dir.path());
    ASSERT_TRUE(t.ok()) << t.error();
    ASSERT_TRUE(t.wait_for_text("Capture: /dev/full: No space left on device", wait_ms)) << t.capture();
    t.send_text("still here");
    ASSERT_TRUE(t.wait_for_text("still here", wait_ms)) << t.capture();
    ASSERT_TRUE(t.wait_for_text(fixture::status_lead, wait_ms)) << "the notice goes, the status line stays";
    t.send_key("M-x");
    t.send_text("y");
    ASSERT_TRUE(t.wait_for_exit(wait_ms)) << t.capture();
    const std::string screen = t.capture();
    EXPECT_NE(screen.find("gannet: --capture /dev/full: "), std::string::npos) << screen;
    EXPECT_NE(screen.find("bytes not kept (No space left on device)"), std::string::npos) << screen;
    EXPECT_NE(screen.find("gannet-ended 0"), std::string::npos) << screen;
}

}  // namespace

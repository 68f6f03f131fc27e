// The real program in a real terminal (tmux) with its built-in Hayes modem:
// dialling a host by telnet, hanging up, and two programs calling each
// other and moving a file by Ravelin through their modems.
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>

#include "loopback_sockets.h"
#include "e2e_modem_fixture.h"
#include "program_fixture.h"
#include "sim/scratch_dir.h"
#include "sim/tmux_session.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int wait_ms = 15000;

// Waits (real time) until the condition holds.
bool wait_until(const std::function<bool()>& condition, int timeout_ms) {
    const auto end = Clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        if (condition()) return true;
        if (Clock::now() >= end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

bool status_shows(const sim::TmuxSession& t, const std::string& mode, int timeout_ms) {
    return wait_until([&] { return t.row(25).find("Mode:" + mode) != std::string::npos; }, timeout_ms);
}

// A one-caller BBS: sends its banner to whoever connects and then reads
// and drops everything (the caller's telnet option offers included, which
// it leaves unanswered, as a host that knows no telnet would) until the
// caller hangs up.
class BannerServer {
public:
    explicit BannerServer(std::string banner) : banner_(std::move(banner)) {
        listener_ = loopback::listen_on(&port_);
        if (listener_ >= 0) thread_ = std::thread([this] { run(); });
    }
    ~BannerServer() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        if (listener_ >= 0) ::close(listener_);
    }
    bool ok() const { return listener_ >= 0; }
    int port() const { return port_; }
    bool caller_hung_up() const { return hung_up_; }

private:
    void run() {
        int caller = -1;
        while (!stop_ && caller < 0) {
            pollfd p{listener_, POLLIN, 0};
            if (::poll(&p, 1, 100) == 1) caller = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        }
        if (caller < 0) return;
        (void)!::write(caller, banner_.data(), banner_.size());
        char buf[256];
        while (!stop_) {
            pollfd p{caller, POLLIN, 0};
            if (::poll(&p, 1, 100) != 1) continue;
            if (::read(caller, buf, sizeof buf) <= 0) {
                hung_up_ = true;
                break;
            }
        }
        ::close(caller);
    }

    std::string banner_;
    int listener_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<bool> hung_up_{false};
    std::thread thread_;
};

std::string command(const std::string& args) { return "ulimit -c 0; exec '" GANNET_BINARY "' " + args; }

bool started(const sim::TmuxSession& t) { return e2e::started(t, wait_ms); }
void exit_program(sim::TmuxSession& t) { e2e::exit_program(t, wait_ms); }

TEST(E2eModem, SlowDefaultWiringDialsAndHangsUp) {
    sim::ScratchDir dir("gannet-e2e-modem");
    ASSERT_FALSE(dir.path().empty());
    BannerServer bbs("Welcome to the test BBS\r\n");
    ASSERT_TRUE(bbs.ok());

    sim::TmuxSession t(command(""), dir.path());
    ASSERT_TRUE(started(t)) << t.error() << t.capture();
    EXPECT_TRUE(fs::exists(dir.path() / "GANNET.MST"));
    EXPECT_TRUE(status_shows(t, "Off-Line", wait_ms)) << t.capture();

    t.send_text("ATDT 127.0.0.1:" + std::to_string(bbs.port()));
    t.send_key("Enter");
    ASSERT_TRUE(t.wait_for_text("CONNECT 9600", wait_ms)) << t.capture();
    ASSERT_TRUE(t.wait_for_text("Welcome to the test BBS", wait_ms)) << t.capture();
    EXPECT_TRUE(status_shows(t, "On-Line", wait_ms)) << t.capture();

    t.send_key("M-h");
    ASSERT_TRUE(t.wait_for_text("Disconnecting", wait_ms)) << t.capture();
    ASSERT_TRUE(t.wait_for_text("NO CARRIER", wait_ms)) << t.capture();
    EXPECT_TRUE(status_shows(t, "Off-Line", wait_ms)) << t.capture();
    EXPECT_EQ(t.capture().find("Oops! Hangup Failed!"), std::string::npos) << t.capture();
    EXPECT_TRUE(wait_until([&] { return bbs.caller_hung_up(); }, wait_ms)) << "the call is still up";
    exit_program(t);
}

// A telephone number with no phone book calls nowhere: NO CARRIER at once.
TEST(E2eModem, SlowAPhoneNumberWithoutAPhoneBookCallsNowhere) {
    sim::ScratchDir dir("gannet-e2e-number");
    ASSERT_FALSE(dir.path().empty());
    sim::TmuxSession t(command(""), dir.path());
    ASSERT_TRUE(started(t)) << t.error() << t.capture();
    t.send_text("ATDT 555-1234");
    t.send_key("Enter");
    ASSERT_TRUE(t.wait_for_text("NO CARRIER", wait_ms)) << t.capture();
    EXPECT_EQ(t.capture().find("CONNECT"), std::string::npos) << t.capture();
    EXPECT_TRUE(status_shows(t, "Off-Line", wait_ms)) << t.capture();
    exit_program(t);
}

// Every byte value, then mostly the bytes Ravelin escapes (DLE, XON, XOFF,
// SYN) with the telnet IAC and noise between; not a whole number of blocks.
std::string transfer_source(size_t bytes) {
    std::string s;
    for (int i = 0; i < 256; i++) s += char(i);
    const char special[] = {0x10, 0x11, 0x13, 0x16, char(0xFF)};
    uint32_t x = 12345;
    for (size_t i = 0; s.size() < bytes; i++) {
        s += special[i % 5];
        x = x * 1103515245u + 12345;
        if (i % 2 == 0) s += char((x >> 16) & 0xFF);
    }
    s.resize(bytes);
    return s;
}

TEST(E2eModem, SlowTwoGannetsMoveAFileByRavelinThroughTheModem) {
    sim::ScratchDir a_dir("gannet-e2e-modem-a"), b_dir("gannet-e2e-modem-b");
    ASSERT_FALSE(a_dir.path().empty());
    ASSERT_FALSE(b_dir.path().empty());
    const std::string source = transfer_source(4096 + 37);
    std::ofstream(b_dir.path() / "SRC.BIN", std::ios::binary) << source;

    int port = 0;
    int probe = loopback::listen_on(&port);
    ASSERT_GE(probe, 0);
    ::close(probe);  // A listens there next

    sim::TmuxSession a(command("--com3 modem,listen=" + std::to_string(port)), a_dir.path());
    ASSERT_TRUE(started(a)) << a.error() << a.capture();
    sim::TmuxSession b(command(""), b_dir.path());
    ASSERT_TRUE(started(b)) << b.error() << b.capture();

    b.send_text("ATDT 127.0.0.1:" + std::to_string(port));
    b.send_key("Enter");
    ASSERT_TRUE(a.wait_for_text("RING", wait_ms)) << a.capture();
    a.send_text("ATA");
    a.send_key("Enter");
    ASSERT_TRUE(a.wait_for_text("CONNECT 9600", wait_ms)) << a.capture();
    ASSERT_TRUE(b.wait_for_text("CONNECT 9600", wait_ms)) << b.capture();
    EXPECT_TRUE(status_shows(a, "On-Line", wait_ms)) << a.capture();
    EXPECT_TRUE(status_shows(b, "On-Line", wait_ms)) << b.capture();

    a.send_key("PageDown");
    ASSERT_TRUE(a.wait_for_text("Enter filename or <cr> abort:", wait_ms)) << a.capture();
    a.send_text("got.bin");
    auto began = Clock::now();
    a.send_key("Enter");
    ASSERT_TRUE(a.wait_for_text("Trying Ravelin.", wait_ms)) << a.capture();

    b.send_key("PageUp");
    ASSERT_TRUE(b.wait_for_text("Enter filename <cr> to abort:", wait_ms)) << b.capture();
    b.send_text("src.bin");
    b.send_key("Enter");
    ASSERT_TRUE(b.wait_for_text("Press ^X to abort transfer.", wait_ms)) << b.capture();
    // The receiver asks again every 12 seconds until the sender listens.
    ASSERT_TRUE(b.wait_for_text("Ravelin Send.", 30'000)) << b.capture();
    EXPECT_TRUE(a.wait_for_text("Mode - Ravelin.", wait_ms)) << a.capture();

    // About 5 s of line time at 9600 bit/s.
    ASSERT_TRUE(b.wait_for_text_gone("Press ^X to abort transfer.", 60'000)) << b.capture();
    EXPECT_TRUE(a.wait_for_text_gone("Press ^X to quit", wait_ms)) << a.capture();
    const double took = std::chrono::duration<double>(Clock::now() - began).count();

    std::string expected = source;
    while (expected.size() % 128 != 0) expected.push_back('\x1A');
    const fs::path got = a_dir.path() / "GOT.BIN";
    EXPECT_TRUE(wait_until([&] { return sim::read_file(got).size() >= expected.size(); }, 5'000));
    const std::string received = sim::read_file(got);
    EXPECT_EQ(received.size(), expected.size());
    EXPECT_TRUE(received == expected) << "contents differ";
    EXPECT_EQ(b.capture().find("Send Canceled"), std::string::npos) << b.capture();
    std::cout << "[ " << source.size() << " bytes by Ravelin through the modems in " << took
              << " s, counted from the receiver's Enter ]\n";

    exit_program(a);
    exit_program(b);
}

}  // namespace

// The real program in tmux with its dialling directory in the user's data
// directory: an entry dialled through the built-in modem to a telnet server
// on 127.0.0.1, a dead one redialled until a key stops it, and a directory
// file that is a link refused without harm.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "loopback_sockets.h"
#include "e2e_modem_fixture.h"
#include "program_fixture.h"
#include "sim/scratch_dir.h"
#include "sim/tmux_session.h"

namespace {

namespace fs = std::filesystem;

constexpr int wait_ms = 15000;

// Answers one caller with a banner, then reads until it hangs up.
class OneCallServer {
public:
    OneCallServer() {
        listener_ = loopback::listen_on(&port_);
        if (listener_ >= 0) thread_ = std::thread([this] { run(); });
    }
    ~OneCallServer() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        if (listener_ >= 0) ::close(listener_);
    }
    int port() const { return port_; }
    bool ok() const { return listener_ >= 0; }

private:
    void run() {
        int caller = -1;
        while (!stop_ && caller < 0) {
            pollfd p{listener_, POLLIN, 0};
            if (::poll(&p, 1, 100) == 1) caller = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        }
        if (caller < 0) return;
        const std::string banner = "Welcome to the directory's BBS\r\n";
        (void)!::write(caller, banner.data(), banner.size());
        char buf[256];
        while (!stop_) {
            pollfd p{caller, POLLIN, 0};
            if (::poll(&p, 1, 100) == 1 && ::read(caller, buf, sizeof buf) <= 0) break;
        }
        ::close(caller);
    }
    int listener_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// A port on 127.0.0.1 where nobody listens.
int dead_port() {
    int port = 0;
    int fd = loopback::listen_on(&port);
    if (fd >= 0) ::close(fd);
    return port;
}

std::string today() {
    std::time_t now = std::time(nullptr);
    std::tm local{};
    ::localtime_r(&now, &local);
    char text[16];
    std::strftime(text, sizeof text, "%Y-%m-%d", &local);
    return text;
}

sim::TmuxSession::Options with_data_home(const fs::path& data) {
    sim::TmuxSession::Options o;
    o.env.push_back("XDG_DATA_HOME=" + data.string());
    return o;
}

std::string command() { return "ulimit -c 0; exec '" GANNET_BINARY "'"; }

bool started(const sim::TmuxSession& t) { return e2e::started(t, wait_ms); }
void exit_program(sim::TmuxSession& t) { e2e::exit_program(t, wait_ms); }

TEST(E2eDirectory, SlowDialsAnEntryAndRedialsADeadOneUntilStopped) {
    sim::ScratchDir dir("gannet-e2e-directory");
    OneCallServer bbs;
    ASSERT_TRUE(bbs.ok());
    const fs::path data = dir.path() / "data";
    const fs::path file = data / "gannet" / "GANNET.DIR";
    fs::create_directories(file.parent_path());
    const std::string bbs_line = "Test BBS|127.0.0.1:" + std::to_string(bbs.port()) + "|modem|||||";
    const std::string dead_line = "Dead BBS|127.0.0.1:" + std::to_string(dead_port()) + "|modem|||||";
    std::ofstream(file) << bbs_line << "\n" << dead_line << "\n";

    sim::TmuxSession t(command(), dir.path(), with_data_home(data));
    ASSERT_TRUE(started(t)) << t.error() << t.capture();

    t.send_key("M-d");
    ASSERT_TRUE(t.wait_for_text("Dialling Directory", wait_ms)) << t.capture();
    ASSERT_TRUE(t.wait_for_text("Dead BBS", wait_ms)) << t.capture();
    t.send_key("Enter");
    ASSERT_TRUE(t.wait_for_text("CONNECT 9600", wait_ms)) << t.capture();
    ASSERT_TRUE(t.wait_for_text("Welcome to the directory's BBS", wait_ms)) << t.capture();
    ASSERT_TRUE(t.wait_for_text("Mode:On-Line", wait_ms)) << t.capture();
    const std::string saved = sim::read_file(file);
    EXPECT_NE(saved.find("Test BBS|127.0.0.1:" + std::to_string(bbs.port()) + "|modem||||" + today() + "|"),
              std::string::npos)
        << saved;
    EXPECT_NE(saved.find(dead_line), std::string::npos) << saved;
    EXPECT_FALSE(fs::exists(dir.path() / "GANNET.DIR")) << "the directory is not in the current directory";

    t.send_key("M-h");
    ASSERT_TRUE(t.wait_for_text("Mode:Off-Line", wait_ms)) << t.capture();
    t.send_key("M-c");
    t.send_key("M-d");
    ASSERT_TRUE(t.wait_for_text("Dialling Directory", wait_ms)) << t.capture();
    t.send_key("Down");
    t.send_key("Enter");
    ASSERT_TRUE(t.wait_for_text("Dialling Dead BBS", wait_ms)) << t.capture();
    ASSERT_TRUE(t.wait_for_text("Dead BBS: no answer, call 2 in 5 s", wait_ms)) << t.capture();
    ASSERT_TRUE(t.wait_for_text("Dead BBS: no answer, call 3 in 5 s", wait_ms)) << t.capture();
    t.send_text(" ");
    ASSERT_TRUE(t.wait_for_text("Redial stopped after call 2", wait_ms)) << t.capture();
    ASSERT_TRUE(t.wait_for_text("Mode:Off-Line", wait_ms)) << t.capture();
    EXPECT_EQ(sim::read_file(file).find(dead_line.substr(0, dead_line.size() - 1) + today()), std::string::npos);
    exit_program(t);
}

TEST(E2eDirectory, SlowALinkIsRefusedAndLeftAlone) {
    sim::ScratchDir dir("gannet-e2e-directory-link");
    const fs::path data = dir.path() / "data";
    fs::create_directories(data / "gannet");
    const fs::path target = dir.path() / "mine.txt";
    std::ofstream(target) << "Mine|1|modem|||||\n";
    fs::create_symlink(target, data / "gannet" / "GANNET.DIR");

    sim::TmuxSession t(command(), dir.path(), with_data_home(data));
    ASSERT_TRUE(started(t)) << t.error() << t.capture();
    t.send_key("M-d");
    ASSERT_TRUE(t.wait_for_text("GANNET.DIR: cannot be opened (access denied)", wait_ms)) << t.capture();
    t.send_text("a");
    ASSERT_TRUE(t.wait_for_text_gone("Dialling Directory", wait_ms)) << t.capture();
    EXPECT_TRUE(fs::is_symlink(data / "gannet" / "GANNET.DIR"));
    EXPECT_EQ(sim::read_file(target), "Mine|1|modem|||||\n");
    exit_program(t);
}

}  // namespace

// gannet --modem-on: the real binary runs only its modem for another
// program. A terminal program (picocom, or the test on the pty itself)
// dials a telnet host of the test's and moves files with lrzsz over the
// call; a phone number calls its entry or nowhere; an emulator's null modem
// over TCP drives it; a hundred calls leave nothing behind; INT, TERM and
// HUP end it with everything closed; a bad command line is refused.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "loopback_sockets.h"
#include "sim/scratch_dir.h"
#include "sim/tmux_session.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int wait_ms = 10000;

bool wait_until(const std::function<bool()>& condition, int timeout_ms) {
    const auto end = Clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        if (condition()) return true;
        if (Clock::now() >= end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

void sleep_ms(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

int free_port() {
    int port = 0;
    ::close(loopback::listen_on(&port));
    return port;
}

// A program started with its standard output and error into a file, in a
// directory of its own; the exit status as a shell gives it (128+n after
// signal n).
class Process {
public:
    Process(const std::vector<std::string>& args, const fs::path& dir, const fs::path& output, int in_out_fd = -1) {
        std::vector<char*> argv;
        for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());
        if (in_out_fd >= 0) {
            posix_spawn_file_actions_adddup2(&actions, in_out_fd, 0);
            posix_spawn_file_actions_adddup2(&actions, in_out_fd, 1);
        } else {
            posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        }
        posix_spawn_file_actions_addopen(&actions, 2, output.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        if (in_out_fd < 0) posix_spawn_file_actions_adddup2(&actions, 2, 1);
        if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
    }
    ~Process() {
        if (pid_ > 0 && status_ < 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    pid_t pid() const { return pid_; }
    bool ended() {
        if (status_ >= 0) return true;
        int st = 0;
        if (pid_ <= 0 || ::waitpid(pid_, &st, WNOHANG) != pid_) return false;
        status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        return true;
    }
    // -1 while it runs past the time.
    int wait(int timeout_ms) {
        wait_until([&] { return ended(); }, timeout_ms);
        return status_;
    }

private:
    pid_t pid_ = -1;
    int status_ = -1;
};

const std::string gannet = GANNET_BINARY;

// gannet --modem-on ... with its log (standard error) in a file.
class Service {
public:
    Service(const std::vector<std::string>& args, const fs::path& dir)
        : log_path_(dir / "modem.log"), process_(with_binary(args), dir, log_path_) {}

    std::string log() const { return sim::read_file(log_path_); }
    bool log_has(const std::string& text, int timeout_ms = wait_ms) const { return log_has(text, 1, timeout_ms); }
    // Waits until the log says it `times` times.
    bool log_has(const std::string& text, int times, int timeout_ms) const {
        return wait_until([&] {
            std::string l = log();
            int n = 0;
            for (size_t at = l.find(text); at != std::string::npos; at = l.find(text, at + 1)) n++;
            return n >= times;
        }, timeout_ms);
    }
    pid_t pid() const { return process_.pid(); }
    Process& process() { return process_; }

    // What the process holds: its open descriptors by kind (the inode
    // numbers of sockets and pipes left out), its threads and children.
    std::multiset<std::string> descriptors() const {
        std::multiset<std::string> kinds;
        std::error_code ec;
        for (const auto& e : fs::directory_iterator("/proc/" + std::to_string(pid()) + "/fd", ec)) {
            std::string target = fs::read_symlink(e.path(), ec).string();
            kinds.insert(target.substr(0, target.find(":[")));
        }
        return kinds;
    }
    size_t threads() const {
        std::error_code ec;
        auto it = fs::directory_iterator("/proc/" + std::to_string(pid()) + "/task", ec);
        return size_t(std::distance(it, fs::directory_iterator{}));
    }
    std::string children() const {
        std::string p = "/proc/" + std::to_string(pid()) + "/task/" + std::to_string(pid()) + "/children";
        return sim::read_file(p);
    }

private:
    static std::vector<std::string> with_binary(std::vector<std::string> args) {
        args.insert(args.begin(), gannet);
        return args;
    }
    fs::path log_path_;
    Process process_;
};

// A telnet host on 127.0.0.1, one caller at a time: it asks for binary
// mode both ways, refuses every other option, and relays the caller's data
// (telnet undone) to a socket the test holds, so lrzsz can run on that end.
class TelnetHost {
public:
    TelnetHost() {
        listener_ = loopback::listen_on(&port_);
        int pair[2] = {-1, -1};
        ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair);
        inner_ = pair[0];
        outer_ = pair[1];
        if (listener_ >= 0 && inner_ >= 0) thread_ = std::thread([this] { run(); });
    }
    ~TelnetHost() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        for (int fd : {listener_, inner_, outer_})
            if (fd >= 0) ::close(fd);
    }
    bool ok() const { return thread_.joinable() && outer_ >= 0; }
    int port() const { return port_; }
    // The test's end of the caller's data.
    int fd() const { return outer_; }
    int calls() const { return calls_; }
    int hang_ups() const { return hang_ups_; }  // calls ended, by either side
    bool in_call() const { return in_call_; }
    void hang_up() { hang_up_ = true; }

private:
    void run() {
        int caller = -1;
        enum { data, iac, option, sb, sb_iac } state = data;
        uint8_t buf[4096];
        while (!stop_) {
            if (caller >= 0 && hang_up_.exchange(false)) end_call(caller);
            pollfd p[3] = {{listener_, POLLIN, 0}, {inner_, short(caller >= 0 ? POLLIN : 0), 0}, {caller, POLLIN, 0}};
            if (::poll(p, caller >= 0 ? 3 : 2, 20) <= 0) continue;
            if (p[0].revents & POLLIN) {
                int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
                if (fd >= 0 && caller >= 0) {
                    ::close(fd);  // busy
                } else if (fd >= 0) {
                    caller = fd;
                    state = data;
                    calls_++;
                    in_call_ = true;
                    const uint8_t ask[] = {255, 253, 0, 255, 251, 0};  // DO BINARY, WILL BINARY
                    send_all(caller, ask, sizeof ask);
                }
            }
            if (caller >= 0 && (p[1].revents & POLLIN)) {
                ssize_t n = ::read(inner_, buf, sizeof buf);
                std::string out;
                for (ssize_t i = 0; i < n; i++) {
                    out += char(buf[i]);
                    if (buf[i] == 255) out += char(255);
                }
                send_all(caller, reinterpret_cast<const uint8_t*>(out.data()), out.size());
            }
            if (caller >= 0 && (p[2].revents & (POLLIN | POLLHUP | POLLERR))) {
                ssize_t n = ::read(caller, buf, sizeof buf);
                if (n <= 0) {
                    end_call(caller);
                    continue;
                }
                std::string in, reply;
                uint8_t command = 0;
                for (ssize_t i = 0; i < n; i++) {
                    uint8_t b = buf[i];
                    switch (state) {
                    case data:
                        if (b == 255) state = iac;
                        else in += char(b);
                        break;
                    case iac:
                        if (b == 255) {
                            in += char(255);
                            state = data;
                        } else if (b >= 251) {
                            command = b;
                            state = option;
                        } else {
                            state = b == 250 ? sb : data;
                        }
                        break;
                    case option:
                        // binary was asked for; everything else is refused
                        if (b != 0 && command == 251) reply += std::string{char(255), char(254), char(b)};
                        if (b != 0 && command == 253) reply += std::string{char(255), char(252), char(b)};
                        state = data;
                        break;
                    case sb: state = b == 255 ? sb_iac : sb; break;
                    case sb_iac: state = b == 240 ? data : sb; break;
                    }
                }
                if (!reply.empty())
                    send_all(caller, reinterpret_cast<const uint8_t*>(reply.data()), reply.size());
                send_all(inner_, reinterpret_cast<const uint8_t*>(in.data()), in.size());
            }
        }
        if (caller >= 0) ::close(caller);
    }
    void end_call(int& caller) {
        ::close(caller);
        caller = -1;
        in_call_ = false;
        hang_ups_++;
    }
    static void send_all(int fd, const uint8_t* p, size_t n) {
        while (n > 0) {
            ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
            if (w < 0 && errno == EINTR) continue;
            if (w < 0 && errno == EAGAIN) {
                pollfd q{fd, POLLOUT, 0};
                ::poll(&q, 1, 100);
                continue;
            }
            if (w <= 0) return;
            p += w;
            n -= size_t(w);
        }
    }

    int listener_ = -1, inner_ = -1, outer_ = -1, port_ = 0;
    std::atomic<bool> stop_{false}, hang_up_{false}, in_call_{false};
    std::atomic<int> calls_{0}, hang_ups_{0};
    std::thread thread_;
};

// The test as the terminal program, on the pty's other end.
class Terminal {
public:
    explicit Terminal(const fs::path& link) : link_(link) { open(); }
    ~Terminal() { close(); }
    bool open() {
        fd_ = ::open(link_.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        seen_.clear();
        return fd_ >= 0;
    }
    void close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }
    bool ok() const { return fd_ >= 0; }
    void type(const std::string& s) { (void)!::write(fd_, s.data(), s.size()); }
    // Waits for text to come after what earlier waits took.
    bool wait_for(const std::string& text, int timeout_ms = wait_ms) {
        return wait_until([&] {
            char buf[1024];
            ssize_t n;
            while ((n = ::read(fd_, buf, sizeof buf)) > 0) seen_.append(buf, size_t(n));
            size_t at = seen_.find(text);
            if (at == std::string::npos) return false;
            seen_.erase(0, at + text.size());
            return true;
        }, timeout_ms);
    }
    const std::string& unread() const { return seen_; }

private:
    fs::path link_;
    int fd_ = -1;
    std::string seen_;
};

// Every byte value, telnet's IAC and ZMODEM's ZDLE and XON/XOFF often, a
// "+++" with no pause around it; not a whole number of blocks.
std::string file_data(size_t size, uint32_t seed) {
    std::string s;
    for (int i = 0; i < 256; i++) s += char(i);
    s += "+++ATH\r";
    uint32_t x = seed;
    while (s.size() < size) {
        x = x * 1103515245u + 12345;
        uint8_t b = uint8_t(x >> 16);
        s += (b % 5 == 0) ? char(0xFF) : (b % 7 == 0) ? char(0x18) : (b % 11 == 0) ? char(0x11) : char(b);
    }
    s.resize(size);
    return s;
}

std::string file_of(const fs::path& p) { return fs::exists(p) ? sim::read_file(p) : std::string(); }

TEST(ModemService, SlowPicocomDialsATelnetHostAndFilesGoBothWaysBySzAndRz) {
    sim::ScratchDir dir("gannet-modem-on");
    const fs::path term_dir = dir.path() / "terminal", host_dir = dir.path() / "host";
    fs::create_directories(term_dir);
    fs::create_directories(host_dir);
    const std::string up = file_data(48 * 1024 + 77, 1), down = file_data(32 * 1024 + 5, 2);
    std::ofstream(term_dir / "up.bin", std::ios::binary) << up;
    std::ofstream(host_dir / "down.bin", std::ios::binary) << down;
    TelnetHost host;
    ASSERT_TRUE(host.ok());
    const fs::path link = dir.path() / "modem";
    Service service({"--modem-on", "pty:" + link.string()}, dir.path());
    ASSERT_TRUE(service.log_has("modem on pty:" + link.string() + " (/dev/pts/")) << service.log();

    sim::TmuxSession t("picocom --baud 9600 --flow n --send-cmd 'sz -q' --receive-cmd 'rz -q -y' " + link.string(),
                       term_dir);
    ASSERT_TRUE(t.ok()) << t.error();
    ASSERT_TRUE(t.wait_for_text("Terminal ready", wait_ms)) << t.capture();
    ASSERT_TRUE(service.log_has("the terminal is on the line (DTR on)")) << service.log();
    t.send_text("ATDT 127.0.0.1:" + std::to_string(host.port()));
    t.send_key("Enter");
    ASSERT_TRUE(t.wait_for_text("CONNECT 9600", wait_ms)) << t.capture();
    EXPECT_EQ(host.calls(), 1);
    EXPECT_TRUE(service.log_has("dialling 127.0.0.1:" + std::to_string(host.port()))) << service.log();
    EXPECT_TRUE(service.log_has("connected to 127.0.0.1:" + std::to_string(host.port()) + ": CONNECT 9600"))
        << service.log();

    // Up: picocom's sz to rz on the host. sz flushes its tty right after
    // its closing "OO" (TCIOFLUSH), which on a pty can throw those two bytes
    // away before the modem has read them; rz then asks for them for 30 s,
    // its file whole. So the file and sz's exit status tell, and rz ends
    // with the block.
    {
        Process rz({"/usr/bin/rz", "-q", "-y"}, host_dir, dir.path() / "rz.log", host.fd());
        t.send_key("C-a");
        t.send_key("C-s");
        ASSERT_TRUE(t.wait_for_text("*** file:", wait_ms)) << t.capture();
        t.send_text((term_dir / "up.bin").string());
        t.send_key("Enter");
        EXPECT_TRUE(t.wait_for_text("*** exit status: 0 ***", 60'000)) << t.capture();
        EXPECT_TRUE(wait_until([&] { return file_of(host_dir / "up.bin") == up; }, wait_ms))
            << "the host's up.bin differs from the terminal's: " << file_of(dir.path() / "rz.log");
    }

    // Down: sz on the host to picocom's rz.
    {
        Process sz({"/usr/bin/sz", "-q", "down.bin"}, host_dir, dir.path() / "sz.log", host.fd());
        t.send_key("C-a");
        t.send_key("C-r");
        ASSERT_TRUE(t.wait_for_text("*** file:", wait_ms)) << t.capture();
        t.send_key("Enter");
        EXPECT_EQ(sz.wait(60'000), 0) << file_of(dir.path() / "sz.log") << t.capture();
    }
    EXPECT_TRUE(wait_until([&] { return file_of(term_dir / "down.bin") == down; }, wait_ms))
        << "the terminal's down.bin differs from the host's";

    // The host hangs up: the terminal and the log hear of it.
    host.hang_up();
    ASSERT_TRUE(t.wait_for_text("NO CARRIER", wait_ms)) << t.capture();
    EXPECT_TRUE(service.log_has("call to 127.0.0.1:" + std::to_string(host.port()) + " ended after"))
        << service.log();
    t.send_key("C-a");
    t.send_key("C-x");
    ASSERT_TRUE(t.wait_for_exit(wait_ms)) << t.capture();
    EXPECT_TRUE(service.log_has("the terminal left the line (DTR off)")) << service.log();
    ::kill(service.pid(), SIGTERM);
    EXPECT_EQ(service.process().wait(wait_ms), 0) << service.log();
}

// A number calls its phone-book entry; one with no entry calls nowhere.
TEST(ModemService, APhoneNumberCallsItsEntryOrNowhere) {
    sim::ScratchDir dir("gannet-modem-on-book");
    TelnetHost host;
    ASSERT_TRUE(host.ok());
    std::ofstream(dir.path() / "book.txt") << "# test numbers\n5551234 127.0.0.1:" << host.port() << "\n";
    const fs::path link = dir.path() / "modem";
    Service service({"--modem-on", "pty:" + link.string(), "--phonebook", (dir.path() / "book.txt").string()},
                    dir.path());
    ASSERT_TRUE(service.log_has("modem on pty:")) << service.log();
    Terminal term(link);
    ASSERT_TRUE(term.ok());
    ASSERT_TRUE(service.log_has("(DTR on)")) << service.log();
    const std::multiset<std::string> idle = service.descriptors();

    struct Case {
        const char* dial;
        const char* result;
        int calls_after;
        const char* logged;
    };
    const std::string entry = "(127.0.0.1:" + std::to_string(host.port()) + ")";
    const Case cases[] = {
        {"555-1234", "CONNECT 9600", 1, "dialling 555-1234 "},
        {"555 9999", "NO CARRIER", 1, "dial 555 9999 (no phone-book entry): NO CARRIER"},
        {"(555) 1234", "CONNECT 9600", 2, "dialling (555) 1234 "},
        {"5551234W99", "NO CARRIER", 2, "dial 5551234W99 (no phone-book entry): NO CARRIER"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.dial);
        term.type(std::string("ATDT ") + c.dial + "\r");
        ASSERT_TRUE(term.wait_for(c.result)) << term.unread();
        EXPECT_EQ(host.calls(), c.calls_after);
        EXPECT_TRUE(service.log_has(c.logged)) << service.log();
        if (std::string(c.result) == "CONNECT 9600") {
            EXPECT_NE(service.log().find(c.logged + entry), std::string::npos) << service.log();
            host.hang_up();
            ASSERT_TRUE(term.wait_for("NO CARRIER")) << term.unread();
        }
        // Nothing was opened for a number that calls nowhere, nothing kept
        // of a call that ended.
        EXPECT_TRUE(wait_until([&] { return service.descriptors() == idle; }, wait_ms));
    }
}

// DOSBox: serial1=nullmodem server:127.0.0.1 port:PORT transparent:1. The
// emulator connects to the modem; its connection is the terminal's DTR.
TEST(ModemService, AnEmulatorsNullModemOverTcpDrivesIt) {
    sim::ScratchDir dir("gannet-modem-on-tcp");
    TelnetHost host;
    ASSERT_TRUE(host.ok());
    const int port = free_port();
    Service service({"--modem-on", "tcp:127.0.0.1:" + std::to_string(port) + ",server=on"}, dir.path());
    ASSERT_TRUE(service.log_has("modem on tcp:127.0.0.1:" + std::to_string(port) + ",server=on")) << service.log();

    auto read_until = [](int fd, const std::string& text) {
        std::string got;
        bool found = wait_until([&] {
            char buf[512];
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 0) == 1) {
                ssize_t n = ::read(fd, buf, sizeof buf);
                if (n > 0) got.append(buf, size_t(n));
            }
            return got.find(text) != std::string::npos;
        }, wait_ms);
        return found ? std::string() : got;
    };
    for (int round = 0; round < 2; round++) {
        SCOPED_TRACE(round);
        int emulator = loopback::connect_to(port);
        ASSERT_GE(emulator, 0);
        ASSERT_TRUE(service.log_has("(DTR on)", round + 1, wait_ms)) << service.log();
        const std::string dial = "ATDT 127.0.0.1:" + std::to_string(host.port()) + "\r";
        ASSERT_EQ(::write(emulator, dial.data(), dial.size()), ssize_t(dial.size()));
        EXPECT_EQ(read_until(emulator, "CONNECT 9600\r\n"), "");
        ASSERT_TRUE(wait_until([&] { return host.in_call(); }, wait_ms));
        const std::string banner = "Welcome\xff\r\n";
        ASSERT_EQ(::write(host.fd(), banner.data(), banner.size()), ssize_t(banner.size()));
        EXPECT_EQ(read_until(emulator, banner), "");
        // The emulator goes: the modem hangs up its call (&D2).
        ::close(emulator);
        EXPECT_TRUE(wait_until([&] { return host.hang_ups() == round + 1; }, wait_ms)) << service.log();
    }
    EXPECT_TRUE(service.log_has("the terminal left the line (DTR off)")) << service.log();
}

// Many calls, ended every way there is, and calls that go nowhere: the
// service holds no more descriptors, threads or children than when idle.
TEST(ModemService, SlowAHundredCallsLeaveNothingBehind) {
    sim::ScratchDir dir("gannet-modem-on-calls");
    TelnetHost host;
    ASSERT_TRUE(host.ok());
    const int listen_port = free_port();
    const fs::path link = dir.path() / "modem";
    Service service({"--modem-on", "pty:" + link.string(), "--listen", std::to_string(listen_port)}, dir.path());
    ASSERT_TRUE(service.log_has("taking calls on 127.0.0.1:" + std::to_string(listen_port))) << service.log();
    Terminal term(link);
    ASSERT_TRUE(term.ok());
    ASSERT_TRUE(service.log_has("(DTR on)")) << service.log();
    const std::string dial = "ATDT 127.0.0.1:" + std::to_string(host.port()) + "\r";
    auto short_guard = [&] {
        term.type("ATS12=5\r");  // a tenth of a second
        return term.wait_for("OK\r\n");
    };
    ASSERT_TRUE(short_guard());
    const std::multiset<std::string> idle = service.descriptors();
    const size_t idle_threads = service.threads();

    enum Ending { host_hangs_up, escape_and_ath, terminal_closes, caller_answered, nowhere };
    for (int call = 0; call < 100; call++) {
        const Ending how = Ending(call % 5);
        SCOPED_TRACE("call " + std::to_string(call) + ", ending " + std::to_string(how));
        const int hang_ups = host.hang_ups();
        switch (how) {
        case host_hangs_up:
            term.type(dial);
            ASSERT_TRUE(term.wait_for("CONNECT 9600")) << term.unread();
            host.hang_up();
            ASSERT_TRUE(term.wait_for("NO CARRIER")) << term.unread();
            break;
        case escape_and_ath:
            term.type(dial);
            ASSERT_TRUE(term.wait_for("CONNECT 9600")) << term.unread();
            sleep_ms(150);
            term.type("+++");
            ASSERT_TRUE(term.wait_for("OK\r\n")) << term.unread();
            term.type("ATH\r");
            ASSERT_TRUE(term.wait_for("NO CARRIER")) << term.unread();
            break;
        case terminal_closes:
            term.type(dial);
            ASSERT_TRUE(term.wait_for("CONNECT 9600")) << term.unread();
            term.close();
            ASSERT_TRUE(wait_until([&] { return host.hang_ups() == hang_ups + 1; }, wait_ms)) << service.log();
            ASSERT_TRUE(term.open());
            break;
        case caller_answered: {
            int caller = loopback::connect_to(listen_port);
            ASSERT_GE(caller, 0);
            ASSERT_TRUE(term.wait_for("RING")) << term.unread();
            term.type("ATA\r");
            ASSERT_TRUE(term.wait_for("CONNECT 9600")) << term.unread();
            ::close(caller);
            ASSERT_TRUE(term.wait_for("NO CARRIER")) << term.unread();
            break;
        }
        case nowhere:
            term.type("ATDT 5550100\r");
            ASSERT_TRUE(term.wait_for("NO CARRIER")) << term.unread();
            break;
        }
    }
    EXPECT_EQ(host.calls(), 60);
    EXPECT_TRUE(wait_until([&] { return host.hang_ups() == 60; }, wait_ms));
    EXPECT_TRUE(wait_until([&] { return service.descriptors() == idle; }, wait_ms))
        << "held when idle: " << idle.size() << ", after the calls: " << service.descriptors().size();
    EXPECT_EQ(service.threads(), idle_threads);
    EXPECT_EQ(service.children(), "");
    EXPECT_TRUE(service.log_has("answered a caller: CONNECT 9600")) << service.log();
    EXPECT_TRUE(service.log_has("incoming call ended after ")) << service.log();
}

// INT, TERM and HUP end the service in order: the call is hung up, the
// listen port and the pty are gone, the log says why.
TEST(ModemService, SignalsEndItClosingEverything) {
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
        SCOPED_TRACE(sigabbrev_np(sig));
        sim::ScratchDir dir("gannet-modem-on-signal");
        TelnetHost host;
        ASSERT_TRUE(host.ok());
        const int listen_port = free_port();
        const fs::path link = dir.path() / "modem";
        Service service({"--modem-on", "pty:" + link.string(), "--listen", std::to_string(listen_port)},
                        dir.path());
        ASSERT_TRUE(service.log_has("modem on pty:")) << service.log();
        Terminal term(link);
        ASSERT_TRUE(term.ok());
        term.type("ATDT 127.0.0.1:" + std::to_string(host.port()) + "\r");
        ASSERT_TRUE(term.wait_for("CONNECT 9600")) << term.unread();

        ::kill(service.pid(), sig);
        EXPECT_EQ(service.process().wait(wait_ms), 0) << service.log();
        EXPECT_NE(service.log().find(std::string("stopped by SIG") + sigabbrev_np(sig)), std::string::npos)
            << service.log();
        EXPECT_TRUE(wait_until([&] { return host.hang_ups() == 1; }, wait_ms)) << "the call is still up";
        EXPECT_FALSE(fs::is_symlink(link)) << "the pty's link is left";
        int late = loopback::connect_to(listen_port);
        EXPECT_LT(late, 0) << "the listen port still takes calls";
        if (late >= 0) ::close(late);
    }
}

TEST(ModemService, ABadCommandLineIsRefusedInOneLine) {
    sim::ScratchDir dir("gannet-modem-on-bad");
    std::ofstream(dir.path() / "plain") << "not a link\n";
    struct Case {
        std::vector<std::string> args;
        int code;
        const char* says;
    };
    const Case cases[] = {
        {{"--modem-on"}, 1, "gannet: --modem-on needs a wiring"},
        {{"--modem-on", "modem"}, 1, "not \"modem\""},
        {{"--modem-on", "loopback"}, 1, "not \"loopback\""},
        {{"--modem-on", "tcp:127.0.0.1:5000"}, 1, "add ,server=on"},
        {{"--modem-on", "pty:plain"}, 1, "gannet: --modem-on: wiring \"pty:plain\": plain exists and is not a"},
        {{"--modem-on", "pty:x", "--com1", "loopback"}, 1, "\"--com1\" does not go with --modem-on"},
        {{"--modem-on", "pty:x", "--listen", "70000"}, 1, "--listen needs a PORT"},
        {{"--modem-on", "pty:x", "--rate", "fast"}, 1, "--rate needs a rate in bit/s"},
        {{"--modem-on", "pty:x", "--phonebook", "missing.txt"}, 1, "cannot read the phone book"},
        {{"--modem-on", "--help"}, 0, "Usage: gannet --modem-on WIRING"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.back());
        fs::remove(dir.path() / "modem.log");
        Service service(c.args, dir.path());
        EXPECT_EQ(service.process().wait(wait_ms), c.code) << service.log();
        const std::string log = service.log();
        EXPECT_NE(log.find(c.says), std::string::npos) << log;
        if (c.code != 0) {
            EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
        }
        EXPECT_FALSE(fs::is_symlink(dir.path() / "x"));
        EXPECT_TRUE(fs::is_regular_file(dir.path() / "plain"));
    }
}

}  // namespace

// The host's line backends, driven directly as the real-time board drives
// them: wirings, loopback, pty, exec, tty (over a pty pair standing in
// for a serial device) and tcp.
#include <fcntl.h>
#include <sys/socket.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "host/host_notice.h"
#include "host_line_helpers.h"
#include "loopback_sockets.h"

using namespace host_test;
using machine::line_cts;
using machine::line_dcd;
using machine::line_dsr;

namespace {

std::string temp_path(const std::string& name) {
    return (std::filesystem::temp_directory_path() / ("gannet-lines-" + std::to_string(getpid()) + "-" + name))
        .string();
}

// Running and not a zombie waiting for a parent that does not reap.
bool alive(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    if (!std::getline(stat, text)) return false;
    size_t paren = text.rfind(')');
    return paren != std::string::npos && paren + 2 < text.size() && text[paren + 2] != 'Z';
}

struct WiringCase {
    const char* wiring;
    bool good;
    const char* message_part;  // in the error for a bad wiring
};

TEST(Wiring, ParsesGoodAndRefusesBadSpecs) {
    const WiringCase cases[] = {
        {"loopback", true, ""},
        {"loopback,pace=off", true, ""},
        {"loopback,pace=on", true, ""},
        {"none", true, ""},
        {"exec:true", true, ""},
        {"", false, "no kind"},
        {"bogus", false, "unknown kind \"bogus\""},
        {"bogus:thing", false, "unknown kind"},
        {"loopback:x", false, "takes no address"},
        {"pty:", false, "needs pty:ADDRESS"},
        {"exec", false, "needs exec:ADDRESS"},
        {"loopback,pace=maybe", false, "bad value \"maybe\""},
        {"loopback,pace", false, "not key=value"},
        {"loopback,", false, "not key=value"},
        {"loopback,server=on", false, "no option \"server\""},
        {"none,cts=on", false, "no option \"cts\""},
        {"tty:/dev/gannet-no-such-device", false, "gannet-no-such-device"},
        {"/dev/gannet-no-such-device", false, "gannet-no-such-device"},
        {"tcp:nohostport", false, "HOST:PORT"},
        {"tcp:127.0.0.1:notaport,server=on", false, "notaport"},
        {"modem,listen=", false, "bad value"},
    };
    for (const WiringCase& c : cases) {
        std::string error;
        auto line = host::make_line(c.wiring, &error);
        EXPECT_EQ(line != nullptr, c.good) << c.wiring << ": " << error;
        if (!c.good) {
            EXPECT_NE(error.find(c.message_part), std::string::npos) << c.wiring << ": " << error;
            EXPECT_EQ(error.find('\n'), std::string::npos) << c.wiring;
            EXPECT_NE(error.find(c.wiring), std::string::npos) << "names the wiring: " << error;
        }
        if (line) line->shutdown();
    }
}

TEST(Wiring, PaceOption) {
    std::string error;
    EXPECT_TRUE(host::make_line("loopback", &error)->paced());
    EXPECT_FALSE(host::make_line("loopback,pace=off", &error)->paced());
    EXPECT_FALSE(host::make_line("none,pace=off", &error)->paced());
}

TEST(Wiring, DoubledCommaIsACommaInTheCommand) {
    std::string error;
    auto line = host::make_line("exec:printf '%s' 'a,,b',,'c',pace=off", &error);
    ASSERT_TRUE(line) << error;
    open_port(*line);
    EXPECT_FALSE(line->paced());
    EXPECT_EQ(receive(*line, 5), "a,b,c");
    line->shutdown();
}

TEST(Wiring, HelpNamesEveryForm) {
    std::string help = host::wiring_help();
    for (const char* form : {"modem", "loopback", "none", "pty:", "exec:", "tty:", "tcp:", "telnet:", "pace=off",
                             "server=on", "listen=", "cts=on", ",,"})
        EXPECT_NE(help.find(form), std::string::npos) << form;
}

TEST(Loopback, EchoesAndShowsAllModemInputs) {
    std::string error;
    auto line = host::make_line("loopback", &error);
    ASSERT_TRUE(line);
    open_port(*line);
    EXPECT_EQ(line->inputs(), line_cts | line_dsr | line_dcd);
    EXPECT_FALSE(line->rx_ready());
    send(*line, std::string("AT\r\x00\xff", 5));
    EXPECT_EQ(take_all(*line), std::string("AT\r\x00\xff", 5));
    line->set_outputs(0);  // dropping DTR changes nothing on a plug
    EXPECT_EQ(line->inputs(), line_cts | line_dsr | line_dcd);
}

TEST(Loopback, FullQueueHoldsTheSenderBack) {
    std::string error;
    auto line = host::make_line("loopback", &error);
    open_port(*line);
    size_t sent = 0;
    while (!line->tx_busy() && sent < 2 * host::rx_queue_limit) line->tx(uint8_t(sent++));
    EXPECT_EQ(sent, host::rx_queue_limit);
    for (size_t i = 0; i < sent; i++) ASSERT_EQ(line->rx_take(), uint8_t(i));
    EXPECT_FALSE(line->tx_busy());
}

// A peer that talks at once (before the program has opened the port) loses
// nothing: the line holds its bytes until DTR first comes on.
TEST(Wiring, SlowNothingReachesTheUartBeforeThePortIsOpened) {
    for (const char* wiring : {"exec:printf '\\001hi\\004'", "loopback"}) {
        std::string error;
        auto line = host::make_line(wiring, &error);
        ASSERT_TRUE(line) << error;
        line->tx(1);
        line->tx('h');
        line->tx('i');
        line->tx(4);
        pump_for(*line, 100);
        EXPECT_FALSE(line->rx_ready()) << wiring;
        line->set_outputs(machine::line_rts);
        pump_for(*line, 20);
        EXPECT_FALSE(line->rx_ready()) << wiring << ": RTS alone does not open it";
        open_port(*line);
        EXPECT_EQ(receive(*line, 4), "\001hi\004") << wiring;
        line->set_outputs(machine::line_rts);
        line->tx('x');
        EXPECT_EQ(receive(*line, 1), std::string(wiring) == "loopback" ? "x" : "")
            << wiring << ": once opened, a DTR drop holds nothing back";
        line->shutdown();
    }
}

TEST(None, NothingPluggedIn) {
    std::string error;
    auto line = host::make_line("none", &error);
    ASSERT_TRUE(line);
    line->tx('x');
    pump_for(*line, 20);
    EXPECT_FALSE(line->rx_ready());
    EXPECT_EQ(line->inputs(), 0);
}

// ---- pty ----------------------------------------------------------------------

TEST(Pty, AnotherProgramOpensThePathAndTalks) {
    std::string link = temp_path("pty");
    std::string error;
    auto line = host::make_line("pty:" + link, &error);
    ASSERT_TRUE(line) << error;
    open_port(*line);
    struct stat st {};
    ASSERT_EQ(lstat(link.c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));

    pump_for(*line, 100);
    EXPECT_FALSE(dcd(*line)) << "nobody holds the other side yet";
    EXPECT_EQ(line->inputs() & (line_cts | line_dsr), line_cts | line_dsr);

    int other = open(link.c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(other, 0);
    termios t{};
    ASSERT_EQ(tcgetattr(other, &t), 0);
    EXPECT_FALSE(t.c_lflag & (ECHO | ICANON)) << "the other side sees a raw line";
    EXPECT_FALSE(t.c_oflag & OPOST);
    ASSERT_TRUE(pump_until(*line, [&] { return dcd(*line); }));

    ASSERT_EQ(write(other, "hello\r\n\xff", 8), 8);
    EXPECT_EQ(receive(*line, 8), "hello\r\n\xff");
    send(*line, std::string("back\x00\r", 6));
    pump_for(*line, 50);
    char buffer[16] = {};
    ASSERT_EQ(read(other, buffer, sizeof buffer), 6);
    EXPECT_EQ(std::string(buffer, 6), std::string("back\x00\r", 6));

    // The last bytes before the close still arrive; then the carrier drops.
    ASSERT_EQ(write(other, "bye", 3), 3);
    close(other);
    ASSERT_TRUE(pump_until(*line, [&] { return !dcd(*line); }));
    EXPECT_EQ(take_all(*line), "bye");

    // A second caller on the same link.
    other = open(link.c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(other, 0);
    EXPECT_TRUE(pump_until(*line, [&] { return dcd(*line); }));
    close(other);

    line->shutdown();
    EXPECT_NE(lstat(link.c_str(), &st), 0) << "the link goes at shutdown";
}

TEST(Pty, RefusesToReplaceAFile) {
    std::string path = temp_path("plainfile");
    std::ofstream(path) << "keep me";
    std::string error;
    EXPECT_FALSE(host::make_line("pty:" + path, &error));
    EXPECT_NE(error.find("not a symbolic link"), std::string::npos) << error;
    std::ifstream in(path);
    std::string content;
    std::getline(in, content);
    EXPECT_EQ(content, "keep me");
    std::filesystem::remove(path);
}

// ---- exec ---------------------------------------------------------------------

TEST(Exec, EchoThroughCatAndCarrierFollowsTheChild) {
    std::string error;
    auto line = host::make_line("exec:cat", &error);
    ASSERT_TRUE(line) << error;
    open_port(*line);
    EXPECT_TRUE(dcd(*line));
    std::string all;
    for (int i = 0; i < 256; i++) all += char(i);
    send(*line, all);
    EXPECT_EQ(receive(*line, all.size()), all);
    line->shutdown();
    EXPECT_FALSE(dcd(*line));
}

TEST(Exec, CarrierDropsWhenTheChildExitsAndItsLastBytesArrive) {
    std::string error;
    auto line = host::make_line("exec:printf 'last words'; echo oops >&2; exit 3", &error);
    ASSERT_TRUE(line) << error;
    open_port(*line);
    ASSERT_TRUE(pump_until(*line, [&] { return !dcd(*line); }));
    pump_for(*line, 20);
    EXPECT_EQ(take_all(*line), "last words") << "stderr stays off the line";
    line->tx('x');  // nobody there: dropped, no SIGPIPE
    pump_for(*line, 20);
    EXPECT_FALSE(line->rx_ready());
    line->shutdown();

    std::ifstream log(host::exec_log_path());
    std::string text((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
    EXPECT_NE(text.find("oops"), std::string::npos) << "stderr goes to " << host::exec_log_path();
}

// The log is the user's own, in their state directory, and stays small:
// past its limit the older part becomes exec.log.1.
TEST(Exec, TheLogIsTheUsersOwnAndCapped) {
    std::string state = temp_path("state");
    std::filesystem::remove_all(state);
    const char* saved = std::getenv("XDG_STATE_HOME");
    std::string old = saved ? saved : "";
    setenv("XDG_STATE_HOME", state.c_str(), 1);
    EXPECT_EQ(host::exec_log_path(), state + "/gannet/exec.log");
    std::string error;
    auto line = host::make_line("exec:echo first >&2; head -c 300000 /dev/zero | tr '\\0' e >&2; echo last >&2",
                                &error);
    ASSERT_TRUE(line) << error;
    open_port(*line);
    ASSERT_TRUE(pump_until(*line, [&] { return !dcd(*line); }));
    line->shutdown();
    struct stat st {};
    ASSERT_EQ(stat(host::exec_log_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_LE(size_t(st.st_size), host::exec_log_limit);
    std::ifstream log(host::exec_log_path()), older(host::exec_log_path() + ".1");
    std::string text((std::istreambuf_iterator<char>(log)), {}), before((std::istreambuf_iterator<char>(older)), {});
    EXPECT_NE(text.find("last"), std::string::npos);
    EXPECT_NE(before.find("first"), std::string::npos);
    EXPECT_LE(before.size(), host::exec_log_limit);
    if (saved) setenv("XDG_STATE_HOME", old.c_str(), 1);
    else unsetenv("XDG_STATE_HOME");
    std::filesystem::remove_all(state);
}

TEST(Exec, ShutdownEndsTheChildAndItsChildren) {
    std::string pidfile = temp_path("grandchild");
    std::string error;
    auto line = host::make_line("exec:sleep 30 & echo $! > " + pidfile + "; wait", &error);
    ASSERT_TRUE(line) << error;
    pid_t grandchild = 0;
    pump_until(*line, [&] {
        std::ifstream in(pidfile);
        return bool(in >> grandchild);
    });
    ASSERT_GT(grandchild, 0);
    line->shutdown();
    EXPECT_FALSE(dcd(*line));
    bool gone = false;
    for (int i = 0; i < 100 && !gone; i++) {
        gone = !alive(grandchild);
        if (!gone) usleep(10'000);
    }
    EXPECT_TRUE(gone) << "the whole process group is ended";
    std::filesystem::remove(pidfile);
}

// ---- tty, over a pty pair standing in for a serial device ----------------------

struct FakeDevice {
    int master = -1;
    std::string path;  // the slave, as a serial device
    FakeDevice() {
        int slave = -1;
        char name[128];
        EXPECT_EQ(openpty(&master, &slave, name, nullptr, nullptr), 0);
        path = name;
        close(slave);
    }
    ~FakeDevice() {
        if (master >= 0) close(master);
    }
    termios settings() const {
        termios t{};
        EXPECT_EQ(tcgetattr(master, &t), 0);
        return t;
    }
};

std::string lock_file_for(const std::string& device) {
    return "/var/lock/LCK.." + device.substr(5, 3) + "_" + device.substr(9);  // /dev/pts/N
}

std::string file_text(const std::string& path) {
    std::ifstream in(path);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

TEST(Tty, RawAtTheProgrammedFrameLockedAndPutBack) {
    FakeDevice device;
    termios before = device.settings();
    ASSERT_TRUE(before.c_lflag & ICANON);
    std::string error;
    auto line = host::make_line("tty:" + device.path, &error);
    ASSERT_TRUE(line) << error;
    open_port(*line);

    std::string lock = lock_file_for(device.path);
    char expected[16];
    snprintf(expected, sizeof expected, "%10d\n", int(getpid()));
    EXPECT_EQ(file_text(lock), expected) << lock;

    struct FormatCase {
        int32_t rate;
        uint8_t data_bits, parity, stop_bits;
        speed_t speed;
    };
    const FormatCase formats[] = {
        {2400, 8, 0, 1, B2400},
        {9600, 7, 2, 2, B9600},
        {300, 8, 1, 1, B300},
        {1200, 5, 0, 2, B1200},
        {115200 / 1047, 8, 0, 1, B110},  // 110.03: the nearest speed
        {115200 / 7, 8, 0, 1, 0010000},  // 16457: far from any, set exactly (BOTHER)
    };
    for (const FormatCase& f : formats) {
        machine::LineFormat format;
        format.rate = f.rate;
        format.divisor = uint16_t(115200 / f.rate);
        format.data_bits = f.data_bits;
        format.parity = f.parity;
        format.stop_bits = f.stop_bits;
        line->set_format(format);
        termios t = device.settings();
        EXPECT_EQ(cfgetospeed(&t), f.speed) << f.rate;
        // (a pty keeps CS8 without parity whatever it is told: not seen here)
        EXPECT_EQ(bool(t.c_cflag & CSTOPB), f.stop_bits == 2) << f.rate;
        EXPECT_FALSE(t.c_lflag & (ICANON | ECHO | ISIG)) << f.rate;
        EXPECT_FALSE(t.c_oflag & OPOST) << f.rate;
        EXPECT_FALSE(t.c_iflag & (ICRNL | IXON)) << f.rate;
    }

    // A pty has no modem lines: it stands for a direct connection.
    pump_for(*line, 30);
    EXPECT_EQ(line->inputs(), line_cts | line_dsr | line_dcd);
    std::string all;
    for (int i = 0; i < 256; i++) all += char(i);
    ASSERT_EQ(write(device.master, all.data(), all.size()), 256);
    EXPECT_EQ(receive(*line, 256), all);
    send(*line, all);
    std::string back;
    for (int i = 0; i < 100 && back.size() < 256; i++) {
        pump_for(*line, 5);
        char buffer[512];
        ssize_t n = read(device.master, buffer, sizeof buffer);
        if (n > 0) back.append(buffer, size_t(n));
    }
    EXPECT_EQ(back, all);

    line->shutdown();
    EXPECT_NE(access(lock.c_str(), F_OK), 0) << "the lock goes at shutdown";
    termios after = device.settings();
    EXPECT_EQ(after.c_lflag, before.c_lflag);
    EXPECT_EQ(after.c_iflag, before.c_iflag);
    EXPECT_EQ(after.c_oflag, before.c_oflag);
    EXPECT_EQ(after.c_cflag, before.c_cflag);
}

TEST(Tty, ABusyDeviceIsRefusedAndAStaleLockTakenOver) {
    FakeDevice device;
    std::string lock = lock_file_for(device.path);
    std::string error;

    auto first = host::make_line(device.path, &error);  // the bare path form
    ASSERT_TRUE(first) << error;
    EXPECT_FALSE(host::make_line(device.path, &error));
    EXPECT_NE(error.find("in use by process " + std::to_string(getpid())), std::string::npos) << error;
    // Without the lock file, the second open still finds the device taken.
    unlink(lock.c_str());
    EXPECT_FALSE(host::make_line(device.path, &error));
    EXPECT_NE(error.find("in use"), std::string::npos) << error;
    first->shutdown();

    // A lock of a live process (the parent of this test) refuses the device.
    char text[16];
    snprintf(text, sizeof text, "%10d\n", int(getppid()));
    std::ofstream(lock) << text;
    EXPECT_FALSE(host::make_line(device.path, &error));
    EXPECT_NE(error.find("in use by process " + std::to_string(getppid())), std::string::npos) << error;

    // A lock of a process that is gone is stale.
    pid_t dead = fork();
    if (dead == 0) _exit(0);
    waitpid(dead, nullptr, 0);
    snprintf(text, sizeof text, "%10d\n", int(dead));
    std::ofstream(lock, std::ios::trunc) << text;
    auto line = host::make_line(device.path, &error);
    ASSERT_TRUE(line) << error;
    snprintf(text, sizeof text, "%10d\n", int(getpid()));
    EXPECT_EQ(file_text(lock), text);
    line->shutdown();
}

TEST(Tty, SlowPulledOutAndPluggedBackIn) {
    auto device = std::make_unique<FakeDevice>();
    std::string link = temp_path("ttyUSB");
    unlink(link.c_str());
    ASSERT_EQ(symlink(device->path.c_str(), link.c_str()), 0);
    std::string error;
    auto line = host::make_line("tty:" + link + ",cts=on", &error);
    ASSERT_TRUE(line) << error;
    open_port(*line);
    pump_for(*line, 30);
    EXPECT_EQ(line->inputs(), line_cts | line_dsr | line_dcd);

    device.reset();  // the adapter is pulled out
    ASSERT_TRUE(pump_until(*line, [&] { return !dcd(*line); }));
    EXPECT_EQ(line->inputs(), line_cts) << "cts=on holds CTS; DSR and DCD drop";
    std::string notice;
    ASSERT_TRUE(host::host_notice_now(host::monotonic_ns(), &notice));
    EXPECT_EQ(notice, ("tty:" + link + " is gone (unplugged?); opened again when it is back").substr(0, 80))
        << "one row at most";
    line->tx('x');  // goes nowhere, and the program goes on
    EXPECT_FALSE(line->tx_busy());

    device = std::make_unique<FakeDevice>();  // back, perhaps under another name
    unlink(link.c_str());
    ASSERT_EQ(symlink(device->path.c_str(), link.c_str()), 0);
    ASSERT_TRUE(pump_until(*line, [&] { return dcd(*line); }, 3000)) << "opened again within a second or so";
    ASSERT_EQ(write(device->master, "up", 2), 2);
    EXPECT_EQ(receive(*line, 2), "up");
    ASSERT_TRUE(host::host_notice_now(host::monotonic_ns(), &notice));
    EXPECT_EQ(notice, "tty:" + link + " is back");
    EXPECT_FALSE(device->settings().c_lflag & ICANON) << "raw again";
    line->shutdown();
    unlink(link.c_str());
}

// ---- tcp ----------------------------------------------------------------------

// A listening socket of the test's own on 127.0.0.1.
struct TestServer {
    int fd = -1;
    int port = 0;
    TestServer() {
        fd = loopback::listen_on(&port);
        EXPECT_GE(fd, 0);
    }
    ~TestServer() { close(fd); }
    // Accepts while pumping the line (whose connect is non-blocking).
    int accept_from(host::HostLine& line) {
        int client = -1;
        pump_until(line, [&] {
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, 0) == 1) client = accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
            return client >= 0;
        });
        return client;
    }
};

// A port nobody listens on (just now).
int free_port() {
    TestServer s;
    return s.port;
}

// Reads what the socket has while the line is pumped, until `want` bytes.
std::string read_socket(host::HostLine& line, int fd, size_t want) {
    std::string got;
    pump_until(line, [&] {
        loopback::read_available(fd, got);
        return got.size() >= want;
    });
    return got;
}

bool socket_closed(host::HostLine& line, int fd) {
    return pump_until(line, [&] {
        char c;
        pollfd p{fd, POLLIN, 0};
        return poll(&p, 1, 0) == 1 && recv(fd, &c, 1, MSG_DONTWAIT) == 0;
    });
}

TEST(Tcp, ConnectsOutOnDtrAndCarriesEveryByte) {
    TestServer server;
    std::string error;
    auto line = host::make_line("tcp:127.0.0.1:" + std::to_string(server.port), &error);
    ASSERT_TRUE(line) << error;
    EXPECT_FALSE(dcd(*line));
    line->set_outputs(machine::line_dtr | machine::line_rts);
    int peer = server.accept_from(*line);
    ASSERT_GE(peer, 0);
    ASSERT_TRUE(pump_until(*line, [&] { return dcd(*line); }));

    std::string all;
    for (int i = 0; i < 256; i++) all += char(i);
    send(*line, all);
    EXPECT_EQ(read_socket(*line, peer, 256), all);
    ASSERT_EQ(write(peer, all.data(), 256), 256);
    EXPECT_EQ(receive(*line, 256), all);

    // Dropping DTR hangs up; raising it again does not call back by itself.
    line->set_outputs(machine::line_rts);
    EXPECT_FALSE(dcd(*line));
    EXPECT_TRUE(socket_closed(*line, peer));
    close(peer);
    line->set_outputs(machine::line_dtr | machine::line_rts);
    pump_for(*line, 50);
    EXPECT_FALSE(dcd(*line));
    pollfd p{server.fd, POLLIN, 0};
    EXPECT_EQ(poll(&p, 1, 0), 0) << "no new call yet";

    // A key after the hang-up calls again; the remote side hanging up drops DCD.
    line->tx('\r');
    peer = server.accept_from(*line);
    ASSERT_GE(peer, 0);
    ASSERT_TRUE(pump_until(*line, [&] { return dcd(*line); }));
    close(peer);
    EXPECT_TRUE(pump_until(*line, [&] { return !dcd(*line); }));
    line->shutdown();
}

TEST(Tcp, RefusedCallLeavesCarrierOff) {
    std::string error;
    auto line = host::make_line("tcp:127.0.0.1:" + std::to_string(free_port()), &error);
    ASSERT_TRUE(line) << error;
    line->set_outputs(machine::line_dtr);
    pump_for(*line, 100);
    EXPECT_FALSE(dcd(*line));
    line->shutdown();
}

TEST(Tcp, ServerTakesOneCallerAtATime) {
    int port = free_port();
    std::string error;
    auto line = host::make_line("tcp::" + std::to_string(port) + ",server=on", &error);
    ASSERT_TRUE(line) << error;
    EXPECT_FALSE(host::make_line("tcp::" + std::to_string(port) + ",server=on", &error)) << "port taken";
    EXPECT_NE(error.find("cannot listen"), std::string::npos) << error;

    line->set_outputs(machine::line_dtr);
    auto call = [&] {
        int fd = loopback::connect_to(port);
        EXPECT_GE(fd, 0);
        return fd;
    };
    int first = call();
    ASSERT_TRUE(pump_until(*line, [&] { return dcd(*line); }));
    ASSERT_EQ(write(first, "hi", 2), 2);
    EXPECT_EQ(receive(*line, 2), "hi");
    int second = call();  // waits while the first is on the line
    send(*line, "one");
    EXPECT_EQ(read_socket(*line, first, 3), "one");
    close(first);
    ASSERT_TRUE(pump_until(*line, [&] { return !dcd(*line); }));
    ASSERT_TRUE(pump_until(*line, [&] { return dcd(*line); }));
    send(*line, "two");
    EXPECT_EQ(read_socket(*line, second, 3), "two");
    line->set_outputs(0);  // DTR drop ends the call
    EXPECT_TRUE(socket_closed(*line, second));
    close(second);
    line->shutdown();
}

// ---- one machine step, one write --------------------------------------------

// What the UART sends between two looks of the board leaves in one write:
// a peer already waiting in one read() gets the burst whole and in order.
TEST(Lines, ABurstOfOneStepReachesAWaitingPeerInOneRead) {
    std::string burst;
    for (int i = 0; i < 300; i++) burst += char((i * 7) & 0xFF);
    auto send_burst = [&](host::HostLine& line) {
        for (char c : burst) line.tx(uint8_t(c));
        pass(line, 0);
    };

    // exec: dd makes exactly one read() and keeps what it got.
    std::string out = temp_path("burst");
    std::string error;
    auto exec = host::make_line("exec:dd bs=4096 count=1 of=" + out + " 2>/dev/null", &error);
    ASSERT_TRUE(exec) << error;
    pump_for(*exec, 200);  // dd is waiting in its read
    send_burst(*exec);
    ASSERT_TRUE(pump_until(*exec, [&] { return !dcd(*exec); }));
    std::ifstream in(out, std::ios::binary);
    EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()), burst) << "exec";
    exec->shutdown();
    std::filesystem::remove(out);

    // tcp: the far end is already in one recv().
    TestServer server;
    auto tcp = host::make_line("tcp:127.0.0.1:" + std::to_string(server.port), &error);
    ASSERT_TRUE(tcp) << error;
    tcp->set_outputs(machine::line_dtr);
    int peer = server.accept_from(*tcp);
    ASSERT_GE(peer, 0);
    ASSERT_TRUE(pump_until(*tcp, [&] { return dcd(*tcp); }));
    std::string got;
    std::thread reader([&] {
        char buffer[4096];
        ssize_t n = recv(peer, buffer, sizeof buffer, 0);
        if (n > 0) got.assign(buffer, size_t(n));
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the reader is waiting
    send_burst(*tcp);
    reader.join();
    EXPECT_EQ(got, burst) << "tcp";
    close(peer);
    tcp->shutdown();
}

// What a message repeats from outside reaches the user's terminal as
// text, never as a control: C0, DEL and the UTF-8 C1 controls as \xNN.
TEST(Printable, ControlsAsHexTextAsItIs) {
    const std::pair<std::string, std::string> cases[] = {
        {"tcp:host:23", "tcp:host:23"},
        {"a\x1B]2;t\x07" "b", "a\\x1B]2;t\\x07b"},
        {"\r\n\t\x7F", "\\x0D\\x0A\\x09\\x7F"},
        {"\xC2\x9B" "2J", "\\xC2\\x9B2J"},
        {"caf\xC3\xA9 \xE2\x82\xAC \xC2\xA0", "caf\xC3\xA9 \xE2\x82\xAC \xC2\xA0"},  // UTF-8 text
        {"a\\x41", "a\\x5Cx41"},
        {"a\\b", "a\\b"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(host::printable(in), out) << in;
}

}  // namespace

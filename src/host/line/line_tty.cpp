// A real serial port (tty:PATH or a bare /dev path): raw mode at the rate
// and frame the UART is programmed for, DTR/RTS/break passed on, the modem
// inputs read every 20 ms. Locked against a second user with a UUCP lock
// file (and flock on the device, which also covers a /var/lock we may not
// write). A device that goes away (a USB adapter pulled out) is a cable
// pulled: the inputs drop, the program goes on, and the port is opened
// again once a second until it is back. The terminal Gannet runs in is
// never taken as a line, under whatever name it is given.
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "host/line/line_common.h"

namespace host {

namespace {

constexpr int64_t modem_poll_ns = 20'000'000;
constexpr int64_t reopen_ns = 1'000'000'000;
constexpr int device_queue_limit = 256;  // bytes in the driver before the line is busy
const char lock_dir[] = "/var/lock";

struct Speed {
    int32_t rate;
    speed_t code;
};
constexpr Speed speeds[] = {
    {50, B50},       {75, B75},       {110, B110},     {134, B134},       {150, B150},
    {200, B200},     {300, B300},     {600, B600},     {1200, B1200},     {1800, B1800},
    {2400, B2400},   {4800, B4800},   {9600, B9600},   {19200, B19200},   {38400, B38400},
    {57600, B57600}, {115200, B115200}, {230400, B230400},
};

const Speed& nearest_speed(int32_t rate) {
    const Speed* best = &speeds[0];
    for (const Speed& s : speeds)
        if (std::abs(s.rate - rate) < std::abs(best->rate - rate)) best = &s;
    return *best;
}

// An exact odd rate through the kernel's termios2 and BOTHER, on the
// architectures whose layout this is.
bool set_exact_rate(int fd, int32_t rate) {
#if defined(__x86_64__) || defined(__i386__) || defined(__aarch64__) || defined(__arm__)
    struct Termios2 {
        tcflag_t c_iflag, c_oflag, c_cflag, c_lflag;
        cc_t c_line;
        cc_t c_cc[19];
        speed_t c_ispeed, c_ospeed;
    } t{};
    constexpr tcflag_t bother = 0010000;
    constexpr unsigned long get2 = _IOR('T', 0x2A, Termios2), set2 = _IOW('T', 0x2B, Termios2);
    if (::ioctl(fd, get2, &t) != 0) return false;
    t.c_cflag &= ~tcflag_t(CBAUD);
    t.c_cflag |= bother;
    t.c_ispeed = t.c_ospeed = speed_t(rate);
    return ::ioctl(fd, set2, &t) == 0;
#else
    (void)fd;
    (void)rate;
    return false;
#endif
}

// The terminal device a descriptor stands for, the one behind /dev/tty or
// /dev/console too; 0 when it is no terminal.
dev_t terminal_device(int fd) {
    unsigned int real = 0;
    if (::ioctl(fd, TIOCGDEV, &real) == 0) return dev_t(real);
    struct stat st {};
    if (::fstat(fd, &st) == 0 && S_ISCHR(st.st_mode)) return st.st_rdev;
    return 0;
}

bool same_file(int a, int b) {
    struct stat sa {}, sb {};
    if (::fstat(a, &sa) != 0 || ::fstat(b, &sb) != 0) return false;
    if (sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino) return true;
    const dev_t device = terminal_device(a);
    return device != 0 && device == terminal_device(b);
}

// Whether fd is the terminal Gannet itself runs in (its controlling
// terminal, or its standard input, output or error), whatever name opened
// it: /dev/tty, /dev/stdin, /dev/pts/N. As a line it would split the keys
// between the keyboard and the line and leave the user's terminal raw.
bool own_terminal(int fd) {
    for (int own = 0; own <= 2; own++)
        if (same_file(fd, own)) return true;
    int controlling = ::open("/dev/tty", O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (controlling < 0) return false;  // none
    const bool same = same_file(fd, controlling);
    ::close(controlling);
    return same;
}

bool gone_error(int err) { return err == EIO || err == ENXIO || err == ENODEV || err == EBADF; }

// "LCK..ttyUSB0" for /dev/ttyUSB0, "LCK..pts_3" for /dev/pts/3.
std::string lock_name(const std::string& path) {
    char real[PATH_MAX];
    std::string name = ::realpath(path.c_str(), real) ? real : path;
    if (name.rfind("/dev/", 0) == 0) name = name.substr(5);
    else if (size_t slash = name.rfind('/'); slash != std::string::npos) name = name.substr(slash + 1);
    for (char& c : name)
        if (c == '/') c = '_';
    return "LCK.." + name;
}

enum class Lock { taken, busy, unavailable };

// The UUCP lock: the PID in ten ASCII characters and a newline; a lock of a
// process that is gone is stale and removed.
Lock take_lock(const std::string& file, pid_t* holder) {
    for (int attempt = 0; attempt < 3; attempt++) {
        int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (fd >= 0) {
            char text[16];
            int n = std::snprintf(text, sizeof text, "%10d\n", int(::getpid()));
            bool ok = ::write(fd, text, size_t(n)) == n;
            ::close(fd);
            if (ok) return Lock::taken;
            ::unlink(file.c_str());
            return Lock::unavailable;
        }
        if (errno != EEXIST) return Lock::unavailable;
        int in = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
        if (in < 0) continue;  // went away meanwhile
        char text[32] = {};
        ssize_t n = ::read(in, text, sizeof text - 1);
        ::close(in);
        pid_t pid = 0;
        if (n == 4) std::memcpy(&pid, text, 4);  // the old binary form
        else if (n > 0) pid = pid_t(std::atol(text));
        if (pid > 0 && (::kill(pid, 0) == 0 || errno == EPERM)) {
            *holder = pid;
            return Lock::busy;
        }
        ::unlink(file.c_str());  // stale
    }
    return Lock::unavailable;
}

class TtyLine : public QueuedLine {
public:
    TtyLine(std::string path, std::string lock_file, int fd, const termios& saved, int saved_lines,
            const WiringOptions& options)
        : QueuedLine(options.paced), path_(std::move(path)),
          lock_file_(std::move(lock_file)),
          fd_(fd),
          saved_(saved),
          saved_lines_(saved_lines),
          cts_on_(options.cts_on) {
        configure();
    }
    ~TtyLine() override { shutdown(); }

    // Bytes of one machine step leave together in the next service().
    void tx(uint8_t byte) override {
        if (fd_ < 0) return;  // the cable is out
        tx_.push_back(byte);
    }
    bool tx_busy() override {
        if (fd_ < 0) return false;
        if (tx_.size() > size_t(device_queue_limit)) return true;
        int queued = 0;
        return ::ioctl(fd_, TIOCOUTQ, &queued) == 0 && queued + int(tx_.size()) > device_queue_limit;
    }
    void set_outputs(uint8_t outputs) override {
        outputs_ = outputs;
        apply_outputs();
    }
    uint8_t inputs() override { return uint8_t(inputs_ | (cts_on_ ? machine::line_cts : 0)); }
    void set_break(bool on) override {
        break_ = on;
        if (fd_ >= 0) ::ioctl(fd_, on ? TIOCSBRK : TIOCCBRK);
    }
    void set_format(const machine::LineFormat& format) override {
        format_ = format;
        have_format_ = true;
        if (fd_ >= 0) apply_format();
    }

    void flush() override {
        if (fd_ >= 0 && !tx_.empty()) (void)write_from(fd_, tx_, false);
    }

    int poll_fds(pollfd* out, int max) override {
        if (fd_ < 0 || max < 1) return 0;
        short events = 0;
        if (rx_.size() < rx_queue_limit) events |= POLLIN;
        if (!tx_.empty()) events |= POLLOUT;
        out[0] = pollfd{fd_, events, 0};
        return 1;
    }

    void service(int64_t now_ns) override {
        now_ = now_ns;
        if (fd_ < 0) {
            if (now_ns >= next_open_) reopen();
            return;
        }
        int r = read_into(fd_, rx_);
        // A hung-up tty reads as end of file; a vanished one gives EIO.
        if (r == 1 || (r < 0 && gone_error(-r))) return gone();
        r = write_from(fd_, tx_, false);
        if (r < 0 && gone_error(-r)) return gone();
        if (now_ns >= next_modem_poll_) {
            next_modem_poll_ = now_ns + modem_poll_ns;
            read_inputs();
        }
    }

    int64_t wake_ns() override { return fd_ < 0 ? next_open_ : next_modem_poll_; }

    void shutdown() override {
        if (fd_ >= 0) write_from(fd_, tx_, false);  // the last words
        emergency_restore();
        lock_file_.clear();
        inputs_ = 0;
    }

    void emergency_restore() override {
        if (fd_ >= 0) {
            ::ioctl(fd_, TIOCCBRK);
            put_lines_back();
            ::tcsetattr(fd_, TCSANOW, &saved_);
            ::ioctl(fd_, TIOCNXCL);
            ::close(fd_);
            fd_ = -1;
        }
        if (!lock_file_.empty()) ::unlink(lock_file_.c_str());
    }

private:
    void configure() {
        ::ioctl(fd_, TIOCEXCL);
        apply_format();
        apply_outputs();
        ::ioctl(fd_, break_ ? TIOCSBRK : TIOCCBRK);
        read_inputs();
    }

    void apply_format() {
        termios t = saved_;
        ::cfmakeraw(&t);
        // CLOCAL: the carrier is ours to read, not a reason for the kernel
        // to hang the port up. No HUPCL, no CRTSCTS: the program drives DTR
        // and RTS and waits for CTS itself.
        t.c_cflag |= CLOCAL | CREAD;
        t.c_cflag &= ~tcflag_t(HUPCL | CRTSCTS | CSIZE | CSTOPB | PARENB | PARODD | CMSPAR);
        t.c_iflag &= ~tcflag_t(IXON | IXOFF | IXANY);
        t.c_cc[VMIN] = 1;
        t.c_cc[VTIME] = 0;
        machine::LineFormat f = have_format_ ? format_ : machine::LineFormat{9600, 12, 8, 0, 1};
        static constexpr tcflag_t sizes[] = {CS5, CS6, CS7, CS8};
        t.c_cflag |= sizes[(f.data_bits >= 5 && f.data_bits <= 8 ? f.data_bits : 8) - 5];
        if (f.stop_bits == 2) t.c_cflag |= CSTOPB;
        switch (f.parity) {
        case 1: t.c_cflag |= PARENB | PARODD; break;
        case 2: t.c_cflag |= PARENB; break;
        case 3: t.c_cflag |= PARENB | PARODD | CMSPAR; break;  // mark
        case 4: t.c_cflag |= PARENB | CMSPAR; break;           // space
        default: break;
        }
        int32_t rate = f.rate > 0 ? f.rate : 9600;
        const Speed& s = nearest_speed(rate);
        ::cfsetispeed(&t, s.code);
        ::cfsetospeed(&t, s.code);
        ::tcsetattr(fd_, TCSANOW, &t);
        if (std::abs(s.rate - rate) * 50 > rate) set_exact_rate(fd_, rate);  // more than 2% off
    }

    void apply_outputs() {
        if (fd_ < 0) return;
        int on = 0, off = 0;
        (outputs_ & machine::line_dtr ? on : off) |= TIOCM_DTR;
        (outputs_ & machine::line_rts ? on : off) |= TIOCM_RTS;
        if (on) ::ioctl(fd_, TIOCMBIS, &on);
        if (off) ::ioctl(fd_, TIOCMBIC, &off);
    }

    void put_lines_back() {
        int on = saved_lines_ & (TIOCM_DTR | TIOCM_RTS);
        int off = ~saved_lines_ & (TIOCM_DTR | TIOCM_RTS);
        if (on) ::ioctl(fd_, TIOCMBIS, &on);
        if (off) ::ioctl(fd_, TIOCMBIC, &off);
    }

    void read_inputs() {
        int bits = 0;
        if (::ioctl(fd_, TIOCMGET, &bits) != 0) {
            if (gone_error(errno)) return gone();
            // A device without modem lines (a pty) is a direct connection.
            inputs_ = machine::line_cts | machine::line_dsr | machine::line_dcd;
            return;
        }
        uint8_t in = 0;
        if (bits & TIOCM_CTS) in |= machine::line_cts;
        if (bits & TIOCM_DSR) in |= machine::line_dsr;
        if (bits & TIOCM_CD) in |= machine::line_dcd;
        if (bits & TIOCM_RI) in |= machine::line_ri;
        inputs_ = in;
    }

    void gone() {
        if (fd_ >= 0) {
            ::close(fd_);
            notice("is gone (unplugged?); opened again when it is back");
        }
        fd_ = -1;
        inputs_ = 0;
        tx_.clear();
        next_open_ = now_ + reopen_ns;
    }

    void reopen() {
        next_open_ = now_ + reopen_ns;
        int fd = ::open(path_.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) return;
        if (!::isatty(fd) || own_terminal(fd) || ::flock(fd, LOCK_EX | LOCK_NB) != 0) {
            ::close(fd);
            return;
        }
        fd_ = fd;
        next_modem_poll_ = now_ + modem_poll_ns;
        configure();
        notice("is back");
    }

    std::string path_, lock_file_;
    int fd_;
    termios saved_;
    int saved_lines_;
    bool cts_on_;
    uint8_t outputs_ = 0;
    bool break_ = false;
    machine::LineFormat format_;
    bool have_format_ = false;
    uint8_t inputs_ = 0;
    int64_t now_ = 0, next_modem_poll_ = 0, next_open_ = 0;
    ByteQueue tx_;
};

}  // namespace

std::unique_ptr<HostLine> make_tty_line(const std::string& path, const WiringOptions& options,
                                        std::string* error) {
    int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        *error = "cannot open " + path + ": " + std::strerror(errno);
        return nullptr;
    }
    termios saved{};
    if (!::isatty(fd) || ::tcgetattr(fd, &saved) != 0) {
        ::close(fd);
        *error = path + " is not a serial port";
        return nullptr;
    }
    if (own_terminal(fd)) {
        ::close(fd);
        *error = path + " is the terminal Gannet runs in, not a serial line of its own";
        return nullptr;
    }
    std::string lock_file = std::string(lock_dir) + "/" + lock_name(path);
    pid_t holder = 0;
    Lock lock = take_lock(lock_file, &holder);
    if (lock == Lock::busy) {
        ::close(fd);
        *error = path + " is in use by process " + std::to_string(holder);
        return nullptr;
    }
    if (lock != Lock::taken) lock_file.clear();  // no lock directory for us: flock alone
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        ::close(fd);
        if (!lock_file.empty()) ::unlink(lock_file.c_str());
        *error = path + " is in use by another program";
        return nullptr;
    }
    int lines = 0;
    if (::ioctl(fd, TIOCMGET, &lines) != 0) lines = TIOCM_DTR | TIOCM_RTS;
    return std::make_unique<TtyLine>(path, lock_file, fd, saved, lines, options);
}

}  // namespace host

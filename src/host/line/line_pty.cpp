// A new pseudo-terminal whose slave is linked at PATH for another program
// to open. Carrier is "somebody holds the slave open", which the master
// shows as a hang-up (POLLHUP, read giving EIO) while nobody does.
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "host/line/line_common.h"

namespace host {

namespace {

// While nobody holds the slave, the master reports POLLHUP at once on every
// poll, so it cannot be waited on; it is looked at this often instead.
constexpr int64_t hangup_check_ns = 50'000'000;

class PtyLine : public QueuedLine {
public:
    PtyLine(int master, std::string link, std::string slave, const WiringOptions& options)
        : QueuedLine(options.paced), master_(master), link_(std::move(link)), slave_(std::move(slave)) {}
    ~PtyLine() override { shutdown(); }

    // Bytes of one machine step leave together in the next service().
    void tx(uint8_t byte) override {
        if (!peer_open_ || master_ < 0) return;  // nobody there to hear it
        tx_.push_back(byte);
    }
    bool tx_busy() override { return tx_.size() >= tx_queue_limit; }
    void set_outputs(uint8_t) override {}
    uint8_t inputs() override {
        return machine::line_cts | machine::line_dsr | (peer_open_ ? machine::line_dcd : 0);
    }
    void set_break(bool) override {}
    void set_format(const machine::LineFormat&) override {}

    void flush() override {
        if (peer_open_ && master_ >= 0 && !tx_.empty()) (void)write_from(master_, tx_, false);
    }

    int poll_fds(pollfd* out, int max) override {
        if (!peer_open_ || master_ < 0 || max < 1) return 0;
        short events = 0;
        if (rx_.size() < rx_queue_limit) events |= POLLIN;
        if (!tx_.empty()) events |= POLLOUT;
        out[0] = pollfd{master_, events, 0};
        return 1;
    }

    void service(int64_t now_ns) override {
        now_ = now_ns;
        if (master_ < 0) return;
        pollfd p{master_, POLLIN, 0};
        ::poll(&p, 1, 0);
        bool hung_up = p.revents & (POLLHUP | POLLERR);
        if (!peer_open_) {
            if (!hung_up) peer_open_ = true;
            else return;
        }
        // What the other side wrote before it closed is still read first.
        int r = read_into(master_, rx_);
        if (r < 0 || r == 1) {
            lost_peer();
            return;
        }
        if (write_from(master_, tx_, false) < 0 || (hung_up && rx_.size() < rx_queue_limit)) lost_peer();
    }

    int64_t wake_ns() override {
        if (master_ >= 0 && !peer_open_) return now_ + hangup_check_ns;
        return machine::never;
    }

    void shutdown() override {
        if (master_ < 0) return;
        if (peer_open_) write_from(master_, tx_, false);  // the last words
        remove_link();
        ::close(master_);
        master_ = -1;
        peer_open_ = false;
    }

    void emergency_restore() override {
        if (master_ < 0) return;
        ::unlink(link_.c_str());
        ::close(master_);
        master_ = -1;
    }

private:
    void lost_peer() {
        peer_open_ = false;
        tx_.clear();
    }

    // Only our own link goes: somebody may have put something else there.
    void remove_link() {
        char target[256];
        ssize_t n = ::readlink(link_.c_str(), target, sizeof target - 1);
        if (n < 0) return;
        target[n] = 0;
        if (slave_ == target) ::unlink(link_.c_str());
    }

    int master_;
    std::string link_, slave_;
    bool peer_open_ = false;
    int64_t now_ = 0;
    ByteQueue tx_;
};

}  // namespace

std::unique_ptr<HostLine> make_pty_line(const std::string& path, const WiringOptions& options,
                                        std::string* error) {
    auto fail = [&](const std::string& what, int err) -> std::unique_ptr<HostLine> {
        *error = what + (err ? std::string(": ") + std::strerror(err) : std::string());
        return nullptr;
    };
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0 && !S_ISLNK(st.st_mode))
        return fail(path + " exists and is not a symbolic link", 0);

    int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master < 0) return fail("cannot open a pseudo-terminal", errno);
    char slave[128];
    if (::grantpt(master) != 0 || ::unlockpt(master) != 0 || ::ptsname_r(master, slave, sizeof slave) != 0) {
        int err = errno;
        ::close(master);
        return fail("cannot set up the pseudo-terminal", err);
    }
    // Raw, no echo, set once: the settings stay with the pair while the
    // master is open, for whoever opens the slave later. Closing our slave
    // again is what lets the master see that nobody holds it.
    int s = ::open(slave, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (s < 0) {
        int err = errno;
        ::close(master);
        return fail(std::string("cannot open ") + slave, err);
    }
    termios t{};
    if (::tcgetattr(s, &t) == 0) {
        ::cfmakeraw(&t);
        t.c_cflag |= CLOCAL | CREAD;
        t.c_cc[VMIN] = 1;
        t.c_cc[VTIME] = 0;
        ::tcsetattr(s, TCSANOW, &t);
    }
    ::close(s);
    set_nonblocking(master);

    ::unlink(path.c_str());  // a stale link of an earlier run
    if (::symlink(slave, path.c_str()) != 0) {
        int err = errno;
        ::close(master);
        return fail("cannot link " + path, err);
    }
    return std::make_unique<PtyLine>(master, path, slave, options);
}

}  // namespace host

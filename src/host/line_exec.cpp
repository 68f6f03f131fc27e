// A child `sh -c COMMAND` whose stdin and stdout are the line. They are one
// end of a socketpair, not a pty: lrzsz drops its last bytes when it exits
// on a pty. The child's stderr goes to a log file, never onto the screen or
// the line. Carrier is on while the child runs.
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "host/line_common.h"

namespace host {

namespace {

constexpr int64_t reap_check_ns = 100'000'000;  // without a pidfd to poll

class ExecLine : public QueuedLine {
public:
    ExecLine(pid_t pid, int sock, int pidfd, const WiringOptions& options)
        : QueuedLine(options.paced), pid_(pid), sock_(sock), pidfd_(pidfd) {}
    ~ExecLine() override { shutdown(); }

    void tx(uint8_t byte) override {
        if (!running() || sock_ < 0 || write_broken_) return;
        tx_.push_back(byte);
        if (write_from(sock_, tx_, true) < 0) broken();
    }
    bool tx_busy() override { return tx_.size() >= tx_queue_limit; }
    void set_outputs(uint8_t) override {}
    uint8_t inputs() override {
        return machine::line_cts | machine::line_dsr | (running() ? machine::line_dcd : 0);
    }
    void set_break(bool) override {}
    void set_format(const machine::LineFormat&) override {}

    int poll_fds(pollfd* out, int max) override {
        int n = 0;
        if (sock_ >= 0 && !read_eof_ && n < max) {
            short events = 0;
            if (rx_.size() < rx_queue_limit) events |= POLLIN;
            if (!tx_.empty() && !write_broken_) events |= POLLOUT;
            out[n++] = pollfd{sock_, events, 0};
        }
        if (pidfd_ >= 0 && n < max) out[n++] = pollfd{pidfd_, POLLIN, 0};
        return n;
    }

    void service(int64_t now_ns) override {
        now_ = now_ns;
        reap();
        if (sock_ < 0) return;
        if (!read_eof_) {
            int r = read_into(sock_, rx_);
            if (r != 0) read_eof_ = true;  // the child and its children closed their end
        }
        if (!write_broken_ && write_from(sock_, tx_, true) < 0) broken();
    }

    int64_t wake_ns() override {
        if (pid_ > 0 && pidfd_ < 0) return now_ + reap_check_ns;
        return machine::never;
    }

    void shutdown() override {
        if (pid_ > 0) {
            ::kill(-pid_, SIGTERM);
            for (int i = 0; i < 50 && pid_ > 0; i++) {
                reap();
                if (pid_ > 0) ::usleep(10'000);
            }
            if (pid_ > 0) {
                ::kill(-pid_, SIGKILL);
                ::waitpid(pid_, nullptr, 0);
                pid_ = 0;
            }
        }
        close_fd(sock_);
        close_fd(pidfd_);
    }

    void emergency_restore() override {
        if (pid_ > 0) ::kill(-pid_, SIGTERM);
    }

    int exit_status() const { return status_; }

private:
    bool running() const { return pid_ > 0; }

    void reap() {
        if (pid_ <= 0) return;
        int status = 0;
        pid_t r = ::waitpid(pid_, &status, WNOHANG);
        if (r == pid_ || (r < 0 && errno == ECHILD)) {
            status_ = status;
            pid_ = 0;
            tx_.clear();
            close_fd(pidfd_);
        }
    }

    void broken() {
        write_broken_ = true;
        tx_.clear();
    }

    static void close_fd(int& fd) {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }

    pid_t pid_;
    int sock_, pidfd_;
    bool read_eof_ = false, write_broken_ = false;
    int status_ = 0;
    int64_t now_ = 0;
    ByteQueue tx_;
};

// Opened for each child; a file of somebody else's (in a shared /tmp) is not
// written into.
int open_log() {
    int fd = ::open(exec_log_path(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0600);
    struct stat st {};
    if (fd >= 0 && (::fstat(fd, &st) != 0 || st.st_uid != ::getuid() || !S_ISREG(st.st_mode))) {
        ::close(fd);
        fd = -1;
    }
    if (fd < 0) fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    return fd;
}

}  // namespace

const char* exec_log_path() { return "/tmp/gannet-exec.log"; }

std::unique_ptr<HostLine> make_exec_line(const std::string& command, const WiringOptions& options,
                                         std::string* error) {
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) {
        *error = std::string("cannot make a socket pair: ") + std::strerror(errno);
        return nullptr;
    }
    int log = open_log();
    if (log >= 0) {
        std::string header = "--- " + std::to_string(::getpid()) + " exec: " + command + "\n";
        if (::write(log, header.data(), header.size()) < 0) {
        }  // the log is a courtesy
    }
    pid_t pid = ::fork();
    if (pid < 0) {
        *error = std::string("cannot start a process: ") + std::strerror(errno);
        ::close(sv[0]);
        ::close(sv[1]);
        if (log >= 0) ::close(log);
        return nullptr;
    }
    if (pid == 0) {
        // Only async-signal-safe calls from here to exec.
        ::setpgid(0, 0);  // its own group, so that shutdown ends its children too
        ::dup2(sv[1], 0);
        ::dup2(sv[1], 1);
        if (log >= 0) ::dup2(log, 2);
        struct sigaction dfl {};
        dfl.sa_handler = SIG_DFL;
        for (int sig : {SIGPIPE, SIGINT, SIGQUIT, SIGTERM, SIGHUP, SIGCHLD, SIGTSTP, SIGTTIN, SIGTTOU})
            ::sigaction(sig, &dfl, nullptr);
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        ::execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::setpgid(pid, pid);
    ::close(sv[1]);
    if (log >= 0) ::close(log);
    set_nonblocking(sv[0]);
    int pidfd = int(::syscall(SYS_pidfd_open, pid, 0));
    if (pidfd >= 0) ::fcntl(pidfd, F_SETFD, FD_CLOEXEC);
    return std::make_unique<ExecLine>(pid, sv[0], pidfd < 0 ? -1 : pidfd, options);
}

}  // namespace host

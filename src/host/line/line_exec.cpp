// A child `sh -c COMMAND` whose stdin and stdout are the line. They are one
// end of a socketpair, not a pty: lrzsz drops its last bytes when it exits
// on a pty. The child's stderr comes back through a pipe and goes to the
// user's own exec log (size-capped, one older generation kept), never onto
// the screen or the line. Carrier is on while the child runs; its end is a
// host notice.
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "host/line/line_common.h"

namespace host {

namespace {

constexpr int64_t reap_check_ns = 100'000'000;  // without a pidfd to poll

bool make_directories(const std::string& path) {
    for (size_t slash = path.find('/', 1); ; slash = path.find('/', slash + 1)) {
        std::string part = path.substr(0, slash);
        if (::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) return false;
        if (slash == std::string::npos) return true;
    }
}

// The log file, ours alone: a file of somebody else's (or a link planted
// in our place) is not written into.
int open_log_file(const std::string& path) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0600);
    struct stat st {};
    if (fd >= 0 && (::fstat(fd, &st) != 0 || st.st_uid != ::getuid() || !S_ISREG(st.st_mode))) {
        ::close(fd);
        fd = -1;
    }
    return fd;
}

// The log, with its size now; -1 when there is no place for it.
int open_exec_log(size_t* size) {
    *size = 0;
    std::string path = exec_log_path();
    if (path.empty() || !make_directories(path.substr(0, path.rfind('/')))) return -1;
    int fd = open_log_file(path);
    struct stat st {};
    if (fd >= 0 && ::fstat(fd, &st) == 0) *size = size_t(st.st_size);
    return fd;
}

class ExecLine : public QueuedLine {
public:
    ExecLine(pid_t pid, int sock, int pidfd, int err, const WiringOptions& options)
        : QueuedLine(options.paced), pid_(pid), sock_(sock), pidfd_(pidfd), err_(err) {}
    ~ExecLine() override { shutdown(); }

    // Bytes of one machine step leave together in the next service().
    void tx(uint8_t byte) override {
        if (!running() || sock_ < 0 || write_broken_) return;
        tx_.push_back(byte);
    }
    bool tx_busy() override { return tx_.size() >= tx_queue_limit; }
    void set_outputs(uint8_t) override {}
    uint8_t inputs() override {
        return machine::line_cts | machine::line_dsr | (running() ? machine::line_dcd : 0);
    }
    void set_break(bool) override {}
    void set_format(const machine::LineFormat&) override {}

    void flush() override {
        if (running() && sock_ >= 0 && !write_broken_ && !tx_.empty()) (void)write_from(sock_, tx_, true);
    }

    int poll_fds(pollfd* out, int max) override {
        int n = 0;
        polled_.listed(out);
        sock_at_ = pid_at_ = err_at_ = -1;
        if (sock_ >= 0 && !read_eof_ && n < max) {
            short events = 0;
            if (rx_.size() < rx_queue_limit) events |= POLLIN;
            if (!tx_.empty() && !write_broken_) events |= POLLOUT;
            sock_at_ = n;
            out[n++] = pollfd{sock_, events, 0};
        }
        if (pidfd_ >= 0 && n < max) {
            pid_at_ = n;
            out[n++] = pollfd{pidfd_, POLLIN, 0};
        }
        if (err_ >= 0 && n < max) {
            err_at_ = n;
            out[n++] = pollfd{err_, POLLIN, 0};
        }
        return n;
    }

    // Only what poll() found ready is read, written or reaped: a board that
    // looks often costs no system call for a descriptor with nothing to do.
    void service(int64_t now_ns) override {
        now_ = now_ns;
        const bool err_ready = polled_.ready(err_at_, POLLIN);
        const bool exited = pidfd_ < 0 || polled_.ready(pid_at_, POLLIN);
        const bool readable = polled_.ready(sock_at_, POLLIN);
        const bool writable = polled_.ready(sock_at_, POLLOUT);
        polled_.forget();
        if (err_ready) copy_stderr();
        if (exited) reap();
        if (sock_ < 0) return;
        if (!read_eof_ && readable) {
            int r = read_into(sock_, rx_, true);
            if (r != 0) read_eof_ = true;  // the child and its children closed their end
        }
        if (!write_broken_ && !tx_.empty() && writable && write_from(sock_, tx_, true) < 0) broken();
    }

    int64_t wake_ns() override {
        if (pid_ > 0 && pidfd_ < 0) return now_ + reap_check_ns;
        return machine::never;
    }

    void shutdown() override {
        ending_ = true;
        if (pid_ > 0 && sock_ >= 0 && !write_broken_) write_from(sock_, tx_, true);  // the last words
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
        ending_ = true;
        copy_stderr();
        close_fd(sock_);
        close_fd(pidfd_);
        close_fd(err_);
    }

    void emergency_restore() override {
        if (pid_ > 0) ::kill(-pid_, SIGTERM);
    }

    int exit_status() const { return status_; }
    void log_header(const std::string& text) { log_write(text.data(), text.size()); }

private:
    bool running() const { return pid_ > 0; }

    void reap() {
        if (pid_ <= 0) return;
        int status = 0;
        pid_t r = ::waitpid(pid_, &status, WNOHANG);
        if (r == pid_ || (r < 0 && errno == ECHILD)) {
            bool seen = r == pid_;
            status_ = status;
            pid_ = 0;
            tx_.clear();
            close_fd(pidfd_);
            if (!ending_ && seen) tell_end(status);
        }
    }

    void tell_end(int status) {
        if (WIFEXITED(status) && (WEXITSTATUS(status) == 127 || WEXITSTATUS(status) == 126)) {
            // The shell's own words are in the log; its path is too long for
            // the row (--help names it).
            notice("could not run (exit status " + std::to_string(WEXITSTATUS(status)) + "): see the exec log");
        } else if (WIFEXITED(status)) {
            notice("the program ended (exit status " + std::to_string(WEXITSTATUS(status)) + ")");
        } else if (WIFSIGNALED(status)) {
            notice("the program was ended by signal " + std::to_string(WTERMSIG(status)));
        }
    }

    void log_write(const char* data, size_t n) {
        if (log_ < 0 && !log_tried_) {
            log_tried_ = true;
            log_ = open_exec_log(&log_size_);
        }
        if (log_ < 0) return;
        if (log_size_ + n > exec_log_limit) {
            // Full: this one becomes the older generation.
            ::close(log_);
            std::string path = exec_log_path();
            ::rename(path.c_str(), (path + ".1").c_str());
            log_ = open_log_file(path);
            log_size_ = 0;
            if (log_ < 0) return;
            if (n > exec_log_limit) n = exec_log_limit;
        }
        ssize_t done = ::write(log_, data, n);  // fails quietly under a file-size limit
        if (done > 0) log_size_ += size_t(done);
    }

    // What the child wrote on stderr, into the log.
    void copy_stderr() {
        while (err_ >= 0) {
            char buffer[4096];
            ssize_t n = ::read(err_, buffer, sizeof buffer);
            if (n > 0) {
                log_write(buffer, size_t(n));
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
            close_fd(err_);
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
    int sock_, pidfd_, err_;
    bool read_eof_ = false, write_broken_ = false, ending_ = false;
    int status_ = 0;
    int log_ = -1;
    size_t log_size_ = 0;
    bool log_tried_ = false;
    int64_t now_ = 0;
    ByteQueue tx_;
    PollAnswers polled_;
    int sock_at_ = -1, pid_at_ = -1, err_at_ = -1;  // where poll_fds() listed them
};

}  // namespace

std::string exec_log_path() {
    auto absolute = [](const char* name) -> std::string {
        const char* v = std::getenv(name);
        return v != nullptr && v[0] == '/' ? v : "";
    };
    std::string dir = absolute("XDG_STATE_HOME");
    if (dir.empty() && !absolute("HOME").empty()) dir = absolute("HOME") + "/.local/state";
    if (dir.empty()) dir = absolute("XDG_RUNTIME_DIR");
    if (dir.empty()) return "";
    return dir + "/gannet/exec.log";
}

std::unique_ptr<HostLine> make_exec_line(const std::string& command, const WiringOptions& options,
                                         std::string* error) {
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) {
        *error = std::string("cannot make a socket pair: ") + std::strerror(errno);
        return nullptr;
    }
    int err[2];
    if (::pipe2(err, O_CLOEXEC) != 0) {
        *error = std::string("cannot make a pipe: ") + std::strerror(errno);
        ::close(sv[0]);
        ::close(sv[1]);
        return nullptr;
    }
    pid_t pid = ::fork();
    if (pid < 0) {
        *error = std::string("cannot start a process: ") + std::strerror(errno);
        for (int fd : {sv[0], sv[1], err[0], err[1]}) ::close(fd);
        return nullptr;
    }
    if (pid == 0) {
        // Only async-signal-safe calls from here to exec.
        ::setpgid(0, 0);  // its own group, so that shutdown ends its children too
        ::dup2(sv[1], 0);
        ::dup2(sv[1], 1);
        ::dup2(err[1], 2);
        struct sigaction dfl {};
        dfl.sa_handler = SIG_DFL;
        for (int sig : {SIGPIPE, SIGINT, SIGQUIT, SIGTERM, SIGHUP, SIGCHLD, SIGTSTP, SIGTTIN, SIGTTOU, SIGXFSZ})
            ::sigaction(sig, &dfl, nullptr);
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        ::execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::setpgid(pid, pid);
    ::close(sv[1]);
    ::close(err[1]);
    set_nonblocking(sv[0]);
    set_nonblocking(err[0]);
    int pidfd = int(::syscall(SYS_pidfd_open, pid, 0));
    if (pidfd >= 0) ::fcntl(pidfd, F_SETFD, FD_CLOEXEC);
    auto line = std::make_unique<ExecLine>(pid, sv[0], pidfd < 0 ? -1 : pidfd, err[0], options);
    line->log_header("--- " + std::to_string(::getpid()) + " exec: " + command + "\n");
    return line;
}

}  // namespace host

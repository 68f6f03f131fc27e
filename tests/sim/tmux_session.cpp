/*
 * Runs a shell command inside a detached tmux session on a server of its own, so that tests can
 * type into it and read its screen. The constructor writes a tmux config and two nested shell
 * scripts into a fresh work directory, starts the session and keeps the pane id that later calls
 * use as their target. Keys, captures and queries go through tmux(), which spawns one tmux client
 * per call and collects its output. The end of the command is learned from a status file written
 * by the outer script, and the wait functions poll the screen or that file. The destructor kills
 * the server and removes the files.
 */
#include "sim/tmux_session.h"

#include "sim/scratch_dir.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

extern char** environ;

namespace sim {

namespace {

// Together with the process id this makes each socket name unique, even when test programs run
// side by side or one test holds several sessions.
std::atomic<int> session_counter{0};

std::string rtrim(std::string s) {
    while (!s.empty() && (s.back() == ' ' || s.back() == '\n' || s.back() == '\r')) s.pop_back();
    return s;
}

using Clock = std::chrono::steady_clock;

// The predicate is tested before the clock, so it runs at least once even with a timeout of 0, and
// once more after the last sleep. The real wait can exceed timeout_ms by one sleep plus the time
// the predicate takes.
template <class Pred>
bool wait_until(Pred pred, int timeout_ms) {
    auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        if (pred()) return true;
        if (Clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

}  // namespace

TmuxSession::TmuxSession(std::string_view command, const std::filesystem::path& dir)
    : TmuxSession(command, dir, Options{}) {}

TmuxSession::TmuxSession(std::string_view command, const std::filesystem::path& dir,
                         const Options& options) {
    int n = session_counter.fetch_add(1);
    socket_ = "gannet-test-" + std::to_string(getpid()) + "-" + std::to_string(n);

    // mkdtemp replaces the X's in place, so the template has to be a writable array.
    char tmpl[] = "/tmp/gannet-tmux-XXXXXX";
    if (!mkdtemp(tmpl)) {
        error_ = std::string("mkdtemp: ") + std::strerror(errno);
        return;
    }
    // Set once the directory exists; an empty work_ tells the destructor and exited() that nothing
    // was created.
    work_ = tmpl;

    {
        // Read before the session exists: size, no status row, keep dead panes.
        std::ofstream conf(work_ / "tmux.conf");
        // The braces around each stream close it, and so flush the file, before tmux or a shell
        // reads it.
        conf << "set -g status off\n"
             << "set -g remain-on-exit on\n"
             << "set -g default-terminal " << options.term << "\n"
             << "set -g default-size " << options.columns << "x" << options.rows << "\n"
             << "set -g history-limit 100\n"
             << "set -sg escape-time 0\n";
    }
    {
        // The command line in a script of its own, so that its `exit` ends
        // only it and the status still gets recorded.
        std::ofstream cmd(work_ / "command.sh");
        cmd << command << "\n";
    }
    {
        std::ofstream run(work_ / "run.sh");
        run << "export LANG=C.UTF-8 LC_ALL=C.UTF-8\n";
        // The single quotes keep blanks and $ in a value from being interpreted by the shell.
        for (const std::string& e : options.env) run << "export '" << e << "'\n";
        run << "/bin/sh '" << (work_ / "command.sh").string() << "'\n";
        // The status is written under another name and then renamed within the same directory.
        // exited() tests for the final name, so it cannot find a file that is still empty.
        run << "echo $? > '" << (work_ / "status.tmp").string() << "' && mv '"
            << (work_ / "status.tmp").string() << "' '" << (work_ / "status").string()
            << "'\n";
        // Keep the pane alive so its last screen stays exactly as the
        // command left it (tmux's dead-pane notice would scroll it).
        run << "exec sleep 1000000\n";
    }

    std::string out;
    // -d lets the client return at once, and -P -F makes it print the ids, for example "%0 4711".
    // Because of the exec, the reported pid is that of the shell running run.sh, the parent of the
    // command's shell.
    int rc = tmux({"-f", (work_ / "tmux.conf").string(), "new-session", "-d", "-s", "main",
                   "-x", std::to_string(options.columns), "-y", std::to_string(options.rows),
                   "-c", dir.string(), "-P", "-F", "#{pane_id} #{pane_pid}",
                   "exec /bin/sh '" + (work_ / "run.sh").string() + "'"},
                  &out);
    if (rc != 0) {
        error_ = "tmux new-session failed (" + std::to_string(rc) + ")";
        return;
    }
    std::istringstream in(out);
    in >> pane_ >> shell_pid_;
    if (pane_.empty()) {
        error_ = "tmux gave no pane id";
        return;
    }
    ok_ = true;
}

TmuxSession::~TmuxSession() {
    // Also runs after a constructor that returned early; the result is ignored, since there may be
    // no server to kill.
    tmux({"kill-server"});
    // The server leaves its socket behind.
    const char* tmpdir = std::getenv("TMUX_TMPDIR");
    // The same path tmux builds for -L sockets: TMUX_TMPDIR or /tmp, then tmux-UID. An empty
    // variable counts as unset.
    std::filesystem::path sockdir = std::filesystem::path(tmpdir && *tmpdir ? tmpdir : "/tmp") /
                                    ("tmux-" + std::to_string(getuid()));
    std::error_code ec;
    std::filesystem::remove(sockdir / socket_, ec);
    if (!work_.empty()) {
        std::filesystem::remove_all(work_, ec);
    }
}

// Returns -1 when the pipe or the spawn fails, leaving *out untouched, and also when tmux dies
// from a signal.
int TmuxSession::tmux(const std::vector<std::string>& args, std::string* out) const {
    std::vector<std::string> full{"tmux", "-L", socket_};
    full.insert(full.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // The pointers refer into the strings of `full`, which therefore must not change from here
    // until the spawn.
    for (std::string& a : full) argv.push_back(a.data());
    argv.push_back(nullptr);

    int pipefd[2];
    // Close-on-exec leaves the child with just the copy on descriptor 1. A further inherited write
    // end could stay open in a long-lived process and hold back the end of file awaited below.
    if (pipe2(pipefd, O_CLOEXEC) != 0) return -1;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&fa, pipefd[1], 1);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid;
    int err = posix_spawnp(&pid, "tmux", &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    // As long as the parent held its own write end, read() would never report the end of the
    // output.
    close(pipefd[1]);
    if (err != 0) {
        close(pipefd[0]);
        return -1;
    }
    std::string text;
    char buf[4096];
    // Drained before waitpid: a client blocked on a full pipe would not exit.
    for (;;) {
        ssize_t got = read(pipefd[0], buf, sizeof buf);
        if (got > 0) {
            text.append(buf, static_cast<size_t>(got));
        } else if (got < 0 && errno == EINTR) {
            continue;
        } else {
            break;
        }
    }
    close(pipefd[0]);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (out) *out = std::move(text);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void TmuxSession::send_text(std::string_view text) {
    if (text.empty()) return;
    tmux({"send-keys", "-t", pane_, "-l", std::string(text)});
}

void TmuxSession::send_key(std::string_view name) {
    tmux({"send-keys", "-t", pane_, std::string(name)});
}

void TmuxSession::send_bytes(std::string_view bytes) {
    if (bytes.empty()) return;
    std::vector<std::string> args{"send-keys", "-t", pane_, "-H"};
    char hex[4];
    // Unsigned, so that a byte such as 0xFF becomes "ff" and not a sign-extended number; two
    // digits and the NUL fit into hex.
    for (unsigned char c : bytes) {
        std::snprintf(hex, sizeof hex, "%02x", c);
        args.emplace_back(hex);
    }
    tmux(args);
}

std::string TmuxSession::capture() const {
    std::string out;
    tmux({"capture-pane", "-p", "-t", pane_}, &out);
    std::istringstream in(out);
    std::string line, joined;
    bool first = true;
    while (std::getline(in, line)) {
        if (!first) joined += '\n';
        joined += rtrim(line);
        first = false;
    }
    // Cuts the empty rows at the bottom, so the text ends with the last row that shows something;
    // blank rows above it remain as empty lines.
    return rtrim(joined);
}

std::string TmuxSession::capture_styled() const {
    std::string out;
    tmux({"capture-pane", "-p", "-e", "-t", pane_}, &out);
    return out;
}

std::string TmuxSession::row(int r) const {
    std::string out;
    tmux({"capture-pane", "-p", "-t", pane_}, &out);
    std::istringstream in(out);
    std::string line;
    for (int i = 1; std::getline(in, line); ++i) {
        if (i == r) return rtrim(line);
    }
    return "";
}

std::pair<int, int> TmuxSession::cursor() const {
    std::string out;
    tmux({"display-message", "-p", "-t", pane_, "#{cursor_x} #{cursor_y}"}, &out);
    // tmux counts from 0. If it prints nothing, both stay -1 and the result is (0, 0), which is no
    // valid cell.
    int x = -1, y = -1;
    std::istringstream in(out);
    in >> x >> y;
    return {x + 1, y + 1};
}

bool TmuxSession::alternate_screen() const {
    std::string out;
    tmux({"display-message", "-p", "-t", pane_, "#{alternate_on}"}, &out);
    return rtrim(out) == "1";
}

bool TmuxSession::wait_for_text(std::string_view text, int timeout_ms) const {
    // Rows are joined by '\n' and their trailing blanks are cut, so a text wrapped over two rows,
    // or one ending in a blank at the end of a row, does not match as typed.
    return wait_until([&] { return capture().find(text) != std::string::npos; }, timeout_ms);
}

bool TmuxSession::wait_for_text_gone(std::string_view text, int timeout_ms) const {
    return wait_until([&] { return capture().find(text) == std::string::npos; }, timeout_ms);
}

bool TmuxSession::wait_for_exit(int timeout_ms) const {
    return wait_until([&] { return exited(); }, timeout_ms);
}

bool TmuxSession::exited() const {
    // Without a work directory no command was started, so wait_for_exit need not sit out its
    // timeout.
    if (work_.empty()) return true;
    return std::filesystem::exists(work_ / "status");
}

int TmuxSession::exit_status() const {
    if (!exited()) return -1;
    std::string s = read_file(work_ / "status");
    return std::atoi(s.c_str());
}

// Takes one snapshot of pid and parent pairs, grows the set of descendants from it, then compares
// names. The pane's shell itself is the first candidate.
pid_t TmuxSession::find_process(std::string_view name) const {
    if (shell_pid_ <= 0) return -1;
    // Walk /proc for descendants of the pane's shell.
    std::vector<pid_t> family{shell_pid_};
    bool grew = true;
    std::vector<std::pair<pid_t, pid_t>> all;  // pid, ppid
    if (DIR* d = opendir("/proc")) {
        while (dirent* e = readdir(d)) {
            pid_t pid = std::atoi(e->d_name);
            if (pid <= 0) continue;
            std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
            // The line reads "pid (name) state ppid ...", and the name may itself hold blanks or
            // parentheses, so the fields are counted from the last ')'.
            size_t close_paren = stat.rfind(')');
            if (close_paren == std::string::npos) continue;
            std::istringstream in(stat.substr(close_paren + 2));
            char state;
            pid_t ppid = 0;
            in >> state >> ppid;
            all.emplace_back(pid, ppid);
        }
        closedir(d);
    }
    // Repeated until a pass adds nothing, because a child can be listed before its parent. With
    // shell 5 and the pairs (20,10), (10,5), the first pass adds 10 and the second 20.
    while (grew) {
        grew = false;
        for (auto [pid, ppid] : all) {
            bool parent_in = false, self_in = false;
            for (pid_t f : family) {
                parent_in |= f == ppid;
                self_in |= f == pid;
            }
            if (parent_in && !self_in) {
                family.push_back(pid);
                grew = true;
            }
        }
    }
    for (pid_t pid : family) {
        std::string comm = rtrim(read_file("/proc/" + std::to_string(pid) + "/comm"));
        // The kernel cuts comm to 15 characters, so a longer name is cut alike before comparing.
        if (comm == name.substr(0, 15)) return pid;
    }
    return -1;
}

void TmuxSession::resize(int columns, int rows) {
    tmux({"resize-window", "-t", pane_, "-x", std::to_string(columns), "-y", std::to_string(rows)});
}

}  // namespace sim

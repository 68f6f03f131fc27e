// A real terminal for end-to-end tests: runs a shell command in a detached
// tmux session of a fixed size on a private tmux server, types keys into
// it and reads the screen back as text.
//
//   sim::TmuxSession t("/path/to/gannet --com1 loopback", dir);
//   ASSERT_TRUE(t.wait_for_text(fixture::title, 5000)) << t.capture();
//   t.send_text("hello");
//   t.send_key("M-x");
//   t.send_text("y");
//   ASSERT_TRUE(t.wait_for_exit(5000));
//   EXPECT_EQ(t.exit_status(), 0);
//
// The command runs under /bin/sh in `dir` with LANG/LC_ALL set to C.UTF-8;
// when it ends the pane keeps its last screen, and the exit status of the
// command line is recorded. The tmux
// server and the temporary files go away with the object.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace sim {

class TmuxSession {
public:
    struct Options {
        int columns = 80;
        int rows = 25;
        // TERM inside the pane (one tmux emulates well and ncurses knows).
        std::string term = "screen";
        // Extra environment for the command, as NAME=VALUE.
        std::vector<std::string> env;
    };

    TmuxSession(std::string_view command, const std::filesystem::path& dir);
    TmuxSession(std::string_view command, const std::filesystem::path& dir, const Options& options);
    ~TmuxSession();
    TmuxSession(const TmuxSession&) = delete;
    TmuxSession& operator=(const TmuxSession&) = delete;

    // False when tmux could not start the session (error() says why).
    bool ok() const { return ok_; }
    const std::string& error() const { return error_; }

    // Typed text, byte for byte (no key names interpreted).
    void send_text(std::string_view text);
    // One named key as tmux knows it: "Enter", "Escape", "PageDown", "PageUp",
    // "Home", "End", "Up", "BSpace", "F1", "M-x" (Alt-x), "C-c", ...
    void send_key(std::string_view name);
    // Raw bytes to the pane (written as hex keys: no interpretation at all).
    void send_bytes(std::string_view bytes);

    // The pane as text, UTF-8, one line per row joined by '\n', trailing
    // blanks of each row cut.
    std::string capture() const;
    // The same with each cell's colours and attributes as SGR sequences.
    std::string capture_styled() const;
    // Row r (1-based) of the pane, trailing blanks cut; "" past the end.
    std::string row(int r) const;
    // The cursor, 1-based (column, row).
    std::pair<int, int> cursor() const;
    // Whether the application has the alternate screen on.
    bool alternate_screen() const;

    // Waits (real time) until text appears anywhere on the pane.
    bool wait_for_text(std::string_view text, int timeout_ms) const;
    // Waits until text is no longer on the pane.
    bool wait_for_text_gone(std::string_view text, int timeout_ms) const;
    // Waits until the command has ended.
    bool wait_for_exit(int timeout_ms) const;

    bool exited() const;
    // Exit status of the command line (128+n after signal n); -1 while it runs.
    int exit_status() const;

    // The shell that runs the command (the pane's process); -1 if unknown.
    pid_t shell_pid() const { return shell_pid_; }
    // A process started under the pane whose name (/proc/PID/comm, at most
    // 15 characters) is `name`; -1 if none.
    pid_t find_process(std::string_view name) const;

    // Changes the pane's size, as a user resizing the window would.
    void resize(int columns, int rows);

    // tmux with this session's server; returns tmux's exit status and
    // leaves its standard output in *out.
    int tmux(const std::vector<std::string>& args, std::string* out = nullptr) const;

private:
    std::string socket_;
    std::filesystem::path work_;  // scripts, status file, tmux config
    std::string pane_;            // "%N"
    pid_t shell_pid_ = -1;
    bool ok_ = false;
    std::string error_;
};

}  // namespace sim

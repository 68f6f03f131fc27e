#include "host/screen/signals.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "host/capture_file.h"
#include "host/line/host_line.h"

namespace host {

volatile sig_atomic_t signal_terminate = 0;
volatile sig_atomic_t signal_stop = 0;
volatile sig_atomic_t signal_continue = 0;
volatile sig_atomic_t signal_resize = 0;

namespace {

// Everything the fatal handler touches is prepared in advance, in plain
// static storage.
struct Emergency {
    volatile sig_atomic_t terminal_set = 0;
    int termios_fd = -1;
    int output_fd = -1;
    termios saved{};
    char reset[256] = {};
    size_t reset_length = 0;
    HostLine* lines[4] = {};
    volatile sig_atomic_t line_count = 0;
};
Emergency emergency;

alignas(16) char alternate_stack[64 * 1024];

constexpr int fatal_signals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};

int wake_pipe[2] = {-1, -1};

void wake_board() {
    int saved = errno;
    if (wake_pipe[1] >= 0) {
        ssize_t ignored = write(wake_pipe[1], "", 1);  // a full pipe wakes it all the same
        (void)ignored;
    }
    errno = saved;
}

void on_terminate(int sig) {
    if (signal_terminate == 0) signal_terminate = sig;
    wake_board();
}
void on_stop(int) {
    signal_stop = 1;
    wake_board();
}
void on_continue(int) {
    signal_continue = 1;
    wake_board();
}
void on_resize(int) {
    signal_resize = 1;
    wake_board();
}

void on_fatal(int sig) {
    // Async-signal-safe calls only.
    if (emergency.terminal_set) {
        tcsetattr(emergency.termios_fd, TCSANOW, &emergency.saved);
        ssize_t ignored = write(emergency.output_fd, emergency.reset, emergency.reset_length);
        (void)ignored;
    }
    int count = emergency.line_count;
    for (int i = 0; i < count; i++) {
        if (emergency.lines[i]) emergency.lines[i]->emergency_restore();
    }
    capture_emergency_flush();
    // SA_RESETHAND has put the default action back; SA_NODEFER lets this
    // raise take effect at once (a fault would also recur on return).
    raise(sig);
}

void handle(int sig, void (*handler)(int), int flags) {
    struct sigaction sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sa_handler = handler;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = flags;
    sigaction(sig, &sa, nullptr);
}

}  // namespace

int signal_wake_fd() { return wake_pipe[0]; }

void drain_signal_wake() {
    if (wake_pipe[0] < 0) return;
    char buffer[64];
    while (read(wake_pipe[0], buffer, sizeof buffer) > 0) {
    }
}

void install_signal_handlers() {
    if (wake_pipe[0] < 0 && pipe2(wake_pipe, O_NONBLOCK | O_CLOEXEC) != 0) wake_pipe[0] = wake_pipe[1] = -1;
    stack_t ss;
    std::memset(&ss, 0, sizeof ss);
    ss.ss_sp = alternate_stack;
    ss.ss_size = sizeof alternate_stack;
    sigaltstack(&ss, nullptr);

    for (int sig : fatal_signals) handle(sig, on_fatal, SA_ONSTACK | SA_RESETHAND | SA_NODEFER);
    // SA_RESTART is left out on purpose: a poll() in progress should end.
    handle(SIGTERM, on_terminate, 0);
    handle(SIGHUP, on_terminate, 0);
    handle(SIGINT, on_terminate, 0);
    handle(SIGTSTP, on_stop, 0);
    handle(SIGCONT, on_continue, 0);
    handle(SIGWINCH, on_resize, 0);
    // A line's peer going away is an error code from write(), not a death.
    handle(SIGPIPE, SIG_IGN, 0);
}

void set_emergency_terminal(int termios_fd, const termios& saved, int output_fd, const char* reset,
                            size_t length) {
    emergency.terminal_set = 0;
    emergency.termios_fd = termios_fd;
    emergency.output_fd = output_fd;
    emergency.saved = saved;
    if (length > sizeof emergency.reset) length = sizeof emergency.reset;
    std::memcpy(emergency.reset, reset, length);
    emergency.reset_length = length;
    emergency.terminal_set = 1;
}

void clear_emergency_terminal() { emergency.terminal_set = 0; }

void set_emergency_lines(HostLine* const* lines, int count) {
    emergency.line_count = 0;
    if (count > 4) count = 4;
    for (int i = 0; i < count; i++) emergency.lines[i] = lines[i];
    emergency.line_count = count;
}

void stop_process() {
    handle(SIGTSTP, SIG_DFL, 0);
    sigset_t set, old;
    sigemptyset(&set);
    sigaddset(&set, SIGTSTP);
    sigprocmask(SIG_UNBLOCK, &set, &old);
    raise(SIGTSTP);  // stopped here until SIGCONT
    sigprocmask(SIG_SETMASK, &old, nullptr);
    handle(SIGTSTP, on_stop, 0);
}

}  // namespace host

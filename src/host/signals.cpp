#include "host/signals.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "host/capture_file.h"
#include "host/disk_posix.h"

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
    EmergencyRestore* lines[4] = {};
    volatile sig_atomic_t line_count = 0;
};
Emergency emergency;

alignas(16) char alternate_stack[64 * 1024];

// What each signal does to us. Every signal whose default action would end
// the process gives the terminal back first: in order through the board
// where the signal comes from outside, restoring and dying of it where the
// default also writes a core (or the fault would recur).
enum class Action { orderly, fatal, ignore, stop, resume, resize };

struct SignalRule {
    int sig;
    Action action;
};

constexpr SignalRule rules[] = {
    {SIGHUP, Action::orderly},    {SIGINT, Action::orderly},    {SIGTERM, Action::orderly},
    {SIGUSR1, Action::orderly},   {SIGUSR2, Action::orderly},   {SIGALRM, Action::orderly},
    {SIGVTALRM, Action::orderly}, {SIGPROF, Action::orderly},   {SIGIO, Action::orderly},
    {SIGPWR, Action::orderly},    {SIGSTKFLT, Action::orderly},
    {SIGQUIT, Action::fatal},     {SIGTRAP, Action::fatal},     {SIGSYS, Action::fatal},
    {SIGXCPU, Action::fatal},     {SIGSEGV, Action::fatal},     {SIGBUS, Action::fatal},
    {SIGFPE, Action::fatal},      {SIGILL, Action::fatal},      {SIGABRT, Action::fatal},
    // A line's peer going away is an error code from write(), not a death;
    // a file-size limit is a failed write, which the program reports.
    {SIGPIPE, Action::ignore},    {SIGXFSZ, Action::ignore},
    // The terminal's stops, also those sent from outside: the terminal is
    // given back first, then the same signal stops us.
    {SIGTSTP, Action::stop},      {SIGTTIN, Action::stop},      {SIGTTOU, Action::stop},
    {SIGCONT, Action::resume},    {SIGWINCH, Action::resize},
};

// Which stop came last: stop_process() stops with it.
volatile sig_atomic_t stop_signal = SIGTSTP;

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
void on_stop(int sig) {
    stop_signal = sig;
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
    erase_unfinished_files();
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

void apply(int sig, Action action) {
    // SA_RESTART is left out on purpose: a poll() in progress should end.
    switch (action) {
    case Action::orderly: handle(sig, on_terminate, 0); break;
    case Action::fatal: handle(sig, on_fatal, SA_ONSTACK | SA_RESETHAND | SA_NODEFER); break;
    case Action::ignore: handle(sig, SIG_IGN, 0); break;
    case Action::stop: handle(sig, on_stop, 0); break;
    case Action::resume: handle(sig, on_continue, 0); break;
    case Action::resize: handle(sig, on_resize, 0); break;
    }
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

    for (const SignalRule& rule : rules) apply(rule.sig, rule.action);
    // The real-time signals end a process by default too.
    for (int sig = SIGRTMIN; sig <= SIGRTMAX; sig++) apply(sig, Action::orderly);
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

void set_emergency_lines(EmergencyRestore* const* lines, int count) {
    emergency.line_count = 0;
    if (count > 4) count = 4;
    for (int i = 0; i < count; i++) emergency.lines[i] = lines[i];
    emergency.line_count = count;
}

void stop_process() {
    const int sig = stop_signal;
    handle(sig, SIG_DFL, 0);
    sigset_t set, old;
    sigemptyset(&set);
    sigaddset(&set, sig);
    sigprocmask(SIG_UNBLOCK, &set, &old);
    raise(sig);  // stopped here until SIGCONT
    sigprocmask(SIG_SETMASK, &old, nullptr);
    handle(sig, on_stop, 0);
    // In the background, giving the terminal back raised another stop; the
    // one just ended answered it.
    signal_stop = 0;
    stop_signal = SIGTSTP;
}

}  // namespace host

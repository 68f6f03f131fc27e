// Signals of the host process, one table (signals.cpp) for all of them.
// Handlers of the signals sent from outside only set a flag; the real-time
// board acts on the flags between two steps of the machine, and ends in
// order on those that would end the process. The ones that write a core
// (faults, SIGQUIT, SIGXCPU) restore the user's terminal and the lines and
// erase unfinished files on an alternate stack, then die with the default
// action. SIGPIPE and SIGXFSZ are ignored: a failed write says it.
#pragma once

#include <signal.h>
#include <termios.h>

#include <cstddef>

namespace host {

// What a fatal signal asks of each line: put its device back, with only
// async-signal-safe calls. The lines (host::HostLine) are such things.
class EmergencyRestore {
public:
    virtual void emergency_restore() {}

protected:
    ~EmergencyRestore() = default;
};

// The first signal that ends us in order (SIGTERM, SIGHUP, SIGINT, ...), else 0.
extern volatile sig_atomic_t signal_terminate;
extern volatile sig_atomic_t signal_stop;      // SIGTSTP, SIGTTIN or SIGTTOU
extern volatile sig_atomic_t signal_continue;  // SIGCONT
extern volatile sig_atomic_t signal_resize;    // SIGWINCH

// Becomes readable when one of the signals above comes, so that a signal
// arriving just before the board goes to sleep in poll() still wakes it;
// -1 before the handlers are installed. drain_signal_wake() empties it.
int signal_wake_fd();
void drain_signal_wake();

// Installs every handler (before the screen library looks, so it keeps
// its hands off them) and the alternate stack for the fatal ones.
void install_signal_handlers();

// What a fatal signal puts back: the terminal's saved modes and a reset
// sequence (leave the alternate screen, show the cursor) for output_fd.
// The data is copied; the call is made once the screen has been taken.
void set_emergency_terminal(int termios_fd, const termios& saved, int output_fd, const char* reset,
                            size_t length);
void clear_emergency_terminal();
// The lines whose emergency_restore() a fatal signal calls (up to 4).
void set_emergency_lines(EmergencyRestore* const* lines, int count);

// Stops the process the way the last stop signal (SIGTSTP, SIGTTIN or
// SIGTTOU) would have; returns after SIGCONT.
void stop_process();

}  // namespace host

// A line backend of the host: a machine::Line that also tells the real-time
// board which file descriptors to wait on, and moves its bytes when they
// are ready. One file per kind of line (line_pty.cpp, line_tcp.cpp, ...).
#pragma once

#include <poll.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "host/signals.h"
#include "machine/line.h"

namespace host {

class HostLine : public machine::Line, public EmergencyRestore {
public:
    // Descriptors to wait on with their events; returns how many were
    // written (at most max). Called before every poll() of the board,
    // which keeps `out` in place, with poll()'s answers in revents, until
    // the service() that follows: a backend may look there to skip the
    // calls that would find nothing.
    virtual int poll_fds(pollfd* out, int max) = 0;
    // Before every poll_fds(): what the UART queued since the last look is
    // written now, as far as the descriptor takes it without blocking, so
    // that a line which can almost always take more needs no poll() of its
    // own for it. Errors are left for service() to find.
    virtual void flush() {}
    // Non-blocking I/O after poll() returned (whatever it said): read what
    // is readable into the backend's queue, write what waits, notice a
    // closed peer. `now_ns` is the machine's clock.
    virtual void service(int64_t now_ns) = 0;
    // What the board calls: service() with the change reported. A host
    // line changes only there and in the UART's own calls (a byte taken or
    // sent, the outputs, the format), never with time alone, so the
    // machine leaves it alone between the board's looks.
    void serve(int64_t now_ns) {
        service(now_ns);
        changed();
    }
    bool reports_changes() const override { return true; }
    // When the backend wants service() again without any descriptor being
    // ready (a guard time, a retry), on the machine's clock; never if not.
    virtual int64_t wake_ns() { return machine::never; }
    // Normal way out: put the device back, release locks, end children.
    virtual void shutdown() {}
    // From a fatal signal handler: only async-signal-safe calls
    // (tcsetattr, close, unlink of a name prepared in advance).
    void emergency_restore() override {}
    // Names the line in its host notices ("COM3: tcp:127.0.0.1:23").
    virtual void set_label(const std::string& label) { label_ = label; }

protected:
    // A host notice about this line: its label, then `what`.
    void notice(const std::string& what) const;

private:
    std::string label_;
};

// Builds the line for a wiring ("loopback", "pty:PATH", "exec:CMD",
// "tty:PATH", "tcp:HOST:PORT", "telnet:HOST:PORT", "modem", ...). On a bad
// or unusable wiring returns nullptr with a one-line message in *error.
std::unique_ptr<HostLine> make_line(std::string_view wiring, std::string* error);
// A wiring's fields as make_line reads them: ",," is a comma inside one.
std::vector<std::string> wiring_fields(std::string_view wiring);

// The one-paragraph explanation of the wiring forms for --help, from the
// table of kinds.
std::string wiring_help();

// The four ports' lines as main wired them (`given`: named by a --comN):
// labels them for their notices, and lets the first port the program opens
// tell about a --comN it does not use.
void wire_ports(const std::unique_ptr<HostLine>* lines, const std::string* wirings, const bool* given);

}  // namespace host

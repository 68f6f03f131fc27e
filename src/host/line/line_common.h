// Pieces shared by the line backends: the options of a wiring, the
// queues every backend keeps, non-blocking fd helpers and the constructors
// that make_line() chooses between.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>

#include "host/clock.h"
#include "host/line/host_line.h"

namespace host {

// Received bytes wait here until the UART takes them; past this the backend
// stops reading its descriptor and lets the kernel (and the peer) hold on.
constexpr size_t rx_queue_limit = 64 * 1024;
// Bytes for the far side beyond this make the line busy for the UART.
constexpr size_t tx_queue_limit = 16 * 1024;

struct WiringOptions {
    bool paced = true;    // pace=on|off
    bool server = false;  // server=on|off (tcp, telnet)
    bool cts_on = false;  // cts=on: the cable has CTS tied on (tty)
    std::string listen;   // listen=[ADDR:]PORT (modem)
};

using ByteQueue = std::deque<uint8_t>;

// What the board's poll() said of a backend's own descriptors, for its
// service(): the list poll_fds() wrote stays in place until then (see
// HostLine::poll_fds), so a descriptor with nothing to do costs no call.
class PollAnswers {
public:
    // In poll_fds(): where the list begins.
    void listed(const pollfd* list) { list_ = list; }
    // In service(), for the descriptor at `at` of the list (-1: not listed,
    // never ready): whether poll() found it ready for `events` (or hung up,
    // or in error). Without a poll since, anything may be ready.
    bool ready(int at, short events) const {
        if (!list_) return true;
        return at >= 0 && (list_[at].revents & (events | POLLHUP | POLLERR | POLLNVAL)) != 0;
    }
    // What poll() said of it; -1 without a poll since.
    int revents(int at) const { return !list_ ? -1 : at >= 0 ? list_[at].revents : 0; }
    // At the end of service(): the list is the board's again.
    void forget() { list_ = nullptr; }

private:
    const pollfd* list_ = nullptr;
};

// A backend whose received bytes wait in a queue of its own until the UART
// takes them.
class QueuedLine : public HostLine {
public:
    explicit QueuedLine(bool paced) : paced_(paced) {}
    bool rx_ready() override { return !rx_.empty(); }
    uint8_t rx_take() override {
        if (rx_.empty()) return 0;
        uint8_t b = rx_.front();
        rx_.pop_front();
        return b;
    }
    bool paced() override { return paced_; }

protected:
    ByteQueue rx_;

private:
    bool paced_;
};

// Reads what fd has into rx, never past rx_queue_limit. Returns 0 when the
// fd is drained (or the queue full), 1 at end of file, -errno on an error.
// On a stream socket a short read is all there was: the next poll() tells
// of more (and of the end), without a read that would find nothing.
int read_into(int fd, ByteQueue& rx, bool socket = false);
// Writes from the front of tx as far as the fd takes. Sockets are written
// with MSG_NOSIGNAL. Returns 0, or -errno on an error other than EAGAIN.
int write_from(int fd, ByteQueue& tx, bool socket);

void set_nonblocking(int fd);

// A TCP port written in decimal digits only, 1 to 65535; 0 for anything
// else (a sign, a space, a name, a number that would wrap).
int parse_port(const std::string& text);

// Splits "HOST:PORT" at the last colon; "[::1]:23" loses its brackets.
// An empty host stays empty. false when there is no colon or the port is
// not one (see parse_port).
bool split_host_port(const std::string& address, std::string* host, std::string* port);

std::unique_ptr<HostLine> make_loopback_line(const WiringOptions& options);
std::unique_ptr<HostLine> make_none_line(const WiringOptions& options);
std::unique_ptr<HostLine> make_pty_line(const std::string& path, const WiringOptions& options,
                                        std::string* error);
std::unique_ptr<HostLine> make_exec_line(const std::string& command, const WiringOptions& options,
                                         std::string* error);
std::unique_ptr<HostLine> make_tty_line(const std::string& path, const WiringOptions& options,
                                        std::string* error);
std::unique_ptr<HostLine> make_tcp_line(const std::string& address, bool telnet,
                                        const WiringOptions& options, std::string* error);
std::unique_ptr<HostLine> make_modem_line(const WiringOptions& options, std::string* error);
struct HayesModem;
// The Hayes core behind a line make_modem_line made, to watch (nullptr for
// any other line).
const HayesModem* modem_line_core(const HostLine* line);

// Where exec: children's stderr goes: the user's own state directory
// ($XDG_STATE_HOME, else ~/.local/state, else $XDG_RUNTIME_DIR), in
// gannet/exec.log; "" when there is none. Past exec_log_limit bytes the
// log becomes exec.log.1 and a new one starts.
std::string exec_log_path();
constexpr size_t exec_log_limit = 256 * 1024;

}  // namespace host

// One TCP connection for the tcp, telnet and modem lines: a non-blocking
// connect over every address a name resolves to (or an accepted caller),
// the received bytes through the telnet filter when it speaks telnet, and
// the bytes waiting to go.
#pragma once

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>

#include <string>
#include <vector>

#include "host/line/line_common.h"
#include "host/line/telnet_filter.h"

namespace host {

struct NetAddress {
    sockaddr_storage address{};
    socklen_t length = 0;
};

// Resolves HOST and PORT (a number or a service name); false with a
// message when they do not.
bool resolve(const std::string& host, const std::string& port, std::vector<NetAddress>* out,
             std::string* error);

// A name being resolved without holding the caller up (a lookup can take
// seconds; the screen and the keys must not wait for it). An address
// written as numbers resolves at once.
class NetLookup {
public:
    enum class State { idle, pending, done, failed };

    NetLookup() = default;
    NetLookup(const NetLookup&) = delete;
    NetLookup& operator=(const NetLookup&) = delete;
    ~NetLookup() { cancel(); }

    void start(const std::string& host, const std::string& port);
    // Looks whether the answer has come; the addresses when done.
    State poll(std::vector<NetAddress>* out);
    // Forgets the lookup (one still running finishes on its own).
    void cancel();
    bool pending() const { return job_ != nullptr; }

    struct Job;

private:
    Job* job_ = nullptr;
    std::vector<NetAddress> ready_;
    State ready_state_ = State::idle;
};

// A non-blocking listening socket; -1 with a message.
int listen_on(const std::string& host, const std::string& port, std::string* error);
// The next caller waiting on a listening socket, non-blocking; -1 if none.
int accept_caller(int listener);

class NetConnection {
public:
    enum class Event { none, connected, failed, closed };
    enum class Failure { none, refused, unreachable, other };

    NetConnection() = default;
    NetConnection(const NetConnection&) = delete;
    NetConnection& operator=(const NetConnection&) = delete;
    ~NetConnection() { close(); }

    void connect_to(const std::vector<NetAddress>& addresses, bool telnet);
    void adopt(int fd, bool telnet);
    void close();

    bool idle() const { return fd_ < 0; }
    bool connecting() const { return fd_ >= 0 && connecting_; }
    bool open() const { return fd_ >= 0 && !connecting_; }
    Failure failure() const { return failure_; }

    // Reads only when `want_input`; the received data goes to rx.
    // `revents`: what the board's poll() said of fd() (as listed by
    // poll_fds), so nothing is tried that poll() found not ready; -1 when
    // not known.
    int poll_fds(pollfd* out, int max, bool want_input) const;
    Event service(ByteQueue& rx, bool want_input, int revents = -1);

    // Queued: the bytes of one machine step leave together in the next
    // service(), or when the connection is closed.
    void send(uint8_t byte);
    void send_break();
    size_t pending() const { return tx_.size(); }
    // Writes what is queued as far as the socket takes it now; an error is
    // left for service(), which closes.
    void flush();
    // How many times the peer signalled urgent data (telnet Synch).
    unsigned urgent_count() const { return urgent_; }
    // How many telnet subnegotiations ran too long and were given up.
    unsigned cut_count() const { return cut_; }
    const TelnetFilter& filter() const { return filter_; }
    bool telnet() const { return telnet_; }
    int fd() const { return fd_; }

private:
    bool try_next_address();
    void started();
    void queue(const std::string& bytes);

    int fd_ = -1;
    bool connecting_ = false;
    bool telnet_ = false;
    Failure failure_ = Failure::none;
    std::vector<NetAddress> addresses_;
    size_t next_address_ = 0;
    TelnetFilter filter_;
    ByteQueue tx_;
    unsigned urgent_ = 0;
    unsigned cut_ = 0;
};

void urgent_inline(int fd);

// The host notice of a line whose telnet peer began a subnegotiation that
// ran past its option's longest; what came after it was taken as data.
constexpr const char* telnet_cut_notice = "sent a telnet subnegotiation without its end";

}  // namespace host

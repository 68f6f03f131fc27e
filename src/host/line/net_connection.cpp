/*
 * Turns host names into addresses and carries bytes over one non-blocking TCP socket, raw or
 * telnet. A connection begins in connect_to(), which walks an address list, or in adopt() with an
 * accepted socket; both paths meet in started(). After that service() finishes the connect, moves
 * received bytes into the caller's queue and writes out tx_, which send(), send_break() and telnet
 * replies fill. NetLookup resolves in the background and has to be polled, while resolve() blocks,
 * and so does listen_on() through it. Lookups that cannot be cancelled in time wait on a shared
 * list until they finish.
 */
#include "host/line/net_connection.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace host {

namespace {

// Copies the addresses in resolver order, which is also the order they are tried in, so the caller
// can free the list at once.
void take_addresses(addrinfo* list, std::vector<NetAddress>* out) {
    out->clear();
    for (addrinfo* a = list; a; a = a->ai_next) {
        NetAddress n;
        std::memcpy(&n.address, a->ai_addr, a->ai_addrlen);
        n.length = a->ai_addrlen;
        out->push_back(n);
    }
}

}  // namespace

// getaddrinfo_a's request and what it points to, which must stay put until
// the lookup has finished, even when nobody wants the answer any more.
struct NetLookup::Job {
    // The request keeps bare pointers into these strings, hints and itself, so a Job is never
    // copied or moved.
    std::string host, port;
    addrinfo hints{};
    gaicb request{};
    gaicb* list[1] = {&request};
    Job* next_abandoned = nullptr;
};

namespace {

// Shared by every NetLookup without a lock, so start() and cancel() belong on one thread.
NetLookup::Job* abandoned = nullptr;

bool finished(gaicb& request) { return ::gai_error(&request) != EAI_INPROGRESS; }

// Only for a finished request: the resolver still writes into a running one. A failed lookup has
// no result to free.
void release(NetLookup::Job* job) {
    if (job->request.ar_result) ::freeaddrinfo(job->request.ar_result);
    delete job;
}

// Abandoned lookups that have finished meanwhile.
void sweep_abandoned() {
    // Walking the links rather than the jobs lets the head be unlinked the same way as a later
    // entry.
    NetLookup::Job** link = &abandoned;
    while (*link) {
        NetLookup::Job* job = *link;
        if (finished(job->request)) {
            *link = job->next_abandoned;
            release(job);
        } else {
            link = &job->next_abandoned;
        }
    }
}

}  // namespace

void NetLookup::start(const std::string& host, const std::string& port) {
    cancel();
    sweep_abandoned();
    std::string name = host.empty() ? "127.0.0.1" : host;
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICHOST;
    addrinfo* list = nullptr;
    if (::getaddrinfo(name.c_str(), port.c_str(), &hints, &list) == 0) {
        take_addresses(list, &ready_);
        ::freeaddrinfo(list);
        ready_state_ = ready_.empty() ? State::failed : State::done;
        return;
    }
    Job* job = new Job;
    job->host = name;
    job->port = port;
    job->hints.ai_family = AF_UNSPEC;
    job->hints.ai_socktype = SOCK_STREAM;
    // These must point at the job's own copies; the locals are gone when start() returns, with the
    // lookup still running.
    job->request.ar_name = job->host.c_str();
    job->request.ar_service = job->port.c_str();
    job->request.ar_request = &job->hints;
    sigevent none{};
    none.sigev_notify = SIGEV_NONE;
    if (::getaddrinfo_a(GAI_NOWAIT, job->list, 1, &none) != 0) {
        delete job;
        ready_state_ = State::failed;
        return;
    }
    job_ = job;
    ready_state_ = State::pending;
}

// Reports done or failed once and then falls back to idle; out is written only on done.
NetLookup::State NetLookup::poll(std::vector<NetAddress>* out) {
    if (job_ && finished(job_->request)) {
        bool ok = ::gai_error(&job_->request) == 0;
        if (ok) take_addresses(job_->request.ar_result, &ready_);
        release(job_);
        job_ = nullptr;
        ready_state_ = ok && !ready_.empty() ? State::done : State::failed;
    }
    State state = ready_state_;
    if (state == State::done) *out = ready_;
    if (state == State::done || state == State::failed) ready_state_ = State::idle;
    return state;
}

void NetLookup::cancel() {
    ready_state_ = State::idle;
    if (!job_) return;
    // A request already being worked on cannot be cancelled. It moves to the abandoned list, and a
    // later start() frees it once finished.
    if (::gai_cancel(&job_->request) == EAI_CANCELED || finished(job_->request)) {
        release(job_);
    } else {
        job_->next_abandoned = abandoned;
        abandoned = job_;
    }
    job_ = nullptr;
}

bool resolve(const std::string& host, const std::string& port, std::vector<NetAddress>* out,
             std::string* error) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    int r = ::getaddrinfo(host.empty() ? "127.0.0.1" : host.c_str(), port.c_str(), &hints, &list);
    if (r != 0) {
        *error = "cannot find " + host + ":" + port + ": " + ::gai_strerror(r);
        return false;
    }
    take_addresses(list, out);
    ::freeaddrinfo(list);
    return !out->empty();
}

int listen_on(const std::string& host, const std::string& port, std::string* error) {
    std::vector<NetAddress> addresses;
    if (!resolve(host, port, &addresses, error)) return -1;
    int last_errno = 0;
    // The first address that binds wins, so a name with several addresses is listened to on just
    // one of them.
    for (const NetAddress& a : addresses) {
        int fd = ::socket(a.address.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (fd < 0) {
            last_errno = errno;
            continue;
        }
        int yes = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
        if (::bind(fd, reinterpret_cast<const sockaddr*>(&a.address), a.length) == 0 && ::listen(fd, 4) == 0)
            return fd;
        // Saved before close(), which may overwrite errno.
        last_errno = errno;
        ::close(fd);
    }
    *error = "cannot listen on " + (host.empty() ? std::string("127.0.0.1") : host) + ":" + port + ": " +
             std::strerror(last_errno);
    return -1;
}

// The listener is non-blocking, so with no caller waiting this returns -1 at once.
int accept_caller(int listener) {
    int fd = ::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) return -1;
    int yes = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
    return fd;
}

// Urgent data stays in the stream (a telnet Synch is found by its Data
// Mark); small writes go at once.
void urgent_inline(int fd) {
    int yes = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
    ::setsockopt(fd, SOL_SOCKET, SO_OOBINLINE, &yes, sizeof yes);
}

void NetConnection::connect_to(const std::vector<NetAddress>& addresses, bool telnet) {
    close();
    addresses_ = addresses;
    next_address_ = 0;
    telnet_ = telnet;
    failure_ = Failure::none;
    try_next_address();
}

// Starts a connect to the next address; false when none is left.
bool NetConnection::try_next_address() {
    while (next_address_ < addresses_.size()) {
        // The index moves on before the attempt, so when service() comes back after a failed
        // connect it starts with the following address.
        const NetAddress& a = addresses_[next_address_++];
        int fd = ::socket(a.address.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (fd < 0) continue;
        urgent_inline(fd);
        int r = ::connect(fd, reinterpret_cast<const sockaddr*>(&a.address), a.length);
        // An immediate success is also marked as connecting, which leaves service() as the one
        // place that completes an outgoing call.
        if (r == 0 || errno == EINPROGRESS) {
            fd_ = fd;
            connecting_ = true;
            return true;
        }
        // Each failure replaces the one before: if the first address is unreachable and the second
        // refuses, the result is refused.
        failure_ = errno == ECONNREFUSED ? Failure::refused
                   : (errno == ENETUNREACH || errno == EHOSTUNREACH) ? Failure::unreachable
                                                                      : Failure::other;
        ::close(fd);
    }
    if (failure_ == Failure::none) failure_ = Failure::other;
    return false;
}

// Takes over the descriptor. The socket is already connected, so service() reports no connected
// event for it.
void NetConnection::adopt(int fd, bool telnet) {
    close();
    fd_ = fd;
    urgent_inline(fd);
    telnet_ = telnet;
    failure_ = Failure::none;
    started();
}

void NetConnection::started() {
    connecting_ = false;
    // Telnet state from an earlier call must not leak into this one.
    filter_ = TelnetFilter{};
    if (telnet_) {
        std::string offers;
        telnet_start(filter_, &offers);
        // our offers go ahead of anything typed while connecting
        tx_.insert(tx_.begin(), offers.begin(), offers.end());
    }
}

void NetConnection::close() {
    if (open()) write_from(fd_, tx_, true);  // what was said before the hang-up still goes
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    connecting_ = false;
    tx_.clear();
}

int NetConnection::poll_fds(pollfd* out, int max, bool want_input) const {
    if (fd_ < 0 || max < 1) return 0;
    short events = 0;
    // While connecting, POLLOUT signals that the attempt has ended, well or badly.
    if (connecting_ || !tx_.empty()) events |= POLLOUT;
    if (!connecting_ && want_input) events |= POLLIN;
    // Asked for even when the caller wants no input, so a Synch gets through a full receive queue.
    if (!connecting_ && telnet_) events |= POLLPRI;
    out[0] = pollfd{fd_, events, 0};
    return 1;
}

// A negative revents means the caller has no poll() answer for this socket, as just after adopt();
// the socket is then asked directly.
NetConnection::Event NetConnection::service(ByteQueue& rx, bool want_input, int revents) {
    if (fd_ < 0) return Event::none;
    const bool known = revents >= 0;
    Event event = Event::none;
    if (connecting_) {
        if (known && !(revents & (POLLOUT | POLLERR | POLLHUP))) return Event::none;
        pollfd p{fd_, POLLOUT, 0};
        if (::poll(&p, 1, 0) <= 0) return Event::none;
        int err = 0;
        socklen_t len = sizeof err;
        ::getsockopt(fd_, SOL_SOCKET, SO_ERROR, &err, &len);
        if (err != 0) {
            failure_ = err == ECONNREFUSED ? Failure::refused
                       : (err == ENETUNREACH || err == EHOSTUNREACH) ? Failure::unreachable
                                                                      : Failure::other;
            ::close(fd_);
            fd_ = -1;
            connecting_ = false;
            // Bytes typed meanwhile stay in tx_ for the next address and are dropped only when
            // none is left.
            if (try_next_address()) return Event::none;
            tx_.clear();
            return Event::failed;
        }
        started();
        event = Event::connected;
    }
    if (telnet_) {
        // A Synch: what came before its Data Mark is dropped, also what
        // still waits for the UART, so a remote interrupt stops a flood.
        pollfd p{fd_, POLLPRI, 0};
        if (known ? (revents & POLLPRI) != 0 : ::poll(&p, 1, 0) == 1 && (p.revents & POLLPRI)) {
            telnet_urgent(filter_);
            rx.clear();
            urgent_++;
            // The Data Mark has to be read to end the Synch, and clearing rx has just made room.
            want_input = true;
        }
    }
    if (want_input && (!known || (revents & (POLLIN | POLLPRI | POLLHUP | POLLERR)))) {
        uint8_t buffer[4096];
        // The limit is checked before each read, so a raw connection can overshoot it by up to
        // 4095 bytes.
        while (rx.size() < rx_queue_limit) {
            ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
            if (n > 0) {
                if (telnet_) {
                    std::string data, reply;
                    const int cut = filter_.subnegotiations_cut;
                    telnet_receive(filter_, buffer, size_t(n), &data, &reply);
                    // The filter's count restarts with each connection, so only the difference is
                    // added and cut_ keeps growing across calls.
                    cut_ += unsigned(filter_.subnegotiations_cut - cut);
                    rx.insert(rx.end(), data.begin(), data.end());
                    tx_.insert(tx_.end(), reply.begin(), reply.end());
                } else {
                    rx.insert(rx.end(), buffer, buffer + n);
                }
                if (size_t(n) < sizeof buffer) break;  // all there was: the next poll() tells of more
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
            // Bytes already put in rx stay there for the program to read.
            close();  // the peer hung up, or the connection broke
            return Event::closed;
        }
    }
    if (write_from(fd_, tx_, true) < 0) {
        close();
        return Event::closed;
    }
    return event;
}

void NetConnection::flush() {
    if (open() && !tx_.empty()) (void)write_from(fd_, tx_, true);
}

void NetConnection::queue(const std::string& bytes) { tx_.insert(tx_.end(), bytes.begin(), bytes.end()); }

// Bytes sent while still connecting are queued and follow the telnet offers once the call is up.
void NetConnection::send(uint8_t byte) {
    if (fd_ < 0) return;
    if (telnet_) {
        std::string out;
        telnet_encode(filter_, byte, &out);
        queue(out);
    } else {
        tx_.push_back(byte);
    }
}

void NetConnection::send_break() {
    // A raw TCP stream has no way to carry a break, so it is dropped there.
    if (fd_ < 0 || !telnet_) return;
    std::string out;
    telnet_encode_break(&out);
    queue(out);
}

}  // namespace host

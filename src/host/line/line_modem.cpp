// modem: the Hayes core (hayes.cpp) between the UART and the network. The
// core asks for calls; this file makes them with a NetConnection (telnet
// unless the number said "tcp:"), takes callers on modem,listen=PORT and
// tells the core what became of each. A name is looked up off the board, so
// the screen and the keys go on meanwhile (a key gives the call up). CTS and DSR are on, DCD and RI are
// the core's.
#include <unistd.h>

#include <algorithm>

#include "host/line/hayes.h"
#include "host/line/net_connection.h"

namespace host {

namespace {

// 10 ms, the longest a finished lookup should sit before service() asks for its result.
constexpr int64_t lookup_poll_ns = 10'000'000;

class ModemLine : public HostLine {
public:
    ModemLine(int listener, const WiringOptions& options) : listener_(listener), paced_(options.paced) {
        hayes_power_on(m_);
        // Until the first service() sets both bases, now() counts from 0 at construction.
        base_mono_ = monotonic_ns();
    }
    ~ModemLine() override { shutdown(); }

    bool rx_ready() override { return !m_.to_dte.empty(); }
    uint8_t rx_take() override {
        if (m_.to_dte.empty()) return 0;
        uint8_t b = m_.to_dte.front();
        m_.to_dte.pop_front();
        return b;
    }
    void tx(uint8_t byte) override {
        int64_t t = now();
        hayes_from_dte(m_, byte, t);
        carry_out(t);
    }
    bool tx_busy() override { return conn_.pending() >= tx_queue_limit; }
    void set_outputs(uint8_t outputs) override {
        int64_t t = now();
        hayes_set_dtr(m_, outputs & machine::line_dtr, t);
        carry_out(t);
    }
    // As of the last service(): the board serves the line at the core's
    // deadlines, a ring's start and end among them.
    uint8_t inputs() override {
        return uint8_t(machine::line_cts | machine::line_dsr | (hayes_dcd(m_) ? machine::line_dcd : 0) |
                       (hayes_ri(m_, base_now_) ? machine::line_ri : 0));
    }
    void set_break(bool on) override {
        if (on && hayes_dcd(m_) && conn_.open()) conn_.send_break();
    }
    void set_format(const machine::LineFormat& format) override { hayes_set_rate(m_, format.rate); }
    bool paced() override { return paced_; }

    void flush() override { conn_.flush(); }

    int poll_fds(pollfd* out, int max) override {
        polled_.listed(out);
        int n = conn_.poll_fds(out, max, wants_data());
        conn_at_ = n > 0 ? 0 : -1;
        listener_at_ = -1;
        if (listener_ >= 0 && caller_ < 0 && n < max) {
            listener_at_ = n;
            out[n++] = pollfd{listener_, POLLIN, 0};
        }
        // A caller waiting to be answered: only its hanging up matters.
        if (caller_ >= 0 && n < max) out[n++] = pollfd{caller_, POLLRDHUP, 0};
        return n;
    }

    void service(int64_t now_ns) override {
        base_now_ = now_ns;
        base_mono_ = monotonic_ns();
        const int conn_revents = polled_.revents(conn_at_);
        const bool caller = polled_.ready(listener_at_, POLLIN);
        const bool quiet = polled_.revents(listener_at_) == 0;
        polled_.forget();
        // A modem with no call, no caller, nothing due and nothing the poll
        // found: what follows would change nothing. The board looks often.
        if (quiet && conn_.idle() && caller_ < 0 && !lookup_.pending() && hayes_deadline(m_) > now_ns &&
            m_.requests.empty() && m_.to_remote.empty()) {
            return;
        }
        if (listener_ >= 0 && (caller || caller_ >= 0)) {
            int fd;
            while ((fd = accept_caller(listener_)) >= 0) {
                if (caller_ < 0 && conn_.idle() && hayes_can_take_call(m_)) {
                    caller_ = fd;
                    hayes_incoming_call(m_, now_ns);
                } else {
                    ::close(fd);  // busy
                }
            }
        }
        if (caller_ >= 0) {
            pollfd p{caller_, POLLRDHUP, 0};
            if (::poll(&p, 1, 0) == 1 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR))) {
                ::close(caller_);
                caller_ = -1;
                hayes_caller_gone(m_, now_ns);
            }
        }
        if (lookup_.pending()) dial_looked_up(now_ns);
        bool was_connecting = conn_.connecting();
        unsigned urgent = conn_.urgent_count(), cut = conn_.cut_count();
        // A connection begun during this service was not polled: it is the
        // next look's.
        NetConnection::Event event = conn_.service(incoming_, wants_data(), conn_revents);
        if (conn_.urgent_count() != urgent) hayes_drop_remote_data(m_);
        if (conn_.cut_count() != cut) notice(telnet_cut_notice);
        if (!incoming_.empty()) {
            std::string bytes(incoming_.begin(), incoming_.end());
            incoming_.clear();
            hayes_from_remote(m_, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
        }
        switch (event) {
        case NetConnection::Event::connected: hayes_call_connected(m_, now_ns); break;
        case NetConnection::Event::failed: hayes_call_failed(m_, failure_result(), now_ns); break;
        case NetConnection::Event::closed:
            if (was_connecting) hayes_call_failed(m_, HayesResult::no_carrier, now_ns);
            else hayes_carrier_lost(m_, now_ns);
            break;
        case NetConnection::Event::none: break;
        }
        hayes_tick(m_, now_ns);
        carry_out(now_ns);
    }

    int64_t wake_ns() override {
        int64_t d = hayes_deadline(m_);
        // A lookup says nothing when it ends: look again soon.
        if (lookup_.pending()) d = std::min(d, base_now_ + lookup_poll_ns);
        return d == INT64_MAX ? machine::never : d;
    }

    // Safe to repeat, as the destructor calls it again: closed descriptors become -1.
    void shutdown() override {
        lookup_.cancel();
        conn_.close();
        if (caller_ >= 0) ::close(caller_);
        caller_ = -1;
        if (listener_ >= 0) ::close(listener_);
        listener_ = -1;
    }

    const HayesModem& core() const { return m_; }

private:
    // The machine's clock between two service() calls.
    int64_t now() const { return base_now_ + (monotonic_ns() - base_mono_); }

    // When the program falls behind, bytes are left in the connection instead of growing to_dte
    // without bound.
    bool wants_data() const { return hayes_wants_remote_data(m_) && m_.to_dte.size() < rx_queue_limit; }

    HayesResult failure_result() const {
        switch (conn_.failure()) {
        case NetConnection::Failure::refused: return HayesResult::busy;
        case NetConnection::Failure::unreachable: return HayesResult::no_dialtone;
        default: return HayesResult::no_carrier;
        }
    }

    // What the core asked for since the last look.
    void carry_out(int64_t t) {
        // Swapped out because the handlers below call back into the core, which may add requests
        // while this loop runs; those wait for the next carry_out().
        std::vector<HayesRequest> requests;
        requests.swap(m_.requests);
        for (const HayesRequest& r : requests) {
            switch (r.kind) {
            case HayesRequest::dial:
                lookup_.start(r.host, r.port);
                dial_telnet_ = r.telnet;
                // Asks at once, in case the result is already there; otherwise service() keeps
                // asking, and dial_telnet_ holds the choice until then.
                dial_looked_up(t);
                break;
            case HayesRequest::answer:
                if (caller_ >= 0) {
                    conn_.adopt(caller_, true);
                    // The connection owns the descriptor now; keeping it here would get it closed
                    // twice.
                    caller_ = -1;
                    hayes_call_connected(m_, t);
                } else {
                    hayes_call_failed(m_, HayesResult::no_carrier, t);
                }
                break;
            case HayesRequest::hangup:
                // Without this, a name found after the hang-up would still place the call.
                lookup_.cancel();
                conn_.close();
                break;
            }
        }
        if (!m_.to_remote.empty()) {
            for (char c : m_.to_remote) conn_.send(uint8_t(c));
            m_.to_remote.clear();
        }
    }

    // The call goes on once the number's name has been found.
    void dial_looked_up(int64_t t) {
        std::vector<NetAddress> addresses;
        switch (lookup_.poll(&addresses)) {
        // While the lookup is still running neither case applies, and the next service() asks
        // again.
        case NetLookup::State::done: conn_.connect_to(addresses, dial_telnet_); break;
        case NetLookup::State::failed: hayes_call_failed(m_, HayesResult::no_carrier, t); break;
        default: break;
        }
    }

    HayesModem m_;
    NetLookup lookup_;
    bool dial_telnet_ = true;
    NetConnection conn_;
    int listener_;
    int caller_ = -1;
    bool paced_;
    int64_t base_now_ = 0, base_mono_ = 0;
    ByteQueue incoming_;  // from the connection, for the core (kept: no allocation per look)
    PollAnswers polled_;
    int conn_at_ = -1, listener_at_ = -1;  // where poll_fds() listed them
};

}  // namespace

const HayesModem* modem_line_core(const HostLine* line) {
    auto* modem = dynamic_cast<const ModemLine*>(line);
    return modem ? &modem->core() : nullptr;
}

std::unique_ptr<HostLine> make_modem_line(const WiringOptions& options, std::string* error) {
    int listener = -1;
    // Without listen= the listener stays -1 and the modem can only dial out.
    if (!options.listen.empty()) {
        std::string host = "127.0.0.1", port = options.listen;
        bool ok = options.listen.find(':') != std::string::npos ? split_host_port(options.listen, &host, &port)
                                                                 : parse_port(port) != 0;
        if (!ok) {
            *error = "give listen=PORT or listen=ADDRESS:PORT, with a port from 1 to 65535";
            return nullptr;
        }
        // The split can leave the host empty, as for ":2323"; that must mean loopback, not every
        // interface.
        if (host.empty()) host = "127.0.0.1";
        listener = listen_on(host, port, error);
        if (listener < 0) return nullptr;
    }
    return std::make_unique<ModemLine>(listener, options);
}

}  // namespace host

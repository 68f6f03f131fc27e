// tcp:HOST:PORT and telnet:HOST:PORT: a direct cable to a remote host. DCD
// is on while connected, and dropping DTR closes the connection. With
// server=on the line waits for one caller instead (127.0.0.1 unless an
// address is given), taking the next one after the call ends.
//
// A client connects when DTR first comes on; after a hang-up it connects
// again when the program sends a byte. Not on the DTR rise at the end of a
// hang-up: that would undo the hang-up the user just asked for.
#include <unistd.h>

#include "host/line/net_connection.h"

namespace host {

namespace {

class TcpLine : public QueuedLine {
public:
    TcpLine(std::vector<NetAddress> remote, int listener, bool telnet, const WiringOptions& options)
        : QueuedLine(options.paced), remote_(std::move(remote)), listener_(listener), telnet_(telnet) {}
    ~TcpLine() override { shutdown(); }

    void tx(uint8_t byte) override {
        if (!conn_.idle()) conn_.send(byte);
        else if (listener_ < 0 && dtr_ && !closed_) start_call();  // a key after a hang-up calls again
    }
    bool tx_busy() override { return conn_.pending() >= tx_queue_limit; }
    void set_outputs(uint8_t outputs) override {
        bool dtr = outputs & machine::line_dtr;
        if (dtr == dtr_) return;
        dtr_ = dtr;
        if (!dtr) {
            conn_.close();
        } else if (listener_ < 0 && !called_) {
            called_ = true;
            start_call();
        }
    }
    uint8_t inputs() override {
        return machine::line_cts | machine::line_dsr | (conn_.open() ? machine::line_dcd : 0);
    }
    void set_break(bool on) override {
        if (on && conn_.open()) conn_.send_break();
    }
    void set_format(const machine::LineFormat&) override {}

    void flush() override { conn_.flush(); }

    int poll_fds(pollfd* out, int max) override {
        polled_.listed(out);
        int n = conn_.poll_fds(out, max, rx_.size() < rx_queue_limit);
        conn_at_ = n > 0 ? 0 : -1;
        listener_at_ = -1;
        if (listener_ >= 0 && conn_.idle() && dtr_ && n < max) {
            listener_at_ = n;
            out[n++] = pollfd{listener_, POLLIN, 0};
        }
        return n;
    }

    void service(int64_t) override {
        const int conn_revents = polled_.revents(conn_at_);
        const bool caller = polled_.ready(listener_at_, POLLIN);
        polled_.forget();
        bool adopted = false;
        if (listener_ >= 0 && conn_.idle() && dtr_ && caller) {
            int fd = accept_caller(listener_);
            if (fd >= 0) {
                conn_.adopt(fd, telnet_);
                adopted = true;
            }
        }
        bool was_open = conn_.open();
        const unsigned cut = conn_.cut_count();
        const NetConnection::Event event =
            conn_.service(rx_, rx_.size() < rx_queue_limit, adopted ? -1 : conn_revents);
        if (conn_.cut_count() != cut) notice(telnet_cut_notice);
        switch (event) {
        case NetConnection::Event::failed:
            switch (conn_.failure()) {
            case NetConnection::Failure::refused: notice("refused the connection"); break;
            case NetConnection::Failure::unreachable: notice("cannot be reached"); break;
            default: notice("could not be connected"); break;
            }
            break;
        case NetConnection::Event::closed:
            notice(was_open ? "closed the connection" : "could not be connected");
            break;
        default: break;
        }
    }

    void shutdown() override {
        closed_ = true;
        conn_.close();
        if (listener_ >= 0) ::close(listener_);
        listener_ = -1;
    }

private:
    void start_call() { conn_.connect_to(remote_, telnet_); }

    std::vector<NetAddress> remote_;
    int listener_;
    bool telnet_;
    bool dtr_ = false, called_ = false, closed_ = false;
    NetConnection conn_;
    PollAnswers polled_;
    int conn_at_ = -1, listener_at_ = -1;  // where poll_fds() listed them
};

}  // namespace

std::unique_ptr<HostLine> make_tcp_line(const std::string& address, bool telnet, const WiringOptions& options,
                                        std::string* error) {
    std::string host, port;
    if (!split_host_port(address, &host, &port)) {
        *error = "give the address as HOST:PORT, with a port from 1 to 65535";
        return nullptr;
    }
    if (options.server) {
        int listener = listen_on(host.empty() ? "127.0.0.1" : host, port, error);
        if (listener < 0) return nullptr;
        return std::make_unique<TcpLine>(std::vector<NetAddress>{}, listener, telnet, options);
    }
    if (host.empty()) {
        *error = "give the host to connect to as HOST:PORT (or add ,server=on)";
        return nullptr;
    }
    std::vector<NetAddress> remote;
    if (!resolve(host, port, &remote, error)) return nullptr;
    return std::make_unique<TcpLine>(std::move(remote), -1, telnet, options);
}

}  // namespace host

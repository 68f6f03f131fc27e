#include "host/line/session_log.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "host/host_notice.h"

namespace host {

namespace {

constexpr int chunk_max = 16;
constexpr int64_t chunk_gap_ns = 50'000'000;

struct SessionLog {
    int fd = -1;
    std::string path;
    size_t size = 0;
    std::string pending;   // whole lines not yet written
    bool failing = false;  // the last write failed: one notice per run of failures
    int64_t now_ns = 0;    // the machine's clock at the board's latest look
    // The chunk under way.
    int com = 0;
    bool tx = false;
    int count = 0;
    uint8_t bytes[chunk_max] = {};
    int64_t first_ns = 0, last_ns = 0;
};

SessionLog the_log;

std::string header() {
    char when[64] = "";
    std::time_t now = std::time(nullptr);
    std::tm local{};
    if (localtime_r(&now, &local)) std::strftime(when, sizeof when, " of %Y-%m-%d %H:%M:%S", &local);
    return std::string("# Gannet session log") + when +
           ": seconds, port, tx (Gannet sent) or rx (Gannet took), the bytes\n";
}

int open_log(const std::string& path, int flags) {
    return ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | flags, 0666);
}

void end_chunk() {
    if (the_log.count == 0) return;
    the_log.pending += session_log_line(the_log.first_ns, the_log.com, the_log.tx, the_log.bytes, the_log.count);
    the_log.count = 0;
}

void fail(int error) {
    the_log.pending.clear();
    if (the_log.failing) return;
    the_log.failing = true;
    host_notice("Log: " + the_log.path + ": " + std::strerror(error) + " - lines lost, the session goes on");
}

void write_pending() {
    if (the_log.fd < 0 || the_log.pending.empty()) return;
    if (the_log.size + the_log.pending.size() > session_log_limit) {
        // Full: this one becomes the older generation.
        ::close(the_log.fd);
        ::rename(the_log.path.c_str(), (the_log.path + ".1").c_str());
        the_log.fd = open_log(the_log.path, O_TRUNC);
        the_log.size = 0;
        if (the_log.fd < 0) {
            fail(errno);
            return;
        }
        the_log.pending.insert(0, header());
    }
    size_t done = 0;
    while (done < the_log.pending.size()) {
        ssize_t n = ::write(the_log.fd, the_log.pending.data() + done, the_log.pending.size() - done);
        if (n > 0) {
            done += size_t(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        fail(n < 0 ? errno : ENOSPC);
        return;
    }
    the_log.size += done;
    the_log.pending.clear();
    the_log.failing = false;
}

void note(int com, bool tx, uint8_t byte) {
    if (the_log.fd < 0) return;
    if (the_log.count > 0 && (com != the_log.com || tx != the_log.tx || the_log.count == chunk_max ||
                          the_log.now_ns - the_log.last_ns > chunk_gap_ns))
        end_chunk();
    if (the_log.count == 0) {
        the_log.com = com;
        the_log.tx = tx;
        the_log.first_ns = the_log.now_ns;
    }
    the_log.bytes[the_log.count++] = byte;
    the_log.last_ns = the_log.now_ns;
}

// At every look of the board: the time for what comes next, a chunk whose
// bytes have stopped ended, and the lines written out.
void look(int64_t now_ns) {
    the_log.now_ns = now_ns;
    if (the_log.count > 0 && now_ns - the_log.last_ns > chunk_gap_ns) end_chunk();
    write_pending();
}

// The backend's line with its bytes noted on the way; everything else is
// the backend's own.
class LoggedLine : public HostLine {
public:
    LoggedLine(std::unique_ptr<HostLine> inner, int com) : inner_(std::move(inner)), com_(com) {}

    bool rx_ready() override { return inner_->rx_ready(); }
    uint8_t rx_take() override {
        uint8_t b = inner_->rx_take();
        note(com_, false, b);
        return b;
    }
    void tx(uint8_t byte) override {
        note(com_, true, byte);
        inner_->tx(byte);
    }
    bool tx_busy() override { return inner_->tx_busy(); }
    void set_outputs(uint8_t dtr_rts) override { inner_->set_outputs(dtr_rts); }
    uint8_t inputs() override { return inner_->inputs(); }
    void set_break(bool on) override { inner_->set_break(on); }
    void set_format(const machine::LineFormat& format) override { inner_->set_format(format); }
    bool paced() override { return inner_->paced(); }
    int64_t next_event_ns() override { return inner_->next_event_ns(); }

    void flush() override { inner_->flush(); }
    int poll_fds(pollfd* out, int max) override { return inner_->poll_fds(out, max); }
    void service(int64_t now_ns) override {
        inner_->service(now_ns);
        look(now_ns);
    }
    int64_t wake_ns() override { return inner_->wake_ns(); }
    void shutdown() override {
        inner_->shutdown();
        end_chunk();
        write_pending();
    }
    void emergency_restore() override { inner_->emergency_restore(); }
    void set_label(const std::string& label) override { inner_->set_label(label); }

private:
    std::unique_ptr<HostLine> inner_;
    int com_;
};

}  // namespace

bool session_log_open(const std::string& path, std::string* error) {
    int fd = open_log(path, O_APPEND);
    if (fd < 0) {
        *error = "--log " + path + ": " + std::strerror(errno);
        return false;
    }
    the_log = SessionLog{};
    the_log.fd = fd;
    the_log.path = path;
    off_t end = ::lseek(fd, 0, SEEK_END);
    the_log.size = end > 0 ? size_t(end) : 0;
    the_log.pending = header();
    write_pending();
    return true;
}

void session_log_close() {
    if (the_log.fd < 0) return;
    end_chunk();
    write_pending();
    ::close(the_log.fd);
    the_log = SessionLog{};
}

std::unique_ptr<HostLine> logged_line(std::unique_ptr<HostLine> line, int com) {
    if (the_log.fd < 0 || !line) return line;
    return std::make_unique<LoggedLine>(std::move(line), com);
}

std::string session_log_line(int64_t t_ns, int com, bool tx, const uint8_t* bytes, int count) {
    char lead[48];
    std::snprintf(lead, sizeof lead, "%12.3f COM%d %s", double(t_ns) / 1e9, com, tx ? "tx" : "rx");
    std::string line = lead;
    std::string text;
    for (int i = 0; i < count; i++) {
        char hex[4];
        std::snprintf(hex, sizeof hex, " %02X", bytes[i]);
        line += hex;
        text += bytes[i] >= 0x20 && bytes[i] < 0x7F ? char(bytes[i]) : '.';
    }
    line.append(size_t(3 * (chunk_max - count)), ' ');
    return line + "  |" + text + "|\n";
}

}  // namespace host

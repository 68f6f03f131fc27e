#include "host/line/line_common.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>

namespace host {

int read_into(int fd, ByteQueue& rx, bool socket) {
    uint8_t buffer[4096];
    while (rx.size() < rx_queue_limit) {
        size_t want = rx_queue_limit - rx.size();
        if (want > sizeof buffer) want = sizeof buffer;
        ssize_t n = ::read(fd, buffer, want);
        if (n > 0) {
            rx.insert(rx.end(), buffer, buffer + n);
            if (socket && size_t(n) < want) return 0;  // all there was: the next poll() tells of more
            continue;
        }
        if (n == 0) return 1;
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
        return -errno;
    }
    return 0;
}

int write_from(int fd, ByteQueue& tx, bool socket) {
    uint8_t buffer[4096];
    while (!tx.empty()) {
        size_t n = tx.size() < sizeof buffer ? tx.size() : sizeof buffer;
        for (size_t i = 0; i < n; i++) buffer[i] = tx[i];
        ssize_t done = socket ? ::send(fd, buffer, n, MSG_NOSIGNAL) : ::write(fd, buffer, n);
        if (done > 0) {
            tx.erase(tx.begin(), tx.begin() + done);
            continue;
        }
        if (done < 0 && errno == EINTR) continue;
        if (done < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return 0;
        return done < 0 ? -errno : -EIO;
    }
    return 0;
}

void set_nonblocking(int fd) {
    int flags = fcntl(fd, F_GETFL);
    if (flags >= 0) fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

int parse_port(const std::string& text) {
    if (text.empty() || text.size() > 5) return 0;
    int value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return 0;
        value = value * 10 + (c - '0');
    }
    return value <= 65535 ? value : 0;
}

bool split_host_port(const std::string& address, std::string* host, std::string* port) {
    size_t colon = address.rfind(':');
    if (colon == std::string::npos || parse_port(address.substr(colon + 1)) == 0) return false;
    std::string h = address.substr(0, colon);
    if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
    *host = h;
    *port = address.substr(colon + 1);
    return true;
}

}  // namespace host

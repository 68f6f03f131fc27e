// Driving a host line the way the real-time board does: poll its
// descriptors, then service it, on a monotonic clock.
#pragma once

#include <poll.h>

#include <functional>
#include <string>

#include "host/line/host_line.h"
#include "host/line/line_common.h"

namespace host_test {

inline int64_t now_ns() { return host::monotonic_ns(); }

// One board pass: wait up to max_ms for the line's descriptors or wake time.
inline void pass(host::HostLine& line, int max_ms = 10) {
    pollfd fds[8];
    int n = line.poll_fds(fds, 8);
    int64_t now = now_ns();
    int64_t wake = line.wake_ns();
    int timeout = max_ms;
    if (wake != machine::never) {
        int64_t ms = (wake - now) / 1'000'000;
        if (ms < 0) ms = 0;
        if (ms < timeout) timeout = int(ms);
    }
    ::poll(fds, nfds_t(n), timeout);
    line.service(now_ns());
}

// Runs passes until done() or the time is up; true if done.
inline bool pump_until(host::HostLine& line, const std::function<bool()>& done, int limit_ms = 3000) {
    int64_t end = now_ns() + int64_t(limit_ms) * 1'000'000;
    while (!done()) {
        if (now_ns() > end) return false;
        pass(line);
    }
    return true;
}

inline void pump_for(host::HostLine& line, int ms) {
    pump_until(line, [] { return false; }, ms);
}

// What the UART would take: everything the line holds now.
inline std::string take_all(host::HostLine& line) {
    std::string s;
    while (line.rx_ready()) s += char(line.rx_take());
    return s;
}

// Reads from the line until `want` bytes have come (or the time is up).
inline std::string receive(host::HostLine& line, size_t want, int limit_ms = 3000) {
    std::string got;
    pump_until(line, [&] {
        got += take_all(line);
        return got.size() >= want;
    }, limit_ms);
    return got;
}

inline void send(host::HostLine& line, const std::string& bytes) {
    for (char c : bytes) {
        // the UART holds a byte back while the line is busy
        pump_until(line, [&] { return !line.tx_busy(); });
        line.tx(uint8_t(c));
    }
}

// What the program's open_port does first: DTR and RTS on. A line gives
// the UART nothing before.
inline void open_port(host::HostLine& line) { line.set_outputs(machine::line_dtr | machine::line_rts); }

inline bool dcd(host::HostLine& line) { return line.inputs() & machine::line_dcd; }

}  // namespace host_test

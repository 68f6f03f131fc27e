// A serial line between two local programs, for benchmarks and end-to-end
// runs: each way it paces bytes at a rate (bytes per second, as a UART
// would put them on the wire) and holds each one for a one-way delay before
// handing it over. Nothing here leaves 127.0.0.1.
//
//   line_relay [--rate B/S] [--delay MS] [--buffer BYTES] [--report FILE]
//              [--ready FILE] [--trace FILE] [--telnet a|b] A B
//
// An end is one of:
//   stdio          the relay's own standard input and output
//   listen:PORT    one caller on 127.0.0.1:PORT (0: any free port)
//   connect:PORT   a connection to 127.0.0.1:PORT
//   exec:COMMAND   `sh -c COMMAND` with a socket as its standard input and
//                  output (its standard error is the relay's)
//
// --telnet a|b: that end speaks telnet, as the smallest server would: the
// relay agrees to binary and suppress-go-ahead both ways and refuses every
// other option, drops other commands and subnegotiations, takes IAC IAC as
// one 0xFF and doubles every 0xFF it hands over. Pacing and faults act on
// the data bytes, before the doubling.
//
// Bytes move only once every listen end has its caller. The relay ends
// when both ways have ended (end of file and everything handed over), or
// once an exec child has gone and what it said has been handed over; its
// exit status is 0 when every exec child exited with 0.
//
// --report FILE: written at the end, one line per way:
//   a>b bytes=N first_in=S last_out=S
// (seconds on the relay's clock since it started; -1 when nothing came).
// --ready FILE: written once every listen end listens, with its ports:
//   ports=P1,P2
// --trace FILE: written at the end, one line per byte handed over:
//   WAY IN OUT HEX   (a>b or b>a; seconds when the byte was read from its
//   sender and when it was handed over; the byte)
//
// Faults, for the fault campaign's real-binary runs (W is ab, ba or both;
// times in seconds from the relay's start; every fault is logged):
//   --seed N            the random faults' seed
//   --flip W:RATE       each byte has one bit flipped with this chance
//   --drop W:RATE       each byte is lost with this chance
//   --insert W:RATE     a random byte is added after a byte with this chance
//   --drop-nth W:HEX:K  the K-th byte of value HEX is lost (a lost ACK: 06)
//   --noise W:AT:LEN    the LEN bytes after AT are replaced by noise
//   --stall W:AT:SECS   bytes from AT are held until AT+SECS
//   --cut AT:SECS       both ways lose every byte from AT for SECS (-1: for good)
//   --fault-log FILE    one line per fault done
//
// One exact byte, by its place on its way (counted on the bytes the sender
// gave, before any fault):
//   --at W:WHERE:WHAT   WHERE is N (the N-th byte of the way), HEX#K[+D]
//                       (the K-th byte of value HEX, or the D-th byte after
//                       it) or blockK+D (byte D of the K-th block the sender
//                       sends, 0 being its SOH; blocks as --frame says);
//                       WHAT is flip:MASK, set:HEX, drop, before:HEX,
//                       after:HEX (a byte added before or after it) or
//                       stall:SECS (it and all after it held that long)
//   --frame KIND        crc (SOH and 132 bytes; the default), checksum (SOH
//                       and 131) or ravelin (SYN, then 133 bytes with DLE
//                       escapes, counted unescaped)
//   --mute W:HEX        every byte of value HEX is lost, not logged (a start
//                       request the sender is never to hear)
// Shapes of the line (W as above):
//   --jitter W:MS       each byte's one-way delay is drawn from 0..MS ms
//                       (on top of --delay; the order is kept)
//   --latency W:A:B:S   the delay is A ms until the first block begins (as
//                       --frame counts them, either way), moves linearly to
//                       B ms over the S seconds from there, then stays at B
//                       (instead of --delay): a link settling as a transfer
//                       starts, however long the start-up took
//   --stats FILE        the longest silence, both ways together, from the
//                       first SOH or SYN handed over: "silence=S at=T"
//                       and the last byte handed over: "last=T mono_ns=N"
//                       (seconds on the relay's clock, N on CLOCK_MONOTONIC;
//                       rewritten as the silence grows); at the end also
//                       "exit a=N b=N" (an exec child's status, -1 if none)
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <random>
#include <string>
#include <vector>

namespace {

// SIGTERM or SIGHUP: end as at the end of both ways, files written.
volatile sig_atomic_t stop_requested = 0;
sigset_t run_mask;  // what ppoll waits under: the stop signals let through

int64_t mono_ns() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

[[noreturn]] void die(const std::string& why) {
    std::fprintf(stderr, "line_relay: %s\n", why.c_str());
    std::exit(2);
}

void set_nonblocking(int fd) {
    int flags = fcntl(fd, F_GETFL);
    if (flags >= 0) fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

struct End {
    enum Kind { stdio, listen, connect, exec } kind = stdio;
    std::string arg;
    int in_fd = -1, out_fd = -1;  // the same socket for all but stdio
    int listener = -1;
    int port = 0;
    pid_t pid = -1;
    int status = 0;
    bool exited = false;
    bool is_socket = false;
    bool telnet = false;
    // The telnet reader: where it is in a command, and the options it has
    // answered (a second request of the same is not answered again).
    enum class Tn : uint8_t { data, iac, option, sb, sb_iac } tn = Tn::data;
    uint8_t tn_command = 0;
    bool tn_answered[2][256] = {};
};

namespace tn {
constexpr uint8_t se = 240, sb = 250, will = 251, wont = 252, do_ = 253, dont = 254, iac = 255;
constexpr uint8_t binary = 0, sga = 3;
}  // namespace tn

// Telnet bytes from a telnet end: the data they carry; answers to its
// negotiation go straight back to it.
size_t telnet_decode(End& e, const uint8_t* in, size_t n, uint8_t* out) {
    size_t k = 0;
    std::string reply;
    for (size_t i = 0; i < n; i++) {
        const uint8_t b = in[i];
        switch (e.tn) {
        case End::Tn::data:
            if (b == tn::iac) e.tn = End::Tn::iac;
            else out[k++] = b;
            break;
        case End::Tn::iac:
            if (b == tn::iac) {
                out[k++] = b;
                e.tn = End::Tn::data;
            } else if (b >= tn::will) {
                e.tn_command = b;
                e.tn = End::Tn::option;
            } else {
                e.tn = b == tn::sb ? End::Tn::sb : End::Tn::data;
            }
            break;
        case End::Tn::option: {
            e.tn = End::Tn::data;
            const bool asks = e.tn_command == tn::will || e.tn_command == tn::do_;
            const int side = e.tn_command == tn::will || e.tn_command == tn::wont ? 0 : 1;
            if (!asks || e.tn_answered[side][b]) break;
            e.tn_answered[side][b] = true;
            const bool yes = b == tn::binary || b == tn::sga;
            const uint8_t answer = side == 0 ? (yes ? tn::do_ : tn::dont) : (yes ? tn::will : tn::wont);
            reply += char(tn::iac);
            reply += char(answer);
            reply += char(b);
            break;
        }
        case End::Tn::sb:
            if (b == tn::iac) e.tn = End::Tn::sb_iac;
            break;
        case End::Tn::sb_iac:
            e.tn = b == tn::se ? End::Tn::data : End::Tn::sb;
            break;
        }
    }
    if (!reply.empty() && e.out_fd >= 0) (void)!send(e.out_fd, reply.data(), reply.size(), MSG_NOSIGNAL);
    return k;
}

// A byte on the wire: handed over at `due`.
struct Timed {
    int64_t due;
    uint8_t byte;
    int64_t in = 0;  // when it was read from the sender
};

struct Way {
    const char* name = "";
    End* from = nullptr;
    End* to = nullptr;
    std::deque<Timed> wire;
    int64_t line_free = 0;  // when the sender's side may start the next byte
    bool source_ended = false;
    bool ended = false;  // source ended and everything handed over
    int64_t bytes = 0;
    int64_t first_in = -1, last_out = -1;
    int64_t stall_until = 0;  // nothing is handed over before this
    // Where the sender's bytes stand: their count and the block being sent.
    int64_t count = 0;
    int64_t block = 0;  // blocks begun
    bool in_block = false;
    int64_t block_pos = 0;  // the block's byte last taken (0: its SOH)
    int64_t here = -1;      // the block's byte the last byte was; -1: none
    bool escape = false;    // ravelin: a DLE came
    // Each way draws its own random faults: the n-th byte one way meets
    // the same fault whatever the other way does, so two runs on one seed
    // are hit alike while their answers differ.
    std::mt19937_64 rng;
};

// One positioned fault (--at).
struct Hit {
    enum Where { nth, of_value, block } where = nth;
    enum What { flip, set, drop, before, after, stall } what = flip;
    int64_t k = 0;       // the byte's number, the value's count or the block's
    int value = -1;      // value: the byte value counted
    int64_t offset = 0;  // value: bytes after it; block: byte of the block
    uint8_t arg = 0;
    int64_t stall_ns = 0;
    int64_t seen = 0;     // value: bytes of that value so far
    int64_t target = -1;  // value: the byte number it falls on, once known
    bool done = false;
    std::string text;     // as given, for the log
};

enum class Frame { crc, checksum, ravelin };

// The faults of one way.
struct Faults {
    std::vector<Hit> hits;
    std::vector<int> mute;
    int64_t jitter_ns = 0;
    int64_t latency_from_ns = -1, latency_to_ns = 0, latency_over_ns = 0;
    double flip = 0, drop = 0, insert = 0;
    int drop_value = -1;  // --drop-nth
    int drop_k = 0;
    int seen_value = 0;   // bytes of drop_value so far
    int64_t noise_at = -1, noise_len = 0;
    int64_t stall_at = -1, stall_ns = 0;
};

struct Options {
    int64_t rate = 0;  // bytes/s each way; 0: no pacing
    int64_t delay_ns = 0;
    int64_t buffer = 4096;  // bytes the sender's side may be ahead of the wire
    std::string report, ready, trace;
    Faults faults[2];  // a>b, b>a
    int64_t cut_at = -1, cut_ns = 0;  // cut_ns < 0: for good
    uint64_t seed = 1;
    std::string fault_log, stats;
    Frame frame = Frame::crc;
    char telnet = 0;  // 'a' or 'b': the end that speaks telnet
};

End parse_end(const std::string& text) {
    End e;
    auto after = [&](const char* prefix) -> std::string { return text.substr(std::strlen(prefix)); };
    if (text == "stdio") e.kind = End::stdio;
    else if (text.rfind("listen:", 0) == 0) e.kind = End::listen, e.arg = after("listen:");
    else if (text.rfind("connect:", 0) == 0) e.kind = End::connect, e.arg = after("connect:");
    else if (text.rfind("exec:", 0) == 0) e.kind = End::exec, e.arg = after("exec:");
    else die("unknown end: " + text);
    if (e.kind == End::listen || e.kind == End::connect) {
        char* stop = nullptr;
        long port = std::strtol(e.arg.c_str(), &stop, 10);
        if (e.arg.empty() || *stop || port < 0 || port > 65535) die("bad port: " + e.arg);
        e.port = int(port);
    }
    return e;
}

sockaddr_in loopback(int port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

void no_delay(int fd) {
    int yes = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
}

void open_end(End& e) {
    switch (e.kind) {
    case End::stdio:
        e.in_fd = 0;
        e.out_fd = 1;
        set_nonblocking(0);
        set_nonblocking(1);
        break;
    case End::listen: {
        e.listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int yes = 1;
        setsockopt(e.listener, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
        sockaddr_in a = loopback(e.port);
        if (bind(e.listener, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(e.listener, 1) != 0)
            die("cannot listen on 127.0.0.1:" + e.arg + ": " + std::strerror(errno));
        socklen_t len = sizeof a;
        getsockname(e.listener, reinterpret_cast<sockaddr*>(&a), &len);
        e.port = ntohs(a.sin_port);
        break;
    }
    case End::connect: {
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a = loopback(e.port);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
            die("cannot connect to 127.0.0.1:" + e.arg + ": " + std::strerror(errno));
        no_delay(fd);
        set_nonblocking(fd);
        e.in_fd = e.out_fd = fd;
        e.is_socket = true;
        break;
    }
    case End::exec: {
        int sv[2];
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) die("socketpair failed");
        pid_t pid = fork();
        if (pid < 0) die("fork failed");
        if (pid == 0) {
            dup2(sv[1], 0);
            dup2(sv[1], 1);
            signal(SIGPIPE, SIG_DFL);
            execl("/bin/sh", "sh", "-c", e.arg.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        close(sv[1]);
        set_nonblocking(sv[0]);
        e.in_fd = e.out_fd = sv[0];
        e.is_socket = true;
        e.pid = pid;
        break;
    }
    }
}

void accept_callers(End* ends[2]) {
    for (;;) {
        std::vector<pollfd> fds;
        for (int i = 0; i < 2; i++) {
            if (ends[i]->kind == End::listen && ends[i]->in_fd < 0) fds.push_back({ends[i]->listener, POLLIN, 0});
        }
        if (fds.empty()) return;
        if (poll(fds.data(), nfds_t(fds.size()), -1) < 0 && errno != EINTR) die("poll failed");
        for (int i = 0; i < 2; i++) {
            End& e = *ends[i];
            if (e.kind != End::listen || e.in_fd >= 0) continue;
            pollfd p{e.listener, POLLIN, 0};
            if (poll(&p, 1, 0) != 1) continue;
            int fd = accept4(e.listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) continue;
            no_delay(fd);
            set_nonblocking(fd);
            e.in_fd = e.out_fd = fd;
            e.is_socket = true;
            close(e.listener);
            e.listener = -1;
        }
    }
}

void reap(End& e) {
    if (e.pid <= 0 || e.exited) return;
    int status = 0;
    if (waitpid(e.pid, &status, WNOHANG) == e.pid) {
        e.exited = true;
        e.status = status;
    }
}

// The far end will hear nothing more from this way.
void close_output(End& e) {
    if (e.out_fd < 0) return;
    if (e.is_socket) shutdown(e.out_fd, SHUT_WR);
    else close(e.out_fd);
    e.out_fd = -1;
}

class Relay {
public:
    Relay(const Options& options, End* a, End* b) : o_(options) {
        // Both from the seed alike: a peer meets the same faults on
        // whichever side of the relay it is started.
        ways_[0].rng.seed(options.seed);
        ways_[1].rng.seed(options.seed);
        if (!o_.fault_log.empty()) log_ = std::fopen(o_.fault_log.c_str(), "w");
        ways_[0].name = "a>b", ways_[0].from = a, ways_[0].to = b;
        ways_[1].name = "b>a", ways_[1].from = b, ways_[1].to = a;
        char_ns_ = o_.rate > 0 ? 1'000'000'000 / o_.rate : 0;
    }

    void run() {
        start_ = mono_ns();
        while (!done() && !stop_requested) step();
    }

    // The longest silence so far and, at the end, the exec children's status.
    void write_stats(bool at_end) const {
        if (o_.stats.empty()) return;
        std::string tmp = o_.stats + ".tmp";
        FILE* f = std::fopen(tmp.c_str(), "w");
        if (!f) return;
        if (measuring_) {
            std::fprintf(f, "silence=%.3f at=%.3f\n", double(longest_ns_) / 1e9, seconds(longest_at_));
            std::fprintf(f, "last=%.3f mono_ns=%lld\n", seconds(last_any_), (long long)last_any_);
        }
        if (at_end) {
            auto status = [](const End& e) {
                return e.pid > 0 && e.exited && WIFEXITED(e.status) ? WEXITSTATUS(e.status) : -1;
            };
            std::fprintf(f, "exit a=%d b=%d\n", status(*ways_[0].from), status(*ways_[1].from));
        }
        std::fclose(f);
        std::rename(tmp.c_str(), o_.stats.c_str());
    }

    void write_trace(FILE* f) const {
        for (const Traced& t : trace_)
            std::fprintf(f, "%s %.6f %.6f %02X\n", t.ab ? "a>b" : "b>a", seconds(t.in), seconds(t.out), t.byte);
    }

    void report(FILE* f) const {
        for (const Way& w : ways_) {
            std::fprintf(f, "%s bytes=%lld first_in=%.6f last_out=%.6f\n", w.name, (long long)w.bytes,
                         seconds(w.first_in), seconds(w.last_out));
        }
    }

private:
    double seconds(int64_t t) const { return t < 0 ? -1.0 : double(t - start_) / 1e9; }

    bool done() {
        for (Way& w : ways_) reap(*w.from);
        if (ways_[0].ended && ways_[1].ended) return true;
        for (const Way& w : ways_) {
            // A child that has gone says nothing more; once its last words
            // are handed over, the other way has nobody to talk to.
            if (w.from->pid > 0 && w.from->exited && w.ended) return true;
        }
        return false;
    }

    // The sender's side may run this far ahead of the wire.
    bool room(const Way& w, int64_t now) const {
        if (char_ns_ == 0) return w.wire.size() < size_t(o_.buffer);
        return w.line_free - now < o_.buffer * char_ns_;
    }

    void step() {
        int64_t now = mono_ns();
        pollfd fds[4];
        int n = 0;
        int64_t wake = INT64_MAX;
        int in_slot[2] = {-1, -1};
        for (int i = 0; i < 2; i++) {
            Way& w = ways_[i];
            if (!w.source_ended && w.from->in_fd >= 0 && room(w, now)) {
                in_slot[i] = n;
                fds[n++] = pollfd{w.from->in_fd, POLLIN, 0};
            }
            if (!w.wire.empty()) {
                int64_t due = std::max(w.wire.front().due, w.stall_until);
                if (due <= now && w.to->out_fd >= 0) {
                    fds[n++] = pollfd{w.to->out_fd, POLLOUT, 0};
                } else {
                    wake = std::min(wake, due);
                }
            }
            if (!w.source_ended && !room(w, now)) wake = std::min(wake, now + char_ns_);
            if (w.from->pid > 0 && !w.from->exited) wake = std::min(wake, now + 20'000'000);  // reap
        }
        timespec ts{}, *timeout = nullptr;
        if (wake != INT64_MAX) {
            int64_t wait = std::max<int64_t>(0, wake - now);
            ts = timespec{time_t(wait / 1'000'000'000), long(wait % 1'000'000'000)};
            timeout = &ts;
        }
        int ready = ppoll(fds, nfds_t(n), timeout, &run_mask);
        if (ready < 0 && errno != EINTR) die("poll failed");
        now = mono_ns();
        for (int i = 0; i < 2; i++) {
            if (in_slot[i] >= 0 && fds[in_slot[i]].revents) take(ways_[i], now);
        }
        for (Way& w : ways_) hand_over(w, mono_ns());
    }

    void take(Way& w, int64_t now) {
        uint8_t buffer[4096];
        size_t want = sizeof buffer;
        if (char_ns_ > 0) {
            int64_t ahead = std::max<int64_t>(0, w.line_free - now);
            int64_t free_bytes = o_.buffer - ahead / char_ns_;
            want = size_t(std::clamp<int64_t>(free_bytes, 1, int64_t(sizeof buffer)));
        } else {
            int64_t free_bytes = o_.buffer - int64_t(w.wire.size());
            want = size_t(std::clamp<int64_t>(free_bytes, 1, int64_t(sizeof buffer)));
        }
        ssize_t got = read(w.from->in_fd, buffer, want);
        if (got < 0 && (errno == EAGAIN || errno == EINTR)) return;
        if (got <= 0) {
            w.source_ended = true;
            return;
        }
        if (w.from->telnet) {
            got = ssize_t(telnet_decode(*w.from, buffer, size_t(got), buffer));
            if (got == 0) return;
        }
        if (w.first_in < 0) w.first_in = now;
        for (ssize_t i = 0; i < got; i++) {
            int64_t start = std::max(now, w.line_free);
            w.line_free = start + char_ns_;
            int64_t hold = 0;  // a positioned stall
            std::string out = faulted(w, buffer[i], start, hold);
            int64_t due = w.line_free + delay_ns(w, start) + hold;
            for (uint8_t b : out) {
                if (!w.wire.empty()) due = std::max(due, w.wire.back().due);  // order kept
                w.wire.push_back(Timed{due, b, now});
                if (w.to->telnet && b == tn::iac) w.wire.push_back(Timed{due, b, now});
            }
        }
        w.bytes += got;
    }

    // The one-way delay of a byte that left at t.
    int64_t delay_ns(Way& w, int64_t t) {
        const Faults& f = o_.faults[&w == &ways_[0] ? 0 : 1];
        int64_t d = o_.delay_ns;
        if (f.latency_from_ns >= 0) {
            double part = first_block_ < 0             ? 0.0
                          : f.latency_over_ns > 0 ? std::min(1.0, double(t - first_block_) / double(f.latency_over_ns))
                                                  : 1.0;
            d = f.latency_from_ns + int64_t(double(f.latency_to_ns - f.latency_from_ns) * part);
        }
        if (f.jitter_ns > 0) d += int64_t(unit(w) * double(f.jitter_ns));
        return d;
    }

    // Moves the count and the block tracker of a way on by the sender's byte b.
    void track(Way& w, uint8_t b, int64_t t) {
        ++w.count;
        w.here = -1;
        const bool ravelin = o_.frame == Frame::ravelin;
        if (!w.in_block) {
            if (ravelin ? b == 0x16 : b == 0x01) {
                if (first_block_ < 0) first_block_ = t;
                ++w.block;
                w.in_block = true;
                w.escape = false;
                w.block_pos = ravelin ? -1 : 0;  // a SYN comes before byte 0
                w.here = w.block_pos;
            }
            return;
        }
        if (ravelin) {
            if (b == 0x10 && !w.escape) {
                w.escape = true;  // the byte it stands for is the next one
                return;
            }
            w.escape = false;
        }
        w.here = ++w.block_pos;
        if (w.block_pos >= (o_.frame == Frame::checksum ? 131 : 132)) w.in_block = false;
    }

    // Whether the positioned fault h falls on the byte just tracked.
    static bool lands(Hit& h, const Way& w, uint8_t b) {
        if (h.done) return false;
        switch (h.where) {
        case Hit::nth: return w.count == h.k;
        case Hit::of_value:
            if (h.target < 0 && b == h.value && ++h.seen == h.k) h.target = w.count + h.offset;
            return w.count == h.target;
        case Hit::block: return w.block == h.k && w.here == h.offset;
        }
        return false;
    }

    // What arrives for one byte that left at t: nothing, the byte
    // (perhaps damaged), or the byte and extra ones; `hold` is set for a
    // positioned stall.
    std::string faulted(Way& w, uint8_t b, int64_t t, int64_t& hold) {
        Faults& f = o_.faults[&w == &ways_[0] ? 0 : 1];
        const int64_t at = t - start_;
        track(w, b, t);
        std::string placed;  // what the positioned faults make of b, if one lands
        bool hit = false;
        for (Hit& h : f.hits) {
            if (!lands(h, w, b)) continue;
            if (!hit) placed = std::string(1, char(b));
            hit = true;
            h.done = true;
            switch (h.what) {
            case Hit::flip:
                if (!placed.empty()) placed.back() = char(uint8_t(placed.back()) ^ h.arg);
                break;
            case Hit::set:
                if (!placed.empty()) placed.back() = char(h.arg);
                break;
            case Hit::drop: placed.clear(); break;
            case Hit::before: placed.insert(placed.begin(), char(h.arg)); break;
            case Hit::after: placed.push_back(char(h.arg)); break;
            case Hit::stall: hold = std::max(hold, h.stall_ns); break;
            }
            note_hit(w, t, h, b, placed);
        }
        if (hit) return placed;
        if (std::find(f.mute.begin(), f.mute.end(), int(b)) != f.mute.end()) return "";
        if (o_.cut_at >= 0 && at >= o_.cut_at && (o_.cut_ns < 0 || at < o_.cut_at + o_.cut_ns)) {
            note(w, t, "cut", b, -1);
            return "";
        }
        std::string out(1, char(b));
        if (f.drop_value == b && ++f.seen_value == f.drop_k) {
            note(w, t, "dropped", b, -1);
            return "";
        }
        if (f.noise_at >= 0 && at >= f.noise_at && f.noise_len > 0) {
            --f.noise_len;
            out[0] = char(w.rng() & 0xFF);
            note(w, t, "noise", b, uint8_t(out[0]));
        }
        if (f.drop > 0 && unit(w) < f.drop) {
            note(w, t, "dropped", b, -1);
            return "";
        }
        if (f.flip > 0 && unit(w) < f.flip) {
            out[0] = char(uint8_t(out[0]) ^ (1 << (w.rng() % 8)));
            note(w, t, "flipped", b, uint8_t(out[0]));
        }
        if (f.insert > 0 && unit(w) < f.insert) {
            out += char(w.rng() & 0xFF);
            note(w, t, "inserted after", b, uint8_t(out[1]));
        }
        if (f.stall_at >= 0 && at >= f.stall_at && at < f.stall_at + f.stall_ns && out.size() > 0) {
            w.stall_until = std::max(w.stall_until, start_ + f.stall_at + f.stall_ns);
        }
        return out;
    }

    static double unit(Way& w) { return std::uniform_real_distribution<double>(0, 1)(w.rng); }

    void note_hit(const Way& w, int64_t t, const Hit& h, uint8_t b, const std::string& out) {
        if (!log_) return;
        std::fprintf(log_, "%.3f %s hit %s at byte %lld (%02X):", seconds(t), w.name, h.text.c_str(),
                     (long long)w.count, b);
        for (unsigned char c : out) std::fprintf(log_, " %02X", c);
        if (out.empty()) std::fprintf(log_, " nothing");
        std::fprintf(log_, "\n");
        std::fflush(log_);
    }

    void note(const Way& w, int64_t t, const char* what, uint8_t b, int after) {
        if (!log_) return;
        if (after < 0) std::fprintf(log_, "%.3f %s %s %02X\n", seconds(t), w.name, what, b);
        else std::fprintf(log_, "%.3f %s %s %02X %02X\n", seconds(t), w.name, what, b, after);
        std::fflush(log_);
    }

    void hand_over(Way& w, int64_t now) {
        if (w.to->out_fd < 0) w.wire.clear();  // nobody there to hear it
        uint8_t buffer[4096];
        size_t n = 0;
        while (n < w.wire.size() && n < sizeof buffer && w.wire[n].due <= now && w.stall_until <= now) {
            buffer[n] = w.wire[n].byte;
            n++;
        }
        if (n > 0) {
            ssize_t put = w.to->is_socket ? send(w.to->out_fd, buffer, n, MSG_NOSIGNAL)
                                          : write(w.to->out_fd, buffer, n);
            if (put > 0) {
                silence(w, size_t(put), now);
                if (!o_.trace.empty()) {
                    for (ssize_t i = 0; i < put; i++) trace_.push_back({&w == &ways_[0], w.wire[i].in, now, w.wire[i].byte});
                }
                w.wire.erase(w.wire.begin(), w.wire.begin() + put);
                w.last_out = now;
            } else if (put < 0 && errno != EAGAIN && errno != EINTR) {
                w.wire.clear();  // the far end has gone
                w.to->out_fd = -1;
            }
        }
        if (w.source_ended && w.wire.empty() && !w.ended) {
            w.ended = true;
            close_output(*w.to);
        }
    }

    // The silence bookkeeping starts at the first SOH or SYN: before it
    // the two sides are still being set up.
    void silence(const Way& w, size_t n, int64_t now) {
        if (!measuring_) {
            for (size_t i = 0; i < n && !measuring_; i++) measuring_ = w.wire[i].byte == 0x01 || w.wire[i].byte == 0x16;
            if (measuring_) last_any_ = longest_at_ = now;
            return;
        }
        const int64_t gap = now - last_any_;
        last_any_ = now;
        if (gap <= longest_ns_) return;
        longest_ns_ = gap;
        longest_at_ = now - gap;
        if (gap >= 50'000'000) write_stats(false);  // the small ones are not worth a file
    }

    int64_t first_block_ = -1;  // when the first block began, either way
    bool measuring_ = false;
    int64_t last_any_ = 0, longest_ns_ = 0, longest_at_ = 0;

    struct Traced {
        bool ab;
        int64_t in, out;
        uint8_t byte;
    };
    std::vector<Traced> trace_;
    Options o_;
    FILE* log_ = nullptr;
    Way ways_[2];
    int64_t char_ns_ = 0;
    int64_t start_ = 0;
};

[[noreturn]] void usage();

std::vector<std::string> fields(const std::string& v) {
    std::vector<std::string> out(1);
    for (char c : v) {
        if (c == ':') out.emplace_back();
        else out.back() += c;
    }
    return out;
}

uint8_t hex_value(const std::string& t) {
    char* stop = nullptr;
    long v = std::strtol(t.c_str(), &stop, 16);
    if (t.empty() || *stop || v < 0 || v > 255) usage();
    return uint8_t(v);
}

int64_t number(const std::string& t) {
    char* stop = nullptr;
    long long v = std::strtoll(t.c_str(), &stop, 10);
    if (t.empty() || *stop || v < 0) usage();
    return v;
}

// W:WHERE:WHAT[:ARG] of --at, the way already taken.
Hit parse_hit(const std::vector<std::string>& parts) {
    if (parts.size() < 3 || parts.size() > 4) usage();
    Hit h;
    const std::string& where = parts[1];
    for (size_t i = 1; i < parts.size(); i++) h.text += (i > 1 ? ":" : "") + parts[i];
    size_t plus = where.find('+');
    std::string head = where.substr(0, plus);
    if (plus != std::string::npos) h.offset = number(where.substr(plus + 1));
    if (head.rfind("block", 0) == 0) {
        h.where = Hit::block;
        h.k = number(head.substr(5));
    } else if (size_t hash = head.find('#'); hash != std::string::npos) {
        h.where = Hit::of_value;
        h.value = hex_value(head.substr(0, hash));
        h.k = number(head.substr(hash + 1));
    } else {
        if (plus != std::string::npos) usage();
        h.where = Hit::nth;
        h.k = number(head);
    }
    if (h.k < 1) usage();
    const std::string& what = parts[2];
    const std::string arg = parts.size() == 4 ? parts[3] : "";
    if (what == "drop") h.what = Hit::drop;
    else if (arg.empty()) usage();
    else if (what == "flip") h.what = Hit::flip, h.arg = hex_value(arg);
    else if (what == "set") h.what = Hit::set, h.arg = hex_value(arg);
    else if (what == "before") h.what = Hit::before, h.arg = hex_value(arg);
    else if (what == "after") h.what = Hit::after, h.arg = hex_value(arg);
    else if (what == "stall") h.what = Hit::stall, h.stall_ns = int64_t(std::atof(arg.c_str()) * 1e9);
    else usage();
    return h;
}

void on_stop(int) { stop_requested = 1; }

void usage() {
    std::fprintf(stderr,
                 "usage: line_relay [--rate B/S] [--delay MS] [--buffer BYTES] [--report FILE]\n"
                 "                  [--ready FILE] [--trace FILE] [--seed N] [--flip|--drop|--insert W:RATE]\n"
                 "                  [--drop-nth W:HEX:K] [--noise W:AT:LEN] [--stall W:AT:SECS]\n"
                 "                  [--cut AT:SECS] [--fault-log FILE] [--at W:WHERE:WHAT]\n"
                 "                  [--frame crc|checksum|ravelin] [--mute W:HEX] [--jitter W:MS]\n"
                 "                  [--latency W:A:B:S] [--stats FILE] [--telnet a|b] A B\n"
                 "ends: stdio, listen:PORT, connect:PORT, exec:COMMAND\n");
    std::exit(2);
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    std::vector<std::string> ends;
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) usage();
            return argv[++i];
        };
        if (a == "--rate") o.rate = std::atoll(value().c_str());
        else if (a == "--delay") o.delay_ns = int64_t(std::atof(value().c_str()) * 1e6);
        else if (a == "--buffer") o.buffer = std::max(1LL, std::atoll(value().c_str()));
        else if (a == "--report") o.report = value();
        else if (a == "--trace") o.trace = value();
        else if (a == "--ready") o.ready = value();
        else if (a == "--seed") o.seed = std::strtoull(value().c_str(), nullptr, 10);
        else if (a == "--fault-log") o.fault_log = value();
        else if (a == "--stats") o.stats = value();
        else if (a == "--telnet") {
            std::string v = value();
            if (v != "a" && v != "b") usage();
            o.telnet = v[0];
        }
        else if (a == "--frame") {
            std::string v = value();
            if (v == "crc") o.frame = Frame::crc;
            else if (v == "checksum") o.frame = Frame::checksum;
            else if (v == "ravelin") o.frame = Frame::ravelin;
            else usage();
        }
        else if (a == "--cut") {
            std::string v = value();
            size_t colon = v.find(':');
            if (colon == std::string::npos) usage();
            o.cut_at = int64_t(std::atof(v.c_str()) * 1e9);
            double secs = std::atof(v.c_str() + colon + 1);
            o.cut_ns = secs < 0 ? -1 : int64_t(secs * 1e9);
        } else if (a == "--at" || a == "--mute" || a == "--jitter" || a == "--latency") {
            std::vector<std::string> parts = fields(value());
            if (parts.size() < 2) usage();
            const std::string& way = parts[0];
            if (way != "ab" && way != "ba" && way != "both") usage();
            for (int k = 0; k < 2; k++) {
                if (way != "both" && way != (k == 0 ? "ab" : "ba")) continue;
                Faults& f = o.faults[k];
                if (a == "--at") f.hits.push_back(parse_hit(parts));
                else if (a == "--mute") f.mute.push_back(int(hex_value(parts[1])));
                else if (a == "--jitter") f.jitter_ns = int64_t(std::atof(parts[1].c_str()) * 1e6);
                else {
                    if (parts.size() != 4) usage();
                    f.latency_from_ns = int64_t(std::atof(parts[1].c_str()) * 1e6);
                    f.latency_to_ns = int64_t(std::atof(parts[2].c_str()) * 1e6);
                    f.latency_over_ns = int64_t(std::atof(parts[3].c_str()) * 1e9);
                }
            }
        } else if (a == "--flip" || a == "--drop" || a == "--insert" || a == "--drop-nth" || a == "--noise" ||
                   a == "--stall") {
            std::string v = value();
            size_t colon = v.find(':');
            if (colon == std::string::npos) usage();
            std::string way = v.substr(0, colon), rest = v.substr(colon + 1);
            if (way != "ab" && way != "ba" && way != "both") usage();
            size_t colon2 = rest.find(':');
            for (int k = 0; k < 2; k++) {
                if (way != "both" && way != (k == 0 ? "ab" : "ba")) continue;
                Faults& f = o.faults[k];
                if (a == "--flip") f.flip = std::atof(rest.c_str());
                else if (a == "--drop") f.drop = std::atof(rest.c_str());
                else if (a == "--insert") f.insert = std::atof(rest.c_str());
                else {
                    if (colon2 == std::string::npos) usage();
                    std::string second = rest.substr(colon2 + 1);
                    if (a == "--drop-nth") {
                        f.drop_value = int(std::strtol(rest.c_str(), nullptr, 16));
                        f.drop_k = std::atoi(second.c_str());
                    } else if (a == "--noise") {
                        f.noise_at = int64_t(std::atof(rest.c_str()) * 1e9);
                        f.noise_len = std::atoll(second.c_str());
                    } else {
                        f.stall_at = int64_t(std::atof(rest.c_str()) * 1e9);
                        f.stall_ns = int64_t(std::atof(second.c_str()) * 1e9);
                    }
                }
            }
        }
        else if (a == "--help" || a == "-h") usage();
        else ends.push_back(a);
    }
    if (ends.size() != 2) usage();
    signal(SIGPIPE, SIG_IGN);
    End a = parse_end(ends[0]), b = parse_end(ends[1]);
    a.telnet = o.telnet == 'a';
    b.telnet = o.telnet == 'b';
    End* both[2] = {&a, &b};
    for (End* e : both) {
        if (e->kind == End::listen) open_end(*e);
    }
    if (!o.ready.empty()) {
        std::string ports;
        for (End* e : both) {
            if (e->kind != End::listen) continue;
            if (!ports.empty()) ports += ",";
            ports += std::to_string(e->port);
        }
        std::string tmp = o.ready + ".tmp";
        if (FILE* f = std::fopen(tmp.c_str(), "w")) {
            std::fprintf(f, "ports=%s\n", ports.c_str());
            std::fclose(f);
            std::rename(tmp.c_str(), o.ready.c_str());
        }
    }
    for (End* e : both) {
        if (e->kind != End::listen) open_end(*e);
    }
    accept_callers(both);
    // The stop signals come only while the relay waits in ppoll.
    struct sigaction stop{};
    stop.sa_handler = on_stop;
    sigaction(SIGTERM, &stop, nullptr);
    sigaction(SIGHUP, &stop, nullptr);
    sigset_t blocked;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGTERM);
    sigaddset(&blocked, SIGHUP);
    sigprocmask(SIG_BLOCK, &blocked, &run_mask);
    sigdelset(&run_mask, SIGTERM);
    sigdelset(&run_mask, SIGHUP);
    Relay relay(o, &a, &b);
    relay.run();
    if (!o.report.empty()) {
        if (FILE* f = std::fopen(o.report.c_str(), "w")) {
            relay.report(f);
            std::fclose(f);
        }
    }
    if (!o.trace.empty()) {
        // Complete when it appears under its name.
        std::string tmp = o.trace + ".tmp";
        if (FILE* f = std::fopen(tmp.c_str(), "w")) {
            relay.write_trace(f);
            std::fclose(f);
            std::rename(tmp.c_str(), o.trace.c_str());
        }
    }
    // Children still running have nobody left to talk to.
    int code = 0;
    for (End* e : both) {
        if (e->pid <= 0) continue;
        if (e->in_fd >= 0) close(e->in_fd);
        for (int i = 0; i < 200 && !e->exited; i++) {
            reap(*e);
            if (!e->exited) usleep(10'000);
        }
        if (!e->exited) {
            kill(e->pid, SIGTERM);
            waitpid(e->pid, &e->status, 0);
            e->exited = true;
            code = 1;
        }
        if (!WIFEXITED(e->status) || WEXITSTATUS(e->status) != 0) code = 1;
    }
    relay.write_stats(true);
    return code;
}

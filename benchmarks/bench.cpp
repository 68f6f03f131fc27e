// The benchmark suite behind ./bench: the real program in terminals of its
// own, against lrzsz, through the line relay (960 bytes/s each way, 0, 100
// and 250 ms one way), all runs of a table at once; the processor time per
// KiB sent and received at 960, 3 840 and 11 520 bytes/s beside lrzsz's in
// the same runs; wake-ups and processor time of a transfer waiting for a
// byte beside rx -c and sx waiting; then 1 MiB of Ravelin between two
// programs with pacing off, a 1 MiB burst with pacing off onto the screen
// and the capture file, the idle program, the start requests' 12-second
// wait and the peak memory; and Zmodem and Ymodem-1K both ways beside
// sz -> rz and sb -k -> rb on the same lines, Zmodem also on noisy ones.
// Prints one table of figures with the goals beside them. Everything stays
// on 127.0.0.1.
//
//   gannet_bench [--keep DIR] [--quick] [--only PARTS]
//   --keep DIR: keep the runs' files and the line traces there
//   --quick: small files and a short idle look, to try the suite out
//   --only PARTS: some of paced,rates,waiting,unpaced,burst,idle,batch (commas)
//   --paced-uart: the program's UART keeps its own character time behind
//                 the relay too
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "crc_bitwise.h"
#include "sim/scratch_dir.h"
#include "sim/tmux_session.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using sim::read_file;
using sim::TmuxSession;

constexpr double rate = 960;  // bytes/s each way: 9600 bit/s
constexpr double delays_ms[] = {0, 100, 250};
// The rates of the processor-time figures (bytes/s; 960 is the table's).
constexpr double cpu_rates[] = {960, 3840, 11520};
size_t file_bytes = 32 * 1024;
size_t big_bytes = 1 << 20;
int idle_seconds = 30;

std::mutex print_lock;
void say(const std::string& text) {
    std::lock_guard<std::mutex> hold(print_lock);
    std::fprintf(stderr, "  %s\n", text.c_str());
}

std::string random_bytes(size_t n, uint32_t seed) {
    std::string s(n, '\0');
    uint32_t x = seed;
    for (char& c : s) {
        x = x * 1103515245u + 12345;
        c = char((x >> 16) & 0xFF);
    }
    return s;
}

std::string padded(std::string s) {
    while (s.size() % 128 != 0) s.push_back('\x1A');
    return s;
}

// ---- the line's trace -----------------------------------------------------

struct Byte {
    double in, out;
    uint8_t value;
};
struct Trace {
    std::vector<Byte> ab, ba;  // a>b and b>a, in order
    bool ok = false;
};

Trace read_trace(const fs::path& path, int wait_s) {
    Trace t;
    auto end = Clock::now() + std::chrono::seconds(wait_s);
    while (!fs::exists(path) && Clock::now() < end) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    std::ifstream in(path);
    std::string way;
    double a, b;
    std::string hex;
    while (in >> way >> a >> b >> hex) {
        Byte x{a, b, uint8_t(std::strtoul(hex.c_str(), nullptr, 16))};
        (way == "a>b" ? t.ab : t.ba).push_back(x);
    }
    t.ok = fs::exists(path);
    return t;
}

int first_index(const std::vector<Byte>& way, uint8_t value) {
    for (size_t i = 0; i < way.size(); i++)
        if (way[i].value == value) return int(i);
    return -1;
}

// ---- the protocols' limits on this line ------------------------------------

bool escaped(uint8_t b) { return b == 0x10 || b == 0x11 || b == 0x13 || b == 0x16; }

// Bytes of block n's frame on the line.
int frame_length(const std::string& file, int n, bool ravelin) {
    if (!ravelin) return 133;
    std::string data = file.substr(size_t(n - 1) * 128, 128);
    uint16_t c = fixture::crc_bitwise(data);
    std::string body = std::string(1, char(n & 0xFF)) + char(~n & 0xFF) + data + char(c >> 8) + char(c & 0xFF);
    int length = 2;  // SYN, SOH
    for (unsigned char b : body) length += escaped(b) ? 2 : 1;
    return length;
}

// EOTs the sender sent after its last frame, and when the first came in.
int eots_sent(const std::vector<Byte>& sender, int first, const std::string& file, bool ravelin, double* first_eot) {
    size_t at = size_t(first);
    for (int n = 1; n <= int(file.size() / 128); n++) at += size_t(frame_length(file, n, ravelin));
    int eots = 0;
    for (size_t i = at; i < sender.size(); i++) {
        if (sender[i].value != 0x04) continue;
        if (eots++ == 0) *first_eot = sender[i].in;
    }
    return std::max(eots, 1);
}

// From the first frame's first byte to the last answer, for a sender and a
// receiver that answer at once: frames back to back as far as the window
// (4 blocks in Ravelin, 1 in Xmodem) lets them, each answer (ACK and its
// sequence byte in Ravelin) on the way back, then the EOT exchanges, with
// our sender's 250 ms pause after a NAK at the end.
double model_end_seconds(double line_rate, double delay, int eots, bool pause_after_nak) {
    const double c = 1.0 / line_rate;
    return eots * (2 * c + 2 * delay) + (pause_after_nak ? (eots - 1) * 0.250 : 0);
}

double model_seconds(double line_rate, const std::string& file, double delay, bool ravelin, int eots,
                     bool pause_after_nak) {
    const double c = 1.0 / line_rate;
    const int blocks = int(file.size() / 128);
    const int window = ravelin ? 4 : 1;
    const int answer = ravelin ? 2 : 1;
    std::vector<double> acked(size_t(blocks) + 1, 0);
    double send_free = 0, back_free = 0;
    for (int n = 1; n <= blocks; n++) {
        double start = send_free;
        if (n > window) start = std::max(start, acked[size_t(n - window)]);
        double end = start + frame_length(file, n, ravelin) * c;
        send_free = end;
        double back = std::max(end + delay, back_free) + answer * c;
        back_free = back;
        acked[size_t(n)] = back + delay;
    }
    return acked[size_t(blocks)] + model_end_seconds(line_rate, delay, eots, pause_after_nak);
}

// ---- the program in a terminal ----------------------------------------------

std::string gannet_binary, relay_binary;

// Behind the relay, which is the wire, the program's UART does not pace
// again by default: with both, every turn of the line would pay each
// character time twice, which lrzsz, writing to a socket, never does.
bool paced_uart = false;
std::string uart_pacing() { return paced_uart ? "" : ",pace=off"; }

// COM3 at 9600, an init string without the "C" a receiver would take for
// a start request.
void write_settings(const fs::path& dir) {
    std::string settings = {8, 0, 1, 3, char(9600 & 0xFF), char(9600 >> 8), 3, 'A', 'T', 'Z'};
    settings.resize(67, '\0');
    std::ofstream(dir / "GANNET.MST", std::ios::binary) << settings;
}

bool started(TmuxSession& t) {
    if (!t.ok() || !t.wait_for_text("Gannet:3.10", 20'000)) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));  // the modem string goes out
    return true;
}

bool start_send(TmuxSession& t, const std::string& name) {
    t.send_key("PageUp");
    if (!t.wait_for_text("Enter filename <cr> to abort:", 10'000)) return false;
    t.send_text(name);
    t.send_key("Enter");
    return t.wait_for_text("Press ^X to abort transfer.", 10'000);
}

bool start_receive(TmuxSession& t, const std::string& name) {
    t.send_key("PageDown");
    if (!t.wait_for_text("Enter filename or <cr> abort:", 10'000)) return false;
    t.send_text(name);
    t.send_key("Enter");
    return t.wait_for_text("Received -", 10'000);  // its first text may be gone at once
}

// The received file takes its name only when it is complete.
bool received(TmuxSession& t, const fs::path& file, int timeout_s) {
    auto end = Clock::now() + std::chrono::seconds(timeout_s);
    while (!fs::exists(file) && Clock::now() < end) std::this_thread::sleep_for(std::chrono::milliseconds(200));
    return fs::exists(file) && t.wait_for_text_gone("Press ^X to quit", 30'000);
}

void leave(TmuxSession& t) {
    t.send_key("M-x");
    if (t.wait_for_text("really want to exit", 5'000)) t.send_text("y");
    t.wait_for_exit(10'000);
}

std::string relay_line(double line_rate, double delay_ms, const std::string& a, const std::string& b,
                       const std::string& extra = "") {
    std::ostringstream s;
    s << "exec timeout 900 '" << relay_binary << "' --rate " << int(line_rate) << " --delay " << delay_ms
      << " --trace trace.txt --stats stats.txt " << extra << a << " " << b << " 2>/dev/null\n";
    return s.str();
}

// /proc figures of a process and its threads.
struct ProcFigures {
    double cpu_s = 0;   // on a processor so far
    long wakeups = 0;   // context switches so far
    double peak_mb = 0; // VmHWM
};

ProcFigures proc_figures(pid_t pid) {
    ProcFigures f;
    std::string base = "/proc/" + std::to_string(pid);
    if (DIR* d = opendir((base + "/task").c_str())) {
        while (dirent* e = readdir(d)) {
            if (e->d_name[0] == '.') continue;
            std::string task = base + "/task/" + e->d_name;
            std::istringstream sched(read_file(task + "/schedstat"));
            long long ns = 0;
            sched >> ns;
            f.cpu_s += double(ns) / 1e9;
            std::istringstream status(read_file(task + "/status"));
            std::string key;
            long v;
            while (status >> key) {
                if (key == "voluntary_ctxt_switches:" || key == "nonvoluntary_ctxt_switches:") {
                    status >> v;
                    f.wakeups += v;
                }
            }
        }
        closedir(d);
    }
    std::istringstream status(read_file(base + "/status"));
    std::string key;
    while (status >> key) {
        if (key == "VmHWM:") {
            long kb = 0;
            status >> kb;
            f.peak_mb = double(kb) / 1024.0;
        }
    }
    return f;
}

double mono_s() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

std::string trimmed(std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
    return s;
}

// The process named `name` (as /proc gives it) working in `dir`: every run
// has a directory of its own. -1 when there is none.
pid_t process_in(const fs::path& dir, const std::string& name) {
    std::error_code ec;
    const fs::path want = fs::canonical(dir, ec);
    if (ec) return -1;
    pid_t found = -1;
    if (DIR* d = opendir("/proc")) {
        while (dirent* e = readdir(d)) {
            pid_t pid = std::atoi(e->d_name);
            if (pid <= 0) continue;
            const std::string base = "/proc/" + std::to_string(pid);
            if (trimmed(read_file(base + "/comm")) != name) continue;
            if (fs::read_symlink(base + "/cwd", ec) == want && !ec) {
                found = pid;
                break;
            }
        }
        closedir(d);
    }
    return found;
}

// A process's processor time, read every 50 ms from the
// moment it is found until it ends or the sampler stops: the figures of
// any stretch of its life, such as a transfer's, come from the samples.
class Sampler {
public:
    Sampler(fs::path dir, std::string name) : dir_(std::move(dir)), name_(std::move(name)) {
        thread_ = std::thread([this] { run(); });
    }
    ~Sampler() { stop(); }
    void stop() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
    }
    bool seen() const {
        std::lock_guard<std::mutex> hold(lock_);
        return !samples_.empty();
    }
    // Between two CLOCK_MONOTONIC times (seconds).
    double cpu_between(double t0, double t1) const { return at(t1).cpu - at(t0).cpu; }

private:
    struct Sample {
        double t = 0, cpu = 0;
    };
    void run() {
        pid_t pid = -1;
        while (!stop_ && !name_.empty()) {
            if (pid <= 0) {
                pid = process_in(dir_, name_);
                if (pid <= 0) {  // not started yet: a look through /proc costs
                    std::this_thread::sleep_for(std::chrono::milliseconds(200));
                    continue;
                }
            }
            {
                if (kill(pid, 0) != 0) break;  // it has ended: the last sample stands
                ProcFigures f = proc_figures(pid);
                std::lock_guard<std::mutex> hold(lock_);
                samples_.push_back({mono_s(), f.cpu_s});
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }
    // Linear between the samples around t; the first or the last outside them.
    Sample at(double t) const {
        std::lock_guard<std::mutex> hold(lock_);
        if (samples_.empty()) return {};
        if (t <= samples_.front().t) return samples_.front();
        for (size_t i = 1; i < samples_.size(); i++) {
            const Sample& a = samples_[i - 1];
            const Sample& b = samples_[i];
            if (t > b.t) continue;
            const double k = b.t > a.t ? (t - a.t) / (b.t - a.t) : 1;
            return {t, a.cpu + k * (b.cpu - a.cpu)};
        }
        return samples_.back();
    }
    fs::path dir_;
    std::string name_;
    mutable std::mutex lock_;
    std::vector<Sample> samples_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// Seconds to add to a time on the relay's clock to have it on
// CLOCK_MONOTONIC, from its --stats file; 0 without one.
double relay_clock_offset(const fs::path& stats) {
    std::istringstream in(read_file(stats));
    std::string word;
    double last = -1;
    long long mono = -1;
    while (in >> word) {
        if (word.rfind("last=", 0) == 0) last = std::atof(word.c_str() + 5);
        if (word.rfind("mono_ns=", 0) == 0) mono = std::atoll(word.c_str() + 8);
    }
    return last >= 0 && mono >= 0 ? double(mono) / 1e9 - last : 0;
}

int free_port() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    int port = ntohs(a.sin_port);
    ::close(fd);
    return port;
}

// ---- the paced runs -----------------------------------------------------------

enum Kind { ravelin_send, zmodem_peer, xmodem_send, xmodem_peer, xmodem_receive, kinds };
const char* kind_names[kinds] = {"Gannet Ravelin -> Gannet", "sz -> rz", "Gannet CRC Xmodem -> rx -c",
                                 "sx -> rx -c", "sx -> Gannet"};

struct Run {
    Kind kind = ravelin_send;
    double rate = ::rate;  // bytes/s each way
    double delay_ms = 0;
    fs::path dir;
    bool ok = false;
    std::string why;
    double seconds = 0;        // first frame byte to last answer
    double from = 0;           // the first frame byte, on the relay's clock
    double model = 0;          // the protocol's limit on this line
    double end = 0, model_end = 0;  // of which the EOT exchanges
    std::vector<double> gaps;  // between the receiver's start requests
    // Processor seconds of the sending and the receiving program over the
    // transfer (first frame byte to last answer); -1 not measured.
    double cpu_sender = -1, cpu_receiver = -1;
};

const std::string& source() {
    static const std::string s = random_bytes(file_bytes, 2026);  // set before the runs start
    return s;
}

void measure_xmodem_like(Run& r, const Trace& t, bool sender_is_a, bool ravelin, bool our_sender) {
    const auto& sender = sender_is_a ? t.ab : t.ba;
    const auto& receiver = sender_is_a ? t.ba : t.ab;
    int first = first_index(sender, ravelin ? 0x16 : 0x01);
    if (first < 0 || receiver.empty()) {
        r.ok = false;
        r.why = "no frame on the line";
        return;
    }
    r.seconds = receiver.back().out - sender[size_t(first)].in;
    r.from = sender[size_t(first)].in;
    double first_eot = receiver.back().out;
    int eots = eots_sent(sender, first, source(), ravelin, &first_eot);
    r.model = model_seconds(r.rate, source(), r.delay_ms / 1000.0, ravelin, eots, our_sender);
    r.end = receiver.back().out - first_eot;
    r.model_end = model_end_seconds(r.rate, r.delay_ms / 1000.0, eots, our_sender);
}

// The two programs' processor time over the transfer the trace shows.
void measure_cpu(Run& r, const Sampler& sender, const Sampler& receiver) {
    if (!r.ok) return;
    const double offset = relay_clock_offset(r.dir / "stats.txt");
    if (offset == 0 || !sender.seen() || !receiver.seen()) return;
    const double t0 = r.from + offset, t1 = r.from + r.seconds + offset;
    r.cpu_sender = sender.cpu_between(t0, t1);
    r.cpu_receiver = receiver.cpu_between(t0, t1);
}

void run_paced(Run& r) {
    const fs::path& dir = r.dir;
    std::ofstream(dir / "SRC.BIN", std::ios::binary) << source();
    write_settings(dir);
    const double d = r.delay_ms;
    const std::string expected = padded(source());
    auto check_file = [&](const fs::path& got, const std::string& want) {
        for (int i = 0; i < 50 && read_file(got).size() < want.size(); i++)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        if (read_file(got) != want) {
            r.ok = false;
            r.why = "the file arrived wrong (" + std::to_string(read_file(got).size()) + " bytes)";
        }
    };
    r.ok = true;
    switch (r.kind) {
    case ravelin_send: {
        std::ofstream(dir / "relay.sh") << relay_line(r.rate, d, "listen:0", "listen:0", "--ready ready.txt ");
        std::thread relay([&] { std::system(("cd '" + dir.string() + "' && sh relay.sh").c_str()); });
        std::string ports;
        for (int i = 0; i < 100 && ports.empty(); i++) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            std::string text = read_file(dir / "ready.txt");
            if (text.rfind("ports=", 0) == 0) ports = text.substr(6);
        }
        int pa = std::atoi(ports.c_str()), pb = std::atoi(ports.substr(ports.find(',') + 1).c_str());
        fs::create_directories(dir / "b");
        write_settings(dir / "b");
        {
            TmuxSession a(gannet_binary + " --com3 'tcp:127.0.0.1:" + std::to_string(pa) + uart_pacing() + "'", dir);
            TmuxSession b(gannet_binary + " --com3 'tcp:127.0.0.1:" + std::to_string(pb) + uart_pacing() + "'",
                          dir / "b");
            if (!started(a) || !started(b) || !start_send(a, "src.bin") || !start_receive(b, "got.bin")) {
                r.ok = false;
                r.why = "could not start: " + a.capture() + b.capture();
            } else if (!a.wait_for_text_gone("Press ^X to abort transfer.", 600'000) ||
                       !received(b, dir / "b" / "GOT.BIN", 30)) {
                r.ok = false;
                r.why = "the transfer did not end";
            }
            if (r.ok) check_file(dir / "b" / "GOT.BIN", expected);
            leave(a);
            leave(b);
        }
        relay.join();
        Trace t = read_trace(dir / "trace.txt", 10);
        if (r.ok) measure_xmodem_like(r, t, true, true, true);
        break;
    }
    case xmodem_send:
    case xmodem_receive: {
        bool send = r.kind == xmodem_send;
        std::ofstream(dir / "relay.sh")
            << relay_line(r.rate, d, "stdio", send ? "exec:'rx -c -q OUT.BIN'" : "exec:'sx -q SRC.BIN'");
        {
            Sampler ours(dir, "gannet"), peer(dir, send ? "rx" : "sx");
            TmuxSession a(gannet_binary + " --com3 'exec:sh relay.sh" + uart_pacing() + "'", dir);
            bool go = started(a) && (send ? start_send(a, "src.bin") : start_receive(a, "got.bin"));
            if (!go) {
                r.ok = false;
                r.why = "could not start: " + a.capture();
            } else if (send ? !a.wait_for_text_gone("Press ^X to abort transfer.", 600'000)
                            : !received(a, dir / "GOT.BIN", 600)) {
                r.ok = false;
                r.why = "the transfer did not end";
            }
            if (r.ok) check_file(dir / (send ? "OUT.BIN" : "GOT.BIN"), expected);
            Trace t = read_trace(dir / "trace.txt", 20);
            if (r.ok) measure_xmodem_like(r, t, send, false, send);
            if (send) measure_cpu(r, ours, peer);
            else measure_cpu(r, peer, ours);
            if (!send) {
                // Our start requests: 0x57 three times, then "C", each after a
                // read_byte_timed(12) on a line where nothing answers.
                std::vector<double> at;
                for (const Byte& b : t.ab) {
                    if (b.value == 0x57) at.push_back(b.in);
                    if (b.value == 0x43 && !at.empty()) {
                        at.push_back(b.in);
                        break;
                    }
                }
                for (size_t i = 1; i < at.size(); i++) r.gaps.push_back(at[i] - at[i - 1]);
            }
            leave(a);
        }
        break;
    }
    case xmodem_peer:
    case zmodem_peer: {
        bool z = r.kind == zmodem_peer;
        fs::create_directories(dir / "in");
        Sampler sender(dir, z ? "" : "sx"), receiver(dir, z ? "" : "rx");
        std::string line = relay_line(r.rate, d, z ? "exec:'sz -q SRC.BIN'" : "exec:'sx -q SRC.BIN'",
                                      z ? "exec:'cd in && rz -q -y'" : "exec:'rx -c -q in/OUT.BIN'");
        std::ofstream(dir / "relay.sh") << line;
        int rc = std::system(("cd '" + dir.string() + "' && sh relay.sh").c_str());
        if (rc != 0) {
            r.ok = false;
            r.why = "the lrzsz pair failed";
        }
        check_file(dir / "in" / (z ? "SRC.BIN" : "OUT.BIN"), z ? source() : expected);
        Trace t = read_trace(dir / "trace.txt", 10);
        if (!r.ok) break;
        if (z) {
            double first = 1e18, last = 0;
            for (const auto* way : {&t.ab, &t.ba}) {
                if (way->empty()) continue;
                first = std::min(first, way->front().in);
                last = std::max(last, way->back().out);
            }
            r.seconds = last - first;
        } else {
            measure_xmodem_like(r, t, true, false, false);
            measure_cpu(r, sender, receiver);
        }
        break;
    }
    default: break;
    }
    say(std::string(kind_names[r.kind]) + " at " + std::to_string(int(r.rate)) + " B/s, " + std::to_string(int(d)) +
        " ms: " +
        (r.ok ? std::to_string(r.seconds) + " s" : "FAILED, " + r.why));
}

std::string fixed(double v, int places) {
    char b[32];
    std::snprintf(b, sizeof b, "%.*f", places, v);
    return b;
}

// ---- Zmodem and Ymodem-1K against lrzsz ---------------------------------------------

// The program sending to rz and rb, receiving from sz and sb, and the lrzsz
// pairs on the same lines; the noisy lines flip bits both ways.
enum BatchKind { z_send, z_receive, z_pair, y_send, y_receive, y_pair, batch_kinds };
const char* batch_names[batch_kinds] = {"Gannet Zmodem -> rz", "sz -> Gannet Zmodem", "sz -> rz",
                                        "Gannet Ymodem-1K -> rb", "sb -k -> Gannet Ymodem", "sb -k -> rb"};
constexpr double flip_rates[] = {1e-4, 1e-3};  // one flip in 10 000 and in 1 000 bytes
constexpr unsigned noise_seeds[] = {11, 12, 13};

struct BatchRun {
    BatchKind kind = z_send;
    double delay_ms = 0;
    double flip = 0;  // 0: a clean line
    unsigned seed = 0;
    fs::path dir;
    bool ok = false;
    std::string why;
    double seconds = 0;  // the first file header or block 0 to the last byte on the line
};

bool zmodem(BatchKind k) { return k == z_send || k == z_receive || k == z_pair; }

// Where the transfer proper begins on the sender's way: the ZFILE header
// (binary, 16- or 32-bit CRC, or hex), so that every pairing's start-up
// handshakes stay out; for Ymodem block 0's SOH.
int transfer_start(const std::vector<Byte>& way, bool z) {
    if (!z) return first_index(way, 0x01);
    for (size_t i = 0; i + 5 < way.size(); i++) {
        if (way[i].value != '*' || way[i + 1].value != 0x18) continue;
        const uint8_t f = way[i + 2].value;
        if ((f == 'A' || f == 'C') && way[i + 3].value == 0x04) return int(i);
        if (f == 'B' && way[i + 3].value == '0' && way[i + 4].value == '4') return int(i);
    }
    return -1;
}

// The file as a receiver wrote it (rb writes the name in lower case).
std::string written(const fs::path& dir) {
    for (const char* name : {"SRC.BIN", "src.bin"})
        if (fs::exists(dir / name)) return read_file(dir / name);
    return "";
}

void run_batch(BatchRun& r) {
    const fs::path& dir = r.dir;
    const BatchKind k = r.kind;
    const bool z = zmodem(k);
    const bool ours_send = k == z_send || k == y_send, pair = k == z_pair || k == y_pair;
    fs::create_directories(dir / "peer");
    write_settings(dir);
    // The source where its sender works; the receiver writes elsewhere.
    std::ofstream(dir / (ours_send ? "SRC.BIN" : "peer/SRC.BIN"), std::ios::binary) << source();
    std::string faults;
    if (r.flip > 0) faults = "--seed " + std::to_string(r.seed) + " --flip both:" + fixed(r.flip, 6) + " ";
    r.ok = true;
    Trace t;
    bool sender_is_a = true;
    if (pair) {
        fs::create_directories(dir / "in");
        std::ofstream(dir / "relay.sh") << relay_line(rate, r.delay_ms, z ? "exec:'cd peer && sz -q SRC.BIN'"
                                                                            : "exec:'cd peer && sb -k -q SRC.BIN'",
                                                      z ? "exec:'cd in && rz -q -y'" : "exec:'cd in && rb -q'", faults);
        if (std::system(("cd '" + dir.string() + "' && sh relay.sh").c_str()) != 0) {
            r.ok = false;
            r.why = "the lrzsz pair failed";
        }
        if (r.ok && written(dir / "in") != source()) {
            r.ok = false;
            r.why = "the file arrived wrong";
        }
        t = read_trace(dir / "trace.txt", 10);
    } else {
        // The peer, in peer/. sz waits until the program is up, or its first
        // header would be lost and the next come only after its timeout.
        // sb gives up on a receiver after about ten seconds, and PgDn asks
        // for Ravelin (W) for 36 s before "C": sb starts 33 s after the first
        // W, the Ws drained meanwhile.
        std::string peer;
        switch (k) {
        case z_send: peer = "exec rz -q -y"; break;
        case y_send: peer = "exec rb -q"; break;
        case z_receive: peer = "sleep 4; exec sz -q SRC.BIN"; break;
        default:
            peer = "while IFS= read -r -n1 -d '' c; do [ \"$c\" = W ] && break; done\n"
                   "timeout 33 cat >/dev/null\nexec sb -k -q SRC.BIN";
            break;
        }
        std::ofstream(dir / "peer.sh") << peer << "\n";
        std::ofstream(dir / "relay.sh") << relay_line(rate, r.delay_ms, "stdio", "exec:'cd peer && bash ../peer.sh'", faults);
        sender_is_a = ours_send;
        {
            TmuxSession a(gannet_binary + " --com3 'exec:sh relay.sh" + uart_pacing() + "'", dir);
            bool go = started(a);
            if (go && ours_send) {
                a.send_key("PageUp");
                go = a.wait_for_text("Enter filename <cr> to abort:", 10'000);
                a.send_text(z ? "src.bin" : "y:src.bin");
                a.send_key("Enter");
            }
            if (go && k == y_receive) {
                a.send_key("PageDown");
                go = a.wait_for_text("Enter filename or <cr> abort:", 10'000);
                a.send_text("got.bin");
                a.send_key("Enter");
            }
            const char* mode = k == z_send ? "Zmodem send." : k == y_send ? "Ymodem send."
                               : k == z_receive ? "Zmodem receive." : "Ymodem receive.";
            if (!go || !a.wait_for_text(mode, k == y_receive ? 90'000 : 30'000)) {
                r.ok = false;
                r.why = "did not start (" + std::string(mode) + "): " + a.capture();
            } else if (!a.wait_for_text_gone("Press ^X to abort transfer.", 900'000)) {
                r.ok = false;
                r.why = "the transfer did not end";
            }
            t = read_trace(dir / "trace.txt", 30);
            if (r.ok) {
                const fs::path got = ours_send ? dir / "peer" : dir;
                for (int i = 0; i < 50 && written(got).size() < source().size(); i++)
                    std::this_thread::sleep_for(std::chrono::milliseconds(100));
                if (written(got) != source()) {
                    r.ok = false;
                    r.why = "the file arrived wrong (" + std::to_string(written(got).size()) + " bytes)";
                }
            }
            leave(a);
        }
    }
    if (r.ok) {
        const auto& sender = sender_is_a ? t.ab : t.ba;
        const int first = transfer_start(sender, z);
        double last = 0;
        for (const auto* way : {&t.ab, &t.ba})
            if (!way->empty()) last = std::max(last, way->back().out);
        if (first < 0) {
            r.ok = false;
            r.why = "no file header on the line";
        } else {
            r.seconds = last - sender[size_t(first)].in;
        }
    }
    say(std::string(batch_names[k]) + ", " + std::to_string(int(r.delay_ms)) + " ms" +
        (r.flip > 0 ? ", flips " + fixed(r.flip, 4) + " seed " + std::to_string(r.seed) : "") + ": " +
        (r.ok ? fixed(r.seconds, 2) + " s" : "FAILED, " + r.why));
}

// ---- unpaced, idle ----------------------------------------------------------------

struct Unpaced {
    bool ok = false;
    double seconds = 0, cpu_sender = 0, cpu_receiver = 0, peak_mb = 0;
};

Unpaced run_unpaced(const fs::path& dir) {
    Unpaced u;
    fs::create_directories(dir / "a");
    fs::create_directories(dir / "b");
    write_settings(dir / "a");
    write_settings(dir / "b");
    const std::string data = random_bytes(big_bytes, 7);
    std::ofstream(dir / "a" / "SRC.BIN", std::ios::binary) << data;
    int port = free_port();
    TmuxSession a(gannet_binary + " --com3 'tcp::" + std::to_string(port) + ",server=on,pace=off'", dir / "a");
    if (!started(a)) return u;
    TmuxSession b(gannet_binary + " --com3 'tcp:127.0.0.1:" + std::to_string(port) + ",pace=off'", dir / "b");
    if (!started(b) || !start_send(a, "src.bin")) return u;
    pid_t pa = a.find_process("gannet"), pb = b.find_process("gannet");
    b.send_key("PageDown");
    if (!b.wait_for_text("Enter filename or <cr> abort:", 10'000)) return u;
    b.send_text("got.bin");
    ProcFigures a0 = proc_figures(pa), b0 = proc_figures(pb);
    auto began = Clock::now();
    b.send_key("Enter");
    bool ended = a.wait_for_text_gone("Press ^X to abort transfer.", 900'000) && received(b, dir / "b" / "GOT.BIN", 60);
    u.seconds = std::chrono::duration<double>(Clock::now() - began).count();
    ProcFigures a1 = proc_figures(pa), b1 = proc_figures(pb);
    u.cpu_sender = a1.cpu_s - a0.cpu_s;
    u.cpu_receiver = b1.cpu_s - b0.cpu_s;
    u.peak_mb = std::max(a1.peak_mb, b1.peak_mb);
    if (ended) {
        for (int i = 0; i < 50 && read_file(dir / "b" / "GOT.BIN").size() < data.size(); i++)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        u.ok = read_file(dir / "b" / "GOT.BIN") == padded(data);
    }
    leave(a);
    leave(b);
    return u;
}

struct Idle {
    bool ok = false;
    double cpu_percent = 0, wakeups_per_s = 0, peak_mb = 0;
};

Idle run_idle(const fs::path& dir) {
    Idle r;
    write_settings(dir);
    TmuxSession t(gannet_binary, dir);  // the default wiring: the modem
    if (!started(t)) return r;
    std::this_thread::sleep_for(std::chrono::seconds(2));
    pid_t pid = t.find_process("gannet");
    if (pid <= 0) return r;
    ProcFigures f0 = proc_figures(pid);
    auto began = Clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(idle_seconds));
    ProcFigures f1 = proc_figures(pid);
    double s = std::chrono::duration<double>(Clock::now() - began).count();
    r.cpu_percent = 100.0 * (f1.cpu_s - f0.cpu_s) / s;
    r.wakeups_per_s = double(f1.wakeups - f0.wakeups) / s;
    r.peak_mb = f1.peak_mb;
    r.ok = true;
    leave(t);
    return r;
}

// ---- a transfer waiting for a byte -------------------------------------------------

enum Waiter { gannet_receiving, rx_receiving, gannet_sending, sx_sending, gannet_acked, sx_acked, waiters };
const char* waiter_names[waiters] = {"Gannet receiving (its start requests)", "rx -c receiving",
                                     "Gannet sending (awaiting the request)", "sx sending",
                                     "Gannet sending (awaiting block 1's ACK)", "sx sending (the same)"};
bool ours(Waiter w) { return w == gannet_receiving || w == gannet_sending || w == gannet_acked; }

struct Waiting {
    bool ok = false;
    double cpu_percent = 0, wakeups_per_s = 0;
};

// `command` under sh in dir, in a process group of its own (its pid).
pid_t spawn_in(const fs::path& dir, const std::string& command) {
    const std::string where = dir.string();
    pid_t pid = fork();
    if (pid == 0) {
        setpgid(0, 0);
        if (chdir(where.c_str()) != 0) _exit(127);
        execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    if (pid > 0) setpgid(pid, pid);
    return pid;
}

Waiting figures_while_waiting(pid_t pid) {
    Waiting w;
    if (pid <= 0) return w;
    std::this_thread::sleep_for(std::chrono::seconds(2));  // past its first request
    ProcFigures f0 = proc_figures(pid);
    const auto began = Clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(idle_seconds));
    ProcFigures f1 = proc_figures(pid);
    const double s = std::chrono::duration<double>(Clock::now() - began).count();
    w.cpu_percent = 100.0 * (f1.cpu_s - f0.cpu_s) / s;
    w.wakeups_per_s = double(f1.wakeups - f0.wakeups) / s;
    w.ok = kill(pid, 0) == 0;  // still waiting at the end
    return w;
}

// The program, or lrzsz, in a transfer on a line where nothing answers:
// the receiver sending its start requests, the sender awaiting one, and
// the sender awaiting the answer to its first block after a request for
// CRC Xmodem.
Waiting run_waiting(Waiter which, const fs::path& dir) {
    write_settings(dir);
    std::ofstream(dir / "SRC.BIN", std::ios::binary) << source();
    if (!ours(which)) {
        const bool rx = which == rx_receiving;
        const std::string line = which == sx_acked ? "(sleep 1; printf C; exec sleep 3600)" : "sleep 3600";
        pid_t group = spawn_in(dir, line + (rx ? " | rx -c -q OUT.BIN >/dev/null 2>&1" : " | sx -q SRC.BIN >/dev/null 2>&1"));
        pid_t peer = -1;
        for (int i = 0; i < 100 && peer <= 0; i++) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            peer = process_in(dir, rx ? "rx" : "sx");
        }
        Waiting w = figures_while_waiting(peer);
        if (group > 0) {
            kill(-group, SIGTERM);
            waitpid(group, nullptr, 0);
        }
        return w;
    }
    // The request comes once the sender waits for it, not to the terminal.
    TmuxSession t(gannet_binary + (which == gannet_acked ? " --com3 'exec:sleep 6; printf C; exec sleep 3600'"
                                                         : " --com3 'exec:sleep 3600'"),
                  dir);
    Waiting w;
    bool go = started(t) && (which == gannet_receiving ? start_receive(t, "got.bin") : start_send(t, "src.bin"));
    if (go && which == gannet_acked) go = t.wait_for_text("CRC Xmodem Send.", 20'000);
    if (go) w = figures_while_waiting(t.find_process("gannet"));
    t.send_key("C-x");
    std::this_thread::sleep_for(std::chrono::seconds(3));
    leave(t);
    return w;
}

// ---- a burst with pacing off ------------------------------------------------------

struct Burst {
    bool ok = false;
    std::string why;
    double seconds = 0, cpu = 0;
};

// 1 MiB of text lines from `cat` with pacing off: the capture file gets
// every byte in order, and the screen shows the last lines.
Burst run_burst(const fs::path& dir) {
    Burst b;
    write_settings(dir);
    std::string text;
    for (int n = 0; text.size() < big_bytes; n++) {
        char line[80];
        std::snprintf(line, sizeof line, "%07d the quick brown fox jumps over the lazy dog %07d\r\n", n, n);
        text += line;
    }
    text.resize(big_bytes - 2);
    text += "\r\n";
    std::ofstream(dir / "BURST.TXT", std::ios::binary) << text;
    TmuxSession t(gannet_binary + " --capture cap.log --com3 'exec:cat BURST.TXT,pace=off'", dir);
    if (!t.ok() || !t.wait_for_text("Gannet:3.10", 20'000)) {
        b.why = "could not start";
        return b;
    }
    pid_t pid = t.find_process("gannet");
    const auto began = Clock::now();
    ProcFigures f0 = proc_figures(pid);
    auto size = [&] {
        std::error_code ec;
        auto n = fs::file_size(dir / "cap.log", ec);
        return ec ? 0 : size_t(n);
    };
    while (size() < text.size() && Clock::now() - began < std::chrono::seconds(300))
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    b.seconds = std::chrono::duration<double>(Clock::now() - began).count();
    b.cpu = proc_figures(pid).cpu_s - f0.cpu_s;
    std::this_thread::sleep_for(std::chrono::milliseconds(500));  // the last frame drawn
    const std::string got = read_file(dir / "cap.log");
    b.ok = got == text;
    if (!b.ok) b.why = "the capture holds " + std::to_string(got.size()) + " bytes, not the burst";
    // The last 23 lines on rows 1 to 23, the cursor's row 24 empty.
    std::vector<std::string> lines;
    for (size_t at = 0; at < text.size();) {
        size_t end = text.find("\r\n", at);
        lines.push_back(text.substr(at, end - at));
        at = end + 2;
    }
    for (int row = 1; b.ok && row <= 23; row++) {
        if (t.row(row) != lines[lines.size() - 24 + size_t(row)]) {
            b.ok = false;
            b.why = "row " + std::to_string(row) + " shows \"" + t.row(row) + "\"";
        }
    }
    leave(t);
    return b;
}

// ---- the table -------------------------------------------------------------------

std::string verdict(bool met) { return met ? "met" : "MISSED"; }

}  // namespace

int main(int argc, char** argv) {
    gannet_binary = GANNET_BINARY;
    relay_binary = LINE_RELAY_BINARY;
    std::string keep, only = "paced,rates,waiting,unpaced,burst,idle,batch";
    for (int i = 1; i < argc; i++) {
        if (!std::strcmp(argv[i], "--keep") && i + 1 < argc) keep = argv[++i];
        if (!std::strcmp(argv[i], "--only") && i + 1 < argc) only = argv[++i];
        if (!std::strcmp(argv[i], "--paced-uart")) paced_uart = true;
        if (!std::strcmp(argv[i], "--quick")) {
            file_bytes = 4096;
            big_bytes = 64 << 10;
            idle_seconds = 5;
        }
    }
    const std::string parts = std::string(",").append(only).append(",");
    auto part = [&](const char* name) {
        return parts.find(std::string(",").append(name).append(",")) != std::string::npos;
    };
    sim::ScratchDir scratch("gannet-bench");
    const fs::path root = keep.empty() ? scratch.path() : fs::path(keep);
    fs::create_directories(root);

    // Every paced run at once (they mostly wait on the line), with the idle
    // program and the waiting transfers beside them.
    std::vector<Run> runs;
    auto add_run = [&](Kind k, double line_rate, double d) {
        Run r;
        r.kind = k;
        r.rate = line_rate;
        r.delay_ms = d;
        r.dir = root / ("run-" + std::to_string(runs.size()));
        runs.push_back(r);
    };
    if (part("paced"))
        for (double d : delays_ms)
            for (int k = 0; k < kinds; k++) add_run(Kind(k), rate, d);
    if (part("rates"))
        for (double line_rate : cpu_rates) {
            if (line_rate == rate && part("paced")) continue;  // the table's runs at 0 ms
            for (Kind k : {xmodem_send, xmodem_peer, xmodem_receive}) add_run(k, line_rate, 0);
        }
    for (Run& r : runs) fs::create_directories(r.dir);
    // Zmodem and Ymodem-1K beside their lrzsz pairs, in the same runs.
    std::vector<BatchRun> batch;
    auto add_batch = [&](BatchKind k, double d, double flip, unsigned seed) {
        BatchRun b;
        b.kind = k;
        b.delay_ms = d;
        b.flip = flip;
        b.seed = seed;
        b.dir = root / ("batch-" + std::to_string(batch.size()));
        batch.push_back(b);
    };
    if (part("batch")) {
        for (double d : delays_ms)
            for (int k = 0; k < batch_kinds; k++) add_batch(BatchKind(k), d, 0, 0);
        for (double flip : flip_rates)
            for (unsigned seed : noise_seeds)
                for (BatchKind k : {z_send, z_receive, z_pair}) add_batch(k, 0, flip, seed);
    }
    for (BatchRun& b : batch) fs::create_directories(b.dir);
    Idle idle;
    Waiting waiting[waiters];
    std::vector<std::thread> threads;
    for (Run& r : runs) threads.emplace_back([&r] { run_paced(r); });
    for (BatchRun& b : batch) threads.emplace_back([&b] { run_batch(b); });
    if (part("idle")) {
        fs::create_directories(root / "idle");
        threads.emplace_back([&] { idle = run_idle(root / "idle"); });
    }
    if (part("waiting"))
        for (int w = 0; w < waiters; w++) {
            const fs::path dir = root / ("waiting-" + std::to_string(w));
            fs::create_directories(dir);
            threads.emplace_back([&waiting, w, dir] { waiting[w] = run_waiting(Waiter(w), dir); });
        }
    std::fprintf(stderr, "paced runs and waiting programs (%zu at once, a few minutes):\n", threads.size());
    for (auto& t : threads) t.join();
    Unpaced big;
    if (part("unpaced")) {
        std::fprintf(stderr, "1 MiB of Ravelin between two programs, pacing off:\n");
        big = run_unpaced(root / "unpaced");
        say(big.ok ? fixed(big.seconds, 1) + " s" : "FAILED");
    }
    Burst burst;
    if (part("burst")) {
        std::fprintf(stderr, "1 MiB burst onto the screen and the capture file, pacing off:\n");
        fs::create_directories(root / "burst");
        burst = run_burst(root / "burst");
        say(burst.ok ? fixed(burst.seconds, 1) + " s" : "FAILED, " + burst.why);
    }

    auto find = [&](Kind k, double line_rate, double d) -> const Run* {
        for (const Run& r : runs)
            if (r.kind == k && r.rate == line_rate && r.delay_ms == d) return &r;
        return nullptr;
    };
    auto eff = [](const Run& r) { return r.ok && r.seconds > 0 ? double(file_bytes) / (r.rate * r.seconds) : 0.0; };
    bool all_ok = true;

    if (part("paced")) {
        std::printf("\nPaced line: %d bytes/s each way, one-way delay as given, a %zu-byte random file, one run each;\n"
                    "the program's UART %s.\n",
                    int(rate), file_bytes, paced_uart ? "paced too (--paced-uart)" : "unpaced behind the relay");
        std::printf("Efficiency: file bytes / (960 B/s x time from the first frame byte to the last answer);\n"
                    "sz -> rz from its first byte to its last. Model: the protocol's limit on this line with\n"
                    "peers that answer at once. EOTs: of the time, from the first EOT to the last answer.\n\n");
        std::printf("%-27s %6s %8s %7s | %-12s %7s %7s | %7s %8s | %-13s | %-18s\n", "transfer", "delay", "time s",
                    "effic.", "peer", "effic.", "ratio", "model", "/model", "EOTs s (mod.)", "goal");
        struct Row {
            Kind ours, peer;
            bool goal_on_model;
            double goal;
        };
        const Row rows[] = {{ravelin_send, zmodem_peer, true, 0.99},
                            {xmodem_send, xmodem_peer, false, 0.98},
                            {xmodem_receive, xmodem_peer, false, 0.99}};
        for (const Row& row : rows) {
            for (double d : delays_ms) {
                const Run& ours = *find(row.ours, rate, d);
                const Run& peer = *find(row.peer, rate, d);
                double e = eff(ours), pe = eff(peer);
                double ratio = pe > 0 ? e / pe : 0;
                double model_e = ours.model > 0 ? double(file_bytes) / (rate * ours.model) : 0;
                double of_model = model_e > 0 ? e / model_e : 0;
                double measured = row.goal_on_model ? of_model : ratio;
                std::string goal = std::string(row.goal_on_model ? "/model" : "ratio") + " >= " + fixed(row.goal, 2) +
                                   ": " + verdict(ours.ok && measured >= row.goal);
                all_ok = all_ok && ours.ok && peer.ok;
                std::string ends = fixed(ours.end, 2) + " (" + fixed(ours.model_end, 2) + ")";
                std::printf("%-27s %4d ms %8s %7s | %-12s %7s %7s | %7s %8s | %-13s | %s\n", kind_names[row.ours],
                            int(d), ours.ok ? fixed(ours.seconds, 2).c_str() : "FAILED", fixed(e, 3).c_str(),
                            kind_names[row.peer], fixed(pe, 3).c_str(), fixed(ratio, 3).c_str(),
                            fixed(model_e, 3).c_str(), fixed(of_model, 3).c_str(), ends.c_str(), goal.c_str());
            }
        }
    }

    if (part("rates")) {
        std::printf("\nProcessor time per KiB over the transfer (first frame byte to last answer), CRC Xmodem,\n"
                    "a %zu-byte file, no delay; lrzsz's figures from the sx -> rx -c run at the same rate.\n\n",
                    file_bytes);
        std::printf("%-11s | %-26s %10s | %-20s %10s | %s\n", "rate", "ours", "ms/KiB", "lrzsz", "ms/KiB", "goal");
        const double kib = double(file_bytes) / 1024;
        for (double line_rate : cpu_rates) {
            const Run* send = find(xmodem_send, line_rate, 0);
            const Run* receive = find(xmodem_receive, line_rate, 0);
            const Run* pair = find(xmodem_peer, line_rate, 0);
            if (!send || !receive || !pair) continue;
            struct Side {
                const char* ours;
                double cpu;
                const char* peer;
                double peer_cpu;
            };
            const Side sides[] = {{"Gannet sending to rx -c", send->cpu_sender, "sx sending", pair->cpu_sender},
                                  {"Gannet receiving from sx", receive->cpu_receiver, "rx -c receiving",
                                   pair->cpu_receiver}};
            for (const Side& side : sides) {
                const bool measured = side.cpu >= 0 && side.peer_cpu >= 0;
                const double ours = side.cpu * 1000 / kib, theirs = side.peer_cpu * 1000 / kib;
                all_ok = all_ok && measured;
                std::printf("%6d B/s  | %-26s %10s | %-20s %10s | %s\n", int(line_rate), side.ours,
                            side.cpu >= 0 ? fixed(ours, 3).c_str() : "FAILED", side.peer,
                            side.peer_cpu >= 0 ? fixed(theirs, 3).c_str() : "FAILED",
                            ("<= lrzsz: " + verdict(measured && ours <= theirs)).c_str());
            }
        }
    }

    if (part("batch")) {
        auto find_batch = [&](BatchKind k, double d, double flip, unsigned seed) -> const BatchRun* {
            for (const BatchRun& b : batch)
                if (b.kind == k && b.delay_ms == d && b.flip == flip && b.seed == seed) return &b;
            return nullptr;
        };
        auto put = [](const BatchRun& b) { return b.ok && b.seconds > 0 ? double(file_bytes) / (rate * b.seconds) : 0.0; };
        std::printf("\nZmodem and Ymodem-1K against lrzsz: %d bytes/s each way, a %zu-byte random file, one run\n"
                    "each, all at once. Throughput: file bytes / (960 B/s x time from the sender's ZFILE header,\n"
                    "or Ymodem's block 0, to the last byte on the line either way); ratio: ours / the lrzsz pair's.\n\n",
                    int(rate), file_bytes);
        std::printf("%-24s %6s %8s %7s | %-12s %8s %7s | %7s | %s\n", "transfer", "delay", "time s", "thru.", "peer",
                    "time s", "thru.", "ratio", "goal");
        struct Pairing {
            BatchKind ours, peer;
        };
        const Pairing pairings[] = {{z_send, z_pair}, {z_receive, z_pair}, {y_send, y_pair}, {y_receive, y_pair}};
        for (const Pairing& p : pairings) {
            for (double d : delays_ms) {
                const BatchRun& ours = *find_batch(p.ours, d, 0, 0);
                const BatchRun& peer = *find_batch(p.peer, d, 0, 0);
                const double e = put(ours), pe = put(peer), ratio = pe > 0 ? e / pe : 0;
                all_ok = all_ok && ours.ok && peer.ok;
                std::printf("%-24s %4d ms %8s %7s | %-12s %8s %7s | %7s | ratio >= 0.99: %s\n", batch_names[p.ours],
                            int(d), ours.ok ? fixed(ours.seconds, 2).c_str() : "FAILED", fixed(e, 3).c_str(),
                            batch_names[p.peer], peer.ok ? fixed(peer.seconds, 2).c_str() : "FAILED",
                            fixed(pe, 3).c_str(), fixed(ratio, 3).c_str(), verdict(ours.ok && peer.ok && ratio >= 0.99).c_str());
            }
        }
        std::printf("\nZmodem on a noisy line: one bit flipped in a byte with the chance given, both ways, no delay,\n"
                    "the same seeds for ours and the pair; goodput as the throughput above; \"all\": the seeds'\n"
                    "bytes over their times.\n\n");
        std::printf("%-24s %-11s %8s %7s | %-12s %8s %7s | %7s | %s\n", "transfer", "flips/seed", "time s", "goodp.",
                    "peer", "time s", "goodp.", "ratio", "goal");
        for (BatchKind k : {z_send, z_receive}) {
            for (double flip : flip_rates) {
                double ours_s = 0, peer_s = 0;
                bool ours_all = true, peer_all = true;
                for (unsigned seed : noise_seeds) {
                    const BatchRun& ours = *find_batch(k, 0, flip, seed);
                    const BatchRun& peer = *find_batch(z_pair, 0, flip, seed);
                    const double e = put(ours), pe = put(peer), ratio = pe > 0 ? e / pe : 0;
                    ours_all = ours_all && ours.ok;
                    peer_all = peer_all && peer.ok;
                    ours_s += ours.seconds;
                    peer_s += peer.seconds;
                    std::printf("%-24s 1/%-5d %3u %8s %7s | %-12s %8s %7s | %7s |\n", batch_names[k], int(1 / flip + 0.5),
                                seed, ours.ok ? fixed(ours.seconds, 2).c_str() : "FAILED", fixed(e, 3).c_str(),
                                batch_names[z_pair], peer.ok ? fixed(peer.seconds, 2).c_str() : "FAILED",
                                fixed(pe, 3).c_str(), fixed(ratio, 3).c_str());
                }
                const double n = double(std::size(noise_seeds));
                const double e = ours_all && ours_s > 0 ? n * double(file_bytes) / (rate * ours_s) : 0;
                const double pe = peer_all && peer_s > 0 ? n * double(file_bytes) / (rate * peer_s) : 0;
                const double ratio = pe > 0 ? e / pe : 0;
                all_ok = all_ok && ours_all && peer_all;
                std::printf("%-24s 1/%-5d all %8s %7s | %-12s %8s %7s | %7s | ratio >= 0.99: %s\n", batch_names[k],
                            int(1 / flip + 0.5), ours_all ? fixed(ours_s, 2).c_str() : "FAILED", fixed(e, 3).c_str(),
                            batch_names[z_pair], peer_all ? fixed(peer_s, 2).c_str() : "FAILED", fixed(pe, 3).c_str(),
                            fixed(ratio, 3).c_str(), verdict(ours_all && peer_all && ratio >= 0.99).c_str());
            }
        }
    }

    std::printf("\n%-52s %-22s %s\n", "figure", "measured", "goal");
    auto line = [](const std::string& what, const std::string& measured, const std::string& goal) {
        std::printf("%-52s %-22s %s\n", what.c_str(), measured.c_str(), goal.c_str());
    };
    if (part("waiting")) {
        for (int w = 0; w < waiters; w++) {
            const Waiting& f = waiting[w];
            const bool goal = ours(Waiter(w));
            all_ok = all_ok && f.ok;
            line(std::string(waiter_names[w]) + ", " + std::to_string(idle_seconds) + " s: CPU",
                 f.ok ? fixed(f.cpu_percent, 3) + " %" : "FAILED",
                 goal ? "<= 0.2 %: " + verdict(f.ok && f.cpu_percent <= 0.2) : "");
            line("  wake-ups (context switches) per second", f.ok ? fixed(f.wakeups_per_s, 2) : "FAILED",
                 goal ? "<= 20: " + verdict(f.ok && f.wakeups_per_s <= 20) : "");
        }
    }
    if (part("unpaced")) {
        all_ok = all_ok && big.ok;
        line(std::to_string(big_bytes >> 10) + " KiB Ravelin, two programs, pacing off: time",
             big.ok ? fixed(big.seconds, 1) + " s" : "FAILED", "<= 8 s: " + verdict(big.ok && big.seconds <= 8));
        line("  CPU of the sender / of the receiver", fixed(big.cpu_sender, 2) + " s / " + fixed(big.cpu_receiver, 2) + " s",
             "<= 1 s each: " + verdict(big.ok && big.cpu_sender <= 1 && big.cpu_receiver <= 1));
    }
    if (part("burst")) {
        all_ok = all_ok && burst.ok;
        line(std::to_string(big_bytes >> 10) + " KiB burst, pacing off: screen and capture",
             burst.ok ? "whole, in order" : "FAILED", "whole: " + verdict(burst.ok));
        line("  time / CPU", fixed(burst.seconds, 1) + " s / " + fixed(burst.cpu, 2) + " s", "");
    }
    if (part("idle")) {
        all_ok = all_ok && idle.ok;
        line("idle at the main loop, " + std::to_string(idle_seconds) + " s: CPU",
             idle.ok ? fixed(idle.cpu_percent, 3) + " %" : "FAILED",
             "<= 0.1 %: " + verdict(idle.ok && idle.cpu_percent <= 0.1));
        line("  wake-ups (context switches) per second", idle.ok ? fixed(idle.wakeups_per_s, 2) : "FAILED",
             "<= 2: " + verdict(idle.ok && idle.wakeups_per_s <= 2));
    }
    if (part("paced")) {
        double worst_gap = 0, best_gap = 1e9;
        int gaps = 0;
        for (const Run& r : runs) {
            for (double g : r.gaps) {
                worst_gap = std::max(worst_gap, g);
                best_gap = std::min(best_gap, g);
                gaps++;
            }
        }
        line("read_byte_timed(12): start request to the next",
             gaps ? fixed(best_gap, 3) + " to " + fixed(worst_gap, 3) + " s (" + std::to_string(gaps) + ")" : "none seen",
             "<= 12.3 s: " + verdict(gaps > 0 && worst_gap <= 12.3));
    }
    if (part("unpaced") || part("idle"))
        line("peak RSS (largest of the 1 MiB pair and the idle one)",
             fixed(std::max(big.peak_mb, idle.peak_mb), 1) + " MB", "(fine at 4.6 MB)");
    return all_ok ? 0 : 1;
}

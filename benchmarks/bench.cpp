// The benchmark suite behind ./bench: the real program in terminals of its
// own, against lrzsz, through the line relay (960 bytes/s each way, 0, 100
// and 250 ms one way), all runs of a table at once; then 1 MiB of Ravelin
// between two programs with pacing off, the idle program, the start
// requests' 12-second wait and the peak memory. Prints one table of figures
// with the goals beside them. Everything stays on 127.0.0.1.
//
//   gannet_bench [--keep DIR] [--quick]
//   --keep DIR: keep the runs' files and the line traces there
//   --quick: small files and a short idle look, to try the suite out
//   --paced-uart: the program's UART keeps its own character time behind
//                 the relay too
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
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
double model_end_seconds(double delay, int eots, bool pause_after_nak) {
    const double c = 1.0 / rate;
    return eots * (2 * c + 2 * delay) + (pause_after_nak ? (eots - 1) * 0.250 : 0);
}

double model_seconds(const std::string& file, double delay, bool ravelin, int eots, bool pause_after_nak) {
    const double c = 1.0 / rate;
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
    return acked[size_t(blocks)] + model_end_seconds(delay, eots, pause_after_nak);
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

std::string relay_line(double delay_ms, const std::string& a, const std::string& b, const std::string& extra = "") {
    std::ostringstream s;
    s << "exec timeout 900 '" << relay_binary << "' --rate " << int(rate) << " --delay " << delay_ms
      << " --trace trace.txt " << extra << a << " " << b << " 2>/dev/null\n";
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
    double delay_ms = 0;
    fs::path dir;
    bool ok = false;
    std::string why;
    double seconds = 0;        // first frame byte to last answer
    double model = 0;          // the protocol's limit on this line
    double end = 0, model_end = 0;  // of which the EOT exchanges
    std::vector<double> gaps;  // between the receiver's start requests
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
    double first_eot = receiver.back().out;
    int eots = eots_sent(sender, first, source(), ravelin, &first_eot);
    r.model = model_seconds(source(), r.delay_ms / 1000.0, ravelin, eots, our_sender);
    r.end = receiver.back().out - first_eot;
    r.model_end = model_end_seconds(r.delay_ms / 1000.0, eots, our_sender);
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
        std::ofstream(dir / "relay.sh") << relay_line(d, "listen:0", "listen:0", "--ready ready.txt ");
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
            << relay_line(d, "stdio", send ? "exec:'rx -c -q OUT.BIN'" : "exec:'sx -q SRC.BIN'");
        {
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
        std::string line = relay_line(d, z ? "exec:'sz -q SRC.BIN'" : "exec:'sx -q SRC.BIN'",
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
        }
        break;
    }
    default: break;
    }
    say(std::string(kind_names[r.kind]) + " at " + std::to_string(int(d)) + " ms: " +
        (r.ok ? std::to_string(r.seconds) + " s" : "FAILED, " + r.why));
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

// ---- the table -------------------------------------------------------------------

std::string fixed(double v, int places) {
    char b[32];
    std::snprintf(b, sizeof b, "%.*f", places, v);
    return b;
}

std::string verdict(bool met) { return met ? "met" : "MISSED"; }

}  // namespace

int main(int argc, char** argv) {
    gannet_binary = GANNET_BINARY;
    relay_binary = LINE_RELAY_BINARY;
    std::string keep;
    for (int i = 1; i < argc; i++) {
        if (!std::strcmp(argv[i], "--keep") && i + 1 < argc) keep = argv[++i];
        if (!std::strcmp(argv[i], "--paced-uart")) paced_uart = true;
        if (!std::strcmp(argv[i], "--quick")) {
            file_bytes = 4096;
            big_bytes = 64 << 10;
            idle_seconds = 5;
        }
    }
    sim::ScratchDir scratch("gannet-bench");
    const fs::path root = keep.empty() ? scratch.path() : fs::path(keep);
    fs::create_directories(root);

    // Every paced run of the table at once (they mostly wait on the line),
    // with the idle program beside them.
    std::vector<Run> runs;
    for (double d : delays_ms)
        for (int k = 0; k < kinds; k++) {
            Run r;
            r.kind = Kind(k);
            r.delay_ms = d;
            r.dir = root / ("run-" + std::to_string(runs.size()));
            runs.push_back(r);
        }
    for (Run& r : runs) fs::create_directories(r.dir);
    fs::create_directories(root / "idle");
    std::fprintf(stderr, "paced runs (%zu at once, a few minutes):\n", runs.size());
    Idle idle;
    std::vector<std::thread> threads;
    for (Run& r : runs) threads.emplace_back([&r] { run_paced(r); });
    threads.emplace_back([&] { idle = run_idle(root / "idle"); });
    for (auto& t : threads) t.join();
    std::fprintf(stderr, "1 MiB of Ravelin between two programs, pacing off:\n");
    Unpaced big = run_unpaced(root / "unpaced");
    say(big.ok ? fixed(big.seconds, 1) + " s" : "FAILED");

    auto find = [&](Kind k, double d) -> const Run& {
        for (const Run& r : runs)
            if (r.kind == k && r.delay_ms == d) return r;
        return runs.front();
    };
    auto eff = [](const Run& r) { return r.ok && r.seconds > 0 ? double(file_bytes) / (rate * r.seconds) : 0.0; };

    std::printf("\nPaced line: %d bytes/s each way, one-way delay as given, a %zu-byte random file, one run each;\n"
                "the program's UART %s.\n",
                int(rate), file_bytes, paced_uart ? "paced too (--paced-uart)" : "unpaced behind the relay");
    std::printf("Efficiency: file bytes / (960 B/s x time from the first frame byte to the last answer);\n"
                "sz -> rz from its first byte to its last. Model: the protocol's limit on this line with\n"
                "peers that answer at once. EOTs: of the time, from the first EOT to the last answer.\n\n");
    std::printf("%-27s %6s %8s %7s | %-12s %7s %7s | %7s %8s | %-13s | %-18s\n", "transfer", "delay", "time s", "effic.",
                "peer", "effic.", "ratio", "model", "/model", "EOTs s (mod.)", "goal");
    struct Row {
        Kind ours, peer;
        bool goal_on_model;
        double goal;
    };
    const Row rows[] = {{ravelin_send, zmodem_peer, true, 0.99},
                        {xmodem_send, xmodem_peer, false, 0.98},
                        {xmodem_receive, xmodem_peer, false, 0.99}};
    bool all_ok = true;
    for (const Row& row : rows) {
        for (double d : delays_ms) {
            const Run& ours = find(row.ours, d);
            const Run& peer = find(row.peer, d);
            double e = eff(ours), pe = eff(peer);
            double ratio = pe > 0 ? e / pe : 0;
            double model_e = ours.model > 0 ? double(file_bytes) / (rate * ours.model) : 0;
            double of_model = model_e > 0 ? e / model_e : 0;
            double measured = row.goal_on_model ? of_model : ratio;
            std::string goal = std::string(row.goal_on_model ? "/model" : "ratio") + " >= " + fixed(row.goal, 2) +
                               ": " + verdict(ours.ok && measured >= row.goal);
            all_ok = all_ok && ours.ok && peer.ok;
            std::string ends = fixed(ours.end, 2) + " (" + fixed(ours.model_end, 2) + ")";
            std::printf("%-27s %4d ms %8s %7s | %-12s %7s %7s | %7s %8s | %-13s | %s\n", kind_names[row.ours], int(d),
                        ours.ok ? fixed(ours.seconds, 2).c_str() : "FAILED", fixed(e, 3).c_str(),
                        kind_names[row.peer], fixed(pe, 3).c_str(), fixed(ratio, 3).c_str(), fixed(model_e, 3).c_str(),
                        fixed(of_model, 3).c_str(), ends.c_str(), goal.c_str());
        }
    }
    double worst_gap = 0, best_gap = 1e9;
    int gaps = 0;
    for (const Run& r : runs) {
        for (double g : r.gaps) {
            worst_gap = std::max(worst_gap, g);
            best_gap = std::min(best_gap, g);
            gaps++;
        }
    }
    std::printf("\n%-52s %-22s %s\n", "figure", "measured", "goal");
    std::printf("%-52s %-22s %s\n", (std::to_string(big_bytes >> 10) + " KiB Ravelin, two programs, pacing off: time").c_str(),
                big.ok ? (fixed(big.seconds, 1) + " s").c_str() : "FAILED",
                ("<= 12 s: " + verdict(big.ok && big.seconds <= 12)).c_str());
    std::printf("%-52s %-22s %s\n", "  CPU of the sender / of the receiver",
                (fixed(big.cpu_sender, 2) + " s / " + fixed(big.cpu_receiver, 2) + " s").c_str(),
                ("<= 2 s each: " + verdict(big.ok && big.cpu_sender <= 2 && big.cpu_receiver <= 2)).c_str());
    std::printf("%-52s %-22s %s\n", ("idle at the main loop, " + std::to_string(idle_seconds) + " s: CPU").c_str(),
                idle.ok ? (fixed(idle.cpu_percent, 3) + " %").c_str() : "FAILED",
                ("<= 0.1 %: " + verdict(idle.ok && idle.cpu_percent <= 0.1)).c_str());
    std::printf("%-52s %-22s %s\n", "  wake-ups (context switches) per second",
                idle.ok ? fixed(idle.wakeups_per_s, 2).c_str() : "FAILED",
                ("<= 2: " + verdict(idle.ok && idle.wakeups_per_s <= 2)).c_str());
    std::printf("%-52s %-22s %s\n", "read_byte_timed(12): start request to the next",
                gaps ? (fixed(best_gap, 3) + " to " + fixed(worst_gap, 3) + " s (" + std::to_string(gaps) + ")").c_str()
                     : "none seen",
                ("<= 12.3 s: " + verdict(gaps > 0 && worst_gap <= 12.3)).c_str());
    std::printf("%-52s %-22s %s\n", "peak RSS (largest of the 1 MiB pair and the idle one)",
                (fixed(std::max(big.peak_mb, idle.peak_mb), 1) + " MB").c_str(), "(fine at 4.6 MB)");
    return all_ok && big.ok && idle.ok ? 0 : 1;
}

// Faulted transfers of the real binary: the program in a terminal, its COM3
// wired through the line relay (with its fault options) to lrzsz's sx or
// rx, or to a second program: today's build or the build of commit 213d6cd,
// a peer that keeps to the protocol's text strictly. These run in real time.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "fault/campaign.h"
#include "program_fixture.h"
#include "sim/scratch_dir.h"
#include "sim/tmux_session.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using fault::Outcome;

// A pair is two programs, each in its own terminal, a the sender; sx_to_rx
// is lrzsz on both ends, the line with no program on it.
enum class Peer { from_sx, to_rx_crc, to_rx_checksum, pair, sx_to_rx };
// Which build a side of a pair runs.
enum class Build { program, strict };

const char* build_name(Build b) { return b == Build::program ? "program" : "213d6cd"; }

// The strict peer's binary, built by scripts/build-strict-peer (./campaign
// --real passes it on); empty when not given.
std::string strict_binary() {
    const char* p = std::getenv("GANNET_STRICT_PEER");
    return p && fs::exists(p) ? p : "";
}

// Control bytes in runs, the escaped values, then noise.
std::string source_bytes(size_t n, uint32_t seed) {
    static const char special[] = {0x04, 0x04, 0x01, 0x18, 0x10, 0x11, 0x13, 0x16, 0x06, 0x15};
    std::string s;
    uint32_t x = seed * 2654435761u + 1;
    while (s.size() < n) {
        x = x * 1103515245u + 12345;
        // The top four bits choose the branch: 0 to 4, so 5 cases in 16, append one special byte
        // repeated 1 to 6 times, and the other 11 append a single byte. The generator has no other
        // input than the seed, so a seed and a length give the same file again.
        if ((x >> 28) < 5) s.append(1 + (x >> 8) % 6, special[(x >> 16) % sizeof special]);
        else s += char((x >> 16) & 0xFF);
    }
    // The last run may overshoot by up to 5 bytes; cut to the exact length.
    s.resize(n);
    return s;
}

// What the receiving side should hold: the source filled up with 1Ah to whole 128-byte blocks.
// 2565 bytes become 2688, which is 21 blocks; an empty string or an exact multiple is left as it
// is.
std::string padded(std::string s) {
    while (s.size() % 128 != 0) s.push_back('\x1A');
    return s;
}

// ScratchDir numbers its directories with a plain counter: the workers make
// theirs one at a time.
std::mutex dir_mutex;

// A scratch directory with settings for COM3 at 9600 and an init string
// without a "C" a receiver could take for a start request (the record of
// 213d6cd is the same).
struct Dir {
    std::unique_ptr<sim::ScratchDir> dir;
    Dir() {
        {
            std::lock_guard<std::mutex> lock(dir_mutex);
            dir = std::make_unique<sim::ScratchDir>("gannet-fault-real");
        }
        std::string settings = {8, 0, 1, 3, char(9600 & 0xFF), char(9600 >> 8), 3, 'A', 'T', 'Z'};
        settings.resize(67, '\0');
        std::ofstream(path() / "GANNET.MST", std::ios::binary) << settings;
    }
    const fs::path& path() const { return dir->path(); }
};

bool contains(const std::string& screen, const char* text) { return screen.find(text) != std::string::npos; }

const char* const failure_texts[] = {"Maximum errors exceeded", "Cancel received", "Send Canceled", "ACK not received",
                                     "Could not start", "failed", "Failed"};

bool shows_failure(const std::string& screen) {
    for (const char* t : failure_texts)
        if (contains(screen, t)) return true;
    return false;
}

// False if the session is not up or the title does not show within 10 seconds. The fixed wait
// after the title looks at nothing on the screen; begin_send and begin_receive are to be called
// only after it.
bool start_program(sim::TmuxSession& t) {
    if (!t.ok() || !t.wait_for_text(fixture::title, 10'000)) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));  // the modem string goes out
    return true;
}

// The prompt is matched literally and is worded differently from the one in begin_send. "Received
// -" is also the text watch_step later takes as the sign that the panel is still up.
bool begin_receive(sim::TmuxSession& t, const std::string& name) {
    t.send_key("PageDown");
    if (!t.wait_for_text("Enter filename or <cr> abort:", 5'000)) return false;
    t.send_text(name);
    t.send_key("Enter");
    return t.wait_for_text("Received -", 5'000);  // the panel; its first text may be gone at once
}

// Returns once the panel shows the text that watch_step then follows, so a true result means the
// watch can start.
bool begin_send(sim::TmuxSession& t, const std::string& name) {
    t.send_key("PageUp");
    if (!t.wait_for_text("Enter filename <cr> to abort:", 5'000)) return false;
    t.send_text(name);
    t.send_key("Enter");
    return t.wait_for_text("Press ^X to abort transfer.", 5'000);
}

// Watches one side until its panel is gone (a failed reception is held
// until a key: one is pressed); false if it had not ended by `until`.
struct Watch {
    bool failed = false;
    bool ended = false;
    std::string failure_screen;
    std::string last_panel;  // the last screen with the panel up
};
void watch_step(sim::TmuxSession& t, const char* running_text, Watch& w) {
    if (w.ended) return;
    std::string screen = t.capture();
    if (contains(screen, running_text)) w.last_panel = screen;
    if (shows_failure(screen)) {
        if (!w.failed) {
            t.send_key("Space");
            w.failure_screen = screen;
        }
        w.failed = true;
    }
    if (!contains(screen, running_text) && !shows_failure(screen)) w.ended = true;
}

// The text after `label` on its row, up to the panel's frame.
std::string field(const std::string& screen, const char* label) {
    size_t at = screen.find(label);
    if (at == std::string::npos) return "";
    at += std::strlen(label);
    size_t end = std::min(screen.find('\n', at), screen.find("\u2551", at));
    std::string v = screen.substr(at, end == std::string::npos ? std::string::npos : end - at);
    v.erase(0, v.find_first_not_of(' '));
    v.erase(v.find_last_not_of(' ') + 1);
    return v;
}

// What a side's panel last showed: its counts, its last error and a failure.
std::string shown(const Watch& w, bool receiving) {
    const std::string& s = w.failed ? w.failure_screen : w.last_panel;
    if (s.empty()) return "nothing seen";
    std::string out;
    auto add = [&](const char* name, const char* label) {
        std::string v = field(s, label);
        if (!v.empty()) out += (out.empty() ? "" : ", ") + std::string(name) + " " + v;
    };
    if (receiving) add("received", "Received -");
    else add("sent", "Sent -"), add("ACK'd", "ACK'd -");
    add("errors", "Errors -");
    std::string last = field(s, "Last Error -");
    if (!last.empty()) out += ", last error \"" + last + "\"";
    for (const char* t : failure_texts)
        if (contains(s, t)) {
            out += ", shows \"" + std::string(t) + "\"";
            break;
        }
    return out;
}

struct RealRun {
    std::string group;  // the section of the table
    std::string row;    // its row there
    Peer peer;
    std::string faults;  // line relay options
    size_t bytes;
    uint32_t seed;
    Build sender = Build::program, receiver = Build::program;  // a pair's
    int rate = 960;        // the relay's bytes per second each way; 0: unpaced
    std::string content = {};  // the file, when not source_bytes(bytes, seed)
    std::string describe() const {
        return group + ": " + row + ", " + faults + ", seed " + std::to_string(seed);
    }
};

struct RealResult {
    Outcome outcome = Outcome::no_end;  // the program's, or a pair's sender
    Outcome second = Outcome::no_end;   // a pair's receiver
    double seconds = 0;
    double silence = -1, silence_at = -1;  // the longest on the line; -1: none measured
    std::string sender_shown, receiver_shown;
    std::string detail;
    int64_t watch_end_ns = 0;  // when the watching stopped, CLOCK_MONOTONIC
};

int64_t monotonic_ns() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

bool two_sides(Peer p) { return p == Peer::pair || p == Peer::sx_to_rx; }

// The worse of a run's sides.
Outcome overall(const RealRun& r, const RealResult& x) {
    if (!two_sides(r.peer)) return x.outcome;
    auto rank = [](Outcome o) {
        switch (o) {
        case Outcome::good: return 0;
        case Outcome::failed_clean: return 1;
        case Outcome::failed_debris: return 2;
        case Outcome::wrong_good:
        case Outcome::wrong_good_check: return 3;
        case Outcome::no_end: return 4;
        }
        return 4;
    };
    return rank(x.outcome) >= rank(x.second) ? x.outcome : x.second;
}

// Judges by what is left in the directory as well as by the screen. No file is a clean failure
// unless a .TMP remains; a file that is there although a failure was shown counts as debris.
// Without a failure shown, the file must match byte for byte and no .TMP may remain, or the result
// is wrong_good.
Outcome judge_receiver(const Watch& w, const fs::path& dir, const std::string& name, const std::string& expected) {
    if (!w.ended) return Outcome::no_end;
    bool present = fs::exists(dir / name);
    bool debris = false;
    for (const auto& e : fs::directory_iterator(dir)) {
        std::string f = e.path().filename().string();
        if (f.size() > 4 && f.substr(f.size() - 4) == ".TMP") debris = true;
    }
    if (!present) return debris ? Outcome::failed_debris : Outcome::failed_clean;
    if (w.failed) return Outcome::failed_debris;
    return sim::read_file(dir / name) == expected && !debris ? Outcome::good : Outcome::wrong_good;
}

// A sender that showed a failure is failed_clean whatever the other side wrote. Only a sender that
// ended without one is held to the received bytes.
Outcome judge_sender(const Watch& w, const std::string& got, const std::string& expected) {
    if (!w.ended) return Outcome::no_end;
    if (w.failed) return Outcome::failed_clean;
    return got == expected ? Outcome::good : Outcome::wrong_good;
}

// GANNET_FAULT_REAL_KEEP=DIR keeps each run's files (the line's trace too)
// in DIR/N, N the run's place in the list.
const char* keep_dir() { return std::getenv("GANNET_FAULT_REAL_KEEP"); }

std::string relay_command(const RealRun& r, const fs::path& dir) {
    return std::string(LINE_RELAY_BINARY) + " --rate " + std::to_string(r.rate) + " --seed " +
           std::to_string(r.seed) + " --fault-log " + (dir / "faults.log").string() + " --stats " +
           (dir / "stats").string() + (keep_dir() ? " --trace " + (dir / "trace").string() : "") + " " + r.faults;
}

// Starts the relay between two listening ports; its pid, or -1.
pid_t start_relay(const std::string& command, const fs::path& cwd) {
    pid_t pid = fork();
    if (pid == 0) {
        if (chdir(cwd.c_str()) != 0) _exit(126);
        execl("/bin/sh", "sh", "-c", ("exec " + command + " 2>/dev/null").c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    return pid;
}

// One program with lrzsz at the far end, the relay inside its exec wiring.
void run_with_lrzsz(const RealRun& r, const Dir& dir, const std::string& expected, Clock::time_point until,
                    RealResult& result) {
    const auto began = Clock::now();
    std::string peer = r.peer == Peer::from_sx     ? "sx -q SRC.BIN"
                       : r.peer == Peer::to_rx_crc ? "rx -c -q OUT.BIN"
                                                   : "rx -q OUT.BIN";
    std::string command = std::string(GANNET_BINARY) + " --com3 'exec:" + relay_command(r, dir.path()) +
                          " stdio \"exec:" + peer + " 2>/dev/null\",pace=off'";
    sim::TmuxSession t(command, dir.path());
    if (!start_program(t)) {
        result.detail = "did not start: " + t.error() + t.capture();
        return;
    }
    const bool receiving = r.peer == Peer::from_sx;
    if (!(receiving ? begin_receive(t, "recv.bin") : begin_send(t, "src.bin"))) {
        result.detail = "no panel: " + t.capture();
        return;
    }
    Watch w;
    const char* running = receiving ? "Received -" : "Press ^X to abort transfer.";
    while (!w.ended && Clock::now() < until) {
        watch_step(t, running, w);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    result.watch_end_ns = monotonic_ns();
    result.seconds = std::chrono::duration<double>(Clock::now() - began).count();
    if (!w.ended) result.detail = t.capture();
    else if (w.failed) result.detail = w.failure_screen;
    (receiving ? result.receiver_shown : result.sender_shown) = shown(w, receiving);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));  // rx closes its file
    result.outcome = receiving ? judge_receiver(w, dir.path(), "RECV.BIN", expected)
                               : judge_sender(w, sim::read_file(dir.path() / "OUT.BIN"), expected);
}

// Two programs, each in its own terminal, over the relay's two ports.
void run_pair(const RealRun& r, const Dir& dir, const std::string& expected, Clock::time_point until,
              RealResult& result) {
    Dir other;
    const fs::path ready = dir.path() / "ports";
    pid_t relay = start_relay(relay_command(r, dir.path()) + " --ready " + ready.string() + " listen:0 listen:0",
                              dir.path());
    std::string ports;
    for (int i = 0; i < 100 && ports.empty(); i++) {
        std::string text = sim::read_file(ready);
        if (text.rfind("ports=", 0) == 0 && text.find('\n') != std::string::npos) ports = text.substr(6);
        else std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    const std::string p1 = ports.substr(0, ports.find(','));
    const std::string p2 = ports.substr(ports.find(',') + 1, ports.find('\n') - ports.find(',') - 1);
    auto binary = [](Build b) { return b == Build::program ? std::string(GANNET_BINARY) : strict_binary(); };
    const auto began = Clock::now();
    sim::TmuxSession a(binary(r.sender) + " --com3 'tcp:127.0.0.1:" + p1 + ",pace=off'", dir.path());
    sim::TmuxSession b(binary(r.receiver) + " --com3 'tcp:127.0.0.1:" + p2 + ",pace=off'", other.path());
    const char* step = ports.empty()                ? "no relay ports"
                       : !start_program(a)            ? "the sender did not start"
                       : !start_program(b)            ? "the receiver did not start"
                       : !begin_send(a, "src.bin")    ? "no send panel"
                       : !begin_receive(b, "got.bin") ? "no receive panel"
                                                      : nullptr;
    if (step) {
        result.detail = std::string("did not start (") + step + "): " + a.capture() + "\n" + b.capture();
    } else {
        Watch wa, wb;
        while ((!wa.ended || !wb.ended) && Clock::now() < until) {
            watch_step(a, "Press ^X to abort transfer.", wa);
            watch_step(b, "Received -", wb);
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        result.watch_end_ns = monotonic_ns();
        result.seconds = std::chrono::duration<double>(Clock::now() - began).count();
        if (!wa.ended || !wb.ended) result.detail = a.capture() + "\n" + b.capture();
        else if (wa.failed || wb.failed) result.detail = wa.failure_screen + "\n" + wb.failure_screen;
        result.sender_shown = shown(wa, false);
        result.receiver_shown = shown(wb, true);
        std::string got = sim::read_file(other.path() / "GOT.BIN");
        result.outcome = judge_sender(wa, got, expected);
        result.second = judge_receiver(wb, other.path(), "GOT.BIN", expected);
    }
    if (relay > 0) {
        kill(relay, SIGTERM);
        waitpid(relay, nullptr, 0);
    }
}

// lrzsz on both ends: the relay runs sx and rx itself and ends with them.
void run_sx_to_rx(const RealRun& r, const Dir& dir, const std::string& expected, Clock::time_point until,
                  RealResult& result) {
    const auto began = Clock::now();
    pid_t relay = start_relay(relay_command(r, dir.path()) +
                                  " 'exec:sx -q SRC.BIN 2>/dev/null' 'exec:rx -c -q OUT.BIN 2>/dev/null'",
                              dir.path());
    bool ended = false;
    while (relay > 0 && Clock::now() < until) {
        if (waitpid(relay, nullptr, WNOHANG) == relay) {
            ended = true;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    result.seconds = std::chrono::duration<double>(Clock::now() - began).count();
    result.watch_end_ns = monotonic_ns();
    if (!ended) {
        if (relay > 0) {
            kill(relay, SIGTERM);
            waitpid(relay, nullptr, 0);
        }
        return;
    }
    // "exit a=N b=N": sx's status and rx's.
    std::string stats = sim::read_file(dir.path() / "stats");
    int sx = -1, rx = -1;
    if (size_t at = stats.find("exit "); at != std::string::npos) std::sscanf(stats.c_str() + at, "exit a=%d b=%d", &sx, &rx);
    const bool present = fs::exists(dir.path() / "OUT.BIN");
    const bool same = present && sim::read_file(dir.path() / "OUT.BIN") == expected;
    result.outcome = sx != 0 ? Outcome::failed_clean : same ? Outcome::good : Outcome::wrong_good;
    result.second = rx != 0 ? (present ? Outcome::failed_debris : Outcome::failed_clean)
                            : same ? Outcome::good
                                   : Outcome::wrong_good;
    result.sender_shown = "sx exit " + std::to_string(sx);
    result.receiver_shown = "rx exit " + std::to_string(rx);
}

RealResult run_real(const RealRun& r, int bound_s, size_t index) {
    RealResult result;
    if ((r.sender == Build::strict || r.receiver == Build::strict) && strict_binary().empty()) {
        result.detail = "not run: GANNET_STRICT_PEER names no binary (./campaign --real builds it)";
        return result;
    }
    Dir dir;
    const std::string source = r.content.empty() ? source_bytes(r.bytes, r.seed) : r.content;
    const std::string expected = padded(source);
    std::ofstream(dir.path() / "SRC.BIN", std::ios::binary) << source;
    const auto until = Clock::now() + std::chrono::seconds(bound_s);
    if (r.peer == Peer::pair) run_pair(r, dir, expected, until, result);
    else if (r.peer == Peer::sx_to_rx) run_sx_to_rx(r, dir, expected, until, result);
    else run_with_lrzsz(r, dir, expected, until, result);
    // The relay inside a program's wiring goes with it: give it a moment.
    std::string stats;
    for (int i = 0; i < 20; i++) {
        stats = sim::read_file(dir.path() / "stats");
        if (stats.find("exit ") != std::string::npos) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    if (size_t at = stats.find("silence="); at != std::string::npos)
        std::sscanf(stats.c_str() + at, "silence=%lf at=%lf", &result.silence, &result.silence_at);
    // A silence still going on when a side had not ended counts up to then.
    if (result.outcome == Outcome::no_end || (two_sides(r.peer) && result.second == Outcome::no_end)) {
        long long last_ns = -1;
        double last_s = 0;
        if (size_t at = stats.find("last="); at != std::string::npos)
            std::sscanf(stats.c_str() + at, "last=%lf mono_ns=%lld", &last_s, &last_ns);
        const double open = last_ns < 0 ? -1 : double(result.watch_end_ns - last_ns) / 1e9;
        if (open > result.silence) result.silence = open, result.silence_at = last_s;
    }
    if (keep_dir()) {
        std::error_code ec;
        const fs::path to = fs::path(keep_dir()) / std::to_string(index);
        fs::create_directories(to, ec);
        fs::copy(dir.path(), to, fs::copy_options::recursive | fs::copy_options::overwrite_existing, ec);
        std::ofstream(to / "run.txt") << r.describe() << "\n";
    }
    std::string log = sim::read_file(dir.path() / "faults.log");
    size_t lines = size_t(std::count(log.begin(), log.end(), '\n'));
    result.detail = std::to_string(lines) + " faults done" + (lines ? ", first: " + log.substr(0, log.find('\n')) : "") +
                    (result.detail.empty() ? "" : "\n" + result.detail);
    return result;
}

// A lost ACK: sx sends its block again after its time-out, and the repeat
// of the last good block is acknowledged again, not refused.
TEST(FaultReal, SlowLostAckWithSx) {
    RealRun r{"", "sx to program", Peer::from_sx, "--drop-nth ab:06:3", 20 * 128 + 5, 7};
    RealResult got = run_real(r, 240, 0);
    EXPECT_EQ(fault::outcome_name(got.outcome), std::string("good")) << got.detail;
    EXPECT_NE(got.detail.find("a>b dropped 06"), std::string::npos) << got.detail;
}

const char* peer_name(Peer p) {
    switch (p) {
    case Peer::from_sx: return "sx to program (CRC)";
    case Peer::to_rx_crc: return "program to rx -c (CRC)";
    case Peer::to_rx_checksum: return "program to rx (checksum)";
    case Peer::pair: return "program to program (Ravelin)";
    case Peer::sx_to_rx: return "sx to rx -c (lrzsz only)";
    }
    return "?";
}

std::string pairing(Build sender, Build receiver, const char* proto) {
    return std::string(build_name(sender)) + " to " + build_name(receiver) + " (" + proto + ")";
}

// The runs against lrzsz and between two programs of today's build.
void add_lrzsz_and_pair(std::vector<RealRun>& runs, int seeds) {
    // ab is the program's way out (in a pair: the sender's), ba its way in.
    const std::vector<std::string> faults = {
        "--flip both:0.001", "--flip both:0.01",      "--drop ab:0.002",        "--drop ba:0.002",
        "--insert both:0.002", "--drop-nth ab:06:2",  "--drop-nth ba:06:2",     "--noise both:4:40",
        "--stall both:3:25",  "--cut 4:6",            "--drop-nth ab:04:2",     "--drop-nth ba:04:1"};
    for (Peer p : {Peer::from_sx, Peer::to_rx_crc, Peer::to_rx_checksum, Peer::pair})
        for (const std::string& f : faults)
            for (int s = 1; s <= seeds; s++)
                runs.push_back({"lrzsz and pair", peer_name(p), p, f, size_t(12 * 128 + 37 * s), uint32_t(s)});
}

// One fault on one exact byte, each way between today's build and the
// strict peer, and the strict peer with itself as the reference. In a pair
// ab is the blocks' way, ba the answers'; the receiver's Ravelin request
// (57) is muted so that it falls back to CRC Xmodem.
void add_positioned(std::vector<RealRun>& runs) {
    const size_t small = 10 * 128 + 37;  // 11 blocks
    std::string header_inside(small, '\x55');
    header_inside.replace(2 * 128 + 40, 3, "\x01\x7F\x80");
    struct Case {
        const char* name;
        std::string faults;
        size_t bytes;
        std::string content;
    };
    const std::vector<Case> cases = {
        {"1: a bit of block 78 of 79 hit", "--mute ba:57 --at ab:block78+100:flip:10", 78 * 128 + 50, ""},
        {"2: 55 before the ACK of block 3", "--mute ba:57 --at ba:06#3:before:55", small, ""},
        {"3: 55 after the last block's ACK", "--mute ba:57 --at ba:06#11:after:55", small, ""},
        {"4: block 3's complement hit, 01 7F 80 in its data", "--mute ba:57 --at ab:block3+2:flip:01", small,
         header_inside},
        {"5: block 3's complement hit", "--mute ba:57 --at ab:block3+2:flip:01", small, ""},
    };
    const std::pair<Build, Build> pairings[] = {
        {Build::program, Build::strict}, {Build::strict, Build::program}, {Build::strict, Build::strict}};
    for (const Case& c : cases)
        for (auto [from, to] : pairings) {
            RealRun r{"positioned", std::string(c.name) + ", " + pairing(from, to, "CRC"), Peer::pair, c.faults,
                      c.bytes, 1, from, to};
            r.content = c.content;
            runs.push_back(r);
        }
}

// Noise on both ways against the strict peer, the three protocols (a
// receiver is brought down to CRC or checksum by muting its earlier requests).
void add_noisy_matrix(std::vector<RealRun>& runs, int seeds) {
    const std::pair<const char*, std::string> protocols[] = {
        {"Ravelin", ""}, {"CRC", "--mute ba:57 "}, {"checksum", "--mute ba:57 --mute ba:43 "}};
    const std::pair<Build, Build> pairings[] = {{Build::program, Build::strict}, {Build::strict, Build::program}};
    for (const auto& [proto, mute] : protocols)
        for (auto [from, to] : pairings)
            for (const char* flip : {"--flip both:0.0005", "--flip both:0.0002"})
                for (int s = 1; s <= seeds; s++)
                    runs.push_back({"noisy, 213d6cd", pairing(from, to, proto), Peer::pair, mute + flip,
                                    size_t(60 * 128 + 37 * s), uint32_t(s), from, to});
}

// A real link's shapes, each beside lrzsz with itself on the same line and
// seeds; and two unpaced programs with a hit answer or a long stall.
void add_line_shapes(std::vector<RealRun>& runs, int seeds) {
    for (Peer p : {Peer::from_sx, Peer::to_rx_crc, Peer::sx_to_rx}) {
        // The data's way: sx is b when the program receives, else a is the sender.
        const char* data = p == Peer::from_sx ? "ba" : "ab";
        for (int s = 1; s <= seeds; s++) {
            const size_t n = size_t(30 * 128 + 37 * s);
            runs.push_back({"shapes", std::string("jitter 0-300 ms, 1/1000 flips: ") + peer_name(p), p,
                            "--jitter both:300 --flip both:0.001", n, uint32_t(s)});
            runs.push_back({"shapes", std::string("latency 1000 to 50 ms, 3/1000 flips on the data: ") + peer_name(p),
                            p, std::string("--latency both:1000:50:30 --flip ") + data + ":0.003", n, uint32_t(s)});
        }
    }
    const std::pair<const char*, std::string> cases[] = {
        {"unpaced pair, block 5 hit, its NAK hit",
         "--frame ravelin --at ab:block5+60:flip:01 --at ba:15#1:flip:01"},
        {"unpaced pair, block 5 hit, its NAK's sequence byte hit",
         "--frame ravelin --at ab:block5+60:flip:01 --at ba:15#1+1:flip:02"},
        {"unpaced pair, the data's way stalled 30 s from block 15", "--frame ravelin --at ab:block15:stall:30"},
    };
    for (const auto& [name, faults] : cases)
        for (int s = 1; s <= seeds; s++) {
            RealRun r{"shapes", std::string(name) + ": " + peer_name(Peer::pair), Peer::pair, faults,
                      size_t(29 * 128 + 37 * s), uint32_t(s)};
            r.rate = 0;
            runs.push_back(r);
        }
}

std::string seconds_text(double s) {
    char b[32];
    std::snprintf(b, sizeof b, "%.1f s", s);
    return s < 0 ? "?" : b;
}

// Figures, not assertions: a matrix of faulted real transfers, six at a
// time, printed together at the end. GANNET_FAULT_REAL_SEEDS sets the seeds
// per case (default 2; the line shapes take 3 unless it is set).
TEST(FaultReal, DISABLED_Benchmark) {
    const char* env = std::getenv("GANNET_FAULT_REAL_SEEDS");
    const int seeds = env ? std::max(1, std::atoi(env)) : 2;
    std::vector<RealRun> all;
    add_lrzsz_and_pair(all, seeds);
    add_positioned(all);
    add_noisy_matrix(all, seeds);
    add_line_shapes(all, env ? seeds : 3);
    // GANNET_FAULT_REAL_MATCH keeps only the runs whose description holds it.
    const char* match = std::getenv("GANNET_FAULT_REAL_MATCH");
    std::vector<RealRun> runs;
    for (const RealRun& r : all)
        if (!match || r.describe().find(match) != std::string::npos) runs.push_back(r);
    std::vector<RealResult> results(runs.size());
    std::atomic<size_t> next{0}, finished{0};
    std::mutex progress;
    const auto began = Clock::now();
    std::vector<std::thread> workers;
    for (int w = 0; w < 6; w++)
        workers.emplace_back([&] {
            for (size_t i; (i = next++) < runs.size();) {
                results[i] = run_real(runs[i], runs[i].group == "lrzsz and pair" ? 300 : 240, i);
                std::lock_guard<std::mutex> lock(progress);
                std::cerr << "  (" << ++finished << "/" << runs.size() << " runs done)\r" << std::flush;
            }
        });
    for (auto& w : workers) w.join();
    const double total = std::chrono::duration<double>(Clock::now() - began).count();

    // Every run, by section.
    std::vector<std::string> groups;
    for (const RealRun& r : runs)
        if (std::find(groups.begin(), groups.end(), r.group) == groups.end()) groups.push_back(r.group);
    for (const std::string& g : groups) {
        std::cout << "== " << g << "\n";
        for (size_t i = 0; i < runs.size(); i++) {
            const RealRun& r = runs[i];
            const RealResult& x = results[i];
            if (r.group != g) continue;
            std::string sides = fault::outcome_name(x.outcome);
            if (two_sides(r.peer)) sides = "sender " + sides + " / receiver " + fault::outcome_name(x.second);
            std::cout << "[ " << r.row << ", " << r.faults << ", seed " << r.seed << ": "
                      << (overall(r, x) == Outcome::good ? "GOOD" : "not good") << " (" << sides << ") in "
                      << int(x.seconds) << " s; longest silence " << seconds_text(x.silence);
            if (x.silence >= 0) std::cout << " from " << seconds_text(x.silence_at);
            if (!x.sender_shown.empty()) std::cout << "; sender: " << x.sender_shown;
            if (!x.receiver_shown.empty()) std::cout << "; receiver: " << x.receiver_shown;
            std::cout << "; " << (x.outcome == Outcome::good ? x.detail.substr(0, x.detail.find('\n')) : x.detail)
                      << " ]\n";
        }
    }

    // The sides of the runs against lrzsz and today's pairs, as before.
    long table[5][fault::outcome_count] = {};
    bool any_old = false;
    for (size_t i = 0; i < runs.size(); i++) {
        const RealRun& r = runs[i];
        if (r.group != "lrzsz and pair") continue;
        any_old = true;
        const RealResult& x = results[i];
        int row = int(r.peer);
        table[row][int(x.outcome)]++;
        if (r.peer == Peer::pair) table[4][int(x.second)]++;
    }
    if (any_old) {
        const char* rows[] = {"sx to program", "program to rx -c", "program to rx", "pair, sending side",
                              "pair, receiving side"};
        std::printf("\n%-22s %6s %14s %15s %11s %7s\n", "real binary", "good", "failed, clean", "failed, debris",
                    "WRONG good", "no end");
        for (int i = 0; i < 5; i++)
            std::printf("%-22s %6ld %14ld %15ld %11ld %7ld\n", rows[i], table[i][0], table[i][1], table[i][2],
                        table[i][3], table[i][4]);
    }

    // Every row: how the runs ended (the worse side of a pair) and the
    // longest silence; over 16 s is longer than a receiver's time-out.
    struct Row {
        long n = 0, ended[fault::outcome_count] = {}, long_silences = 0;
        double silence = -1, seconds = 0;
    };
    std::vector<std::pair<std::string, Row>> rows;
    for (size_t i = 0; i < runs.size(); i++) {
        const RealRun& r = runs[i];
        const RealResult& x = results[i];
        const std::string key = r.group + ": " + r.row;
        auto it = std::find_if(rows.begin(), rows.end(), [&](const auto& e) { return e.first == key; });
        if (it == rows.end()) it = rows.insert(rows.end(), {key, Row{}});
        Row& row = it->second;
        row.n++;
        row.ended[int(overall(r, x))]++;
        row.silence = std::max(row.silence, x.silence);
        if (x.silence > 16) row.long_silences++;
        row.seconds += x.seconds;
    }
    std::printf("\n%-96s %4s %5s %6s %7s %6s %7s %8s %6s %6s\n", "row (all sides good = good)", "runs", "good",
                "failed", "debris", "WRONG", "no end", "silence", ">16 s", "mean");
    for (const auto& [key, row] : rows) {
        std::printf("%-96.96s %4ld %5ld %6ld %7ld %6ld %7ld %8s %6ld %6s\n", key.c_str(), row.n,
                    row.ended[int(Outcome::good)], row.ended[int(Outcome::failed_clean)],
                    row.ended[int(Outcome::failed_debris)],
                    row.ended[int(Outcome::wrong_good)] + row.ended[int(Outcome::wrong_good_check)],
                    row.ended[int(Outcome::no_end)], seconds_text(row.silence).c_str(), row.long_silences,
                    seconds_text(row.seconds / double(row.n)).c_str());
    }
    std::printf("\n%zu runs in %.0f s\n", runs.size(), total);
}

}  // namespace

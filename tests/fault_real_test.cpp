// Faulted transfers of the real binary: the program in a terminal, its COM3
// wired through the line relay (with its fault options) to lrzsz's sx or
// rx, or to a second program. These run in real time.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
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

// The values index the rows of the benchmark's table, so the order here must match its row names.
// A pair fills two rows: 3 for the sending side and 4 for the receiving one.
enum class Peer { from_sx, to_rx_crc, to_rx_checksum, gannet_pair };

const char* peer_name(Peer p) {
    switch (p) {
    case Peer::from_sx: return "sx to program (CRC)";
    case Peer::to_rx_crc: return "program to rx -c (CRC)";
    case Peer::to_rx_checksum: return "program to rx (checksum)";
    case Peer::gannet_pair: return "program to program (Ravelin)";
    }
    return "?";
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

// A scratch directory with settings for COM3 at 9600 and an init string
// without a "C" a receiver could take for a start request.
struct Dir {
    sim::ScratchDir dir{"gannet-fault-real"};
    Dir() {
        // The braces make a string of these very bytes, zeros included. The rate goes low byte
        // first: 9600 is 2580h, stored as 80h, 25h. The resize below fills the rest of the 67
        // bytes with zeros.
        std::string settings = {8, 0, 1, 3, char(9600 & 0xFF), char(9600 >> 8), 3, 'A', 'T', 'Z'};
        settings.resize(67, '\0');
        std::ofstream(path() / "GANNET.MST", std::ios::binary) << settings;
    }
    const fs::path& path() const { return dir.path(); }
};

bool contains(const std::string& screen, const char* text) { return screen.find(text) != std::string::npos; }

// True if any of the texts is on the screen. The search is case-sensitive, hence both "failed" and
// "Failed".
bool shows_failure(const std::string& screen) {
    for (const char* t : {"Maximum errors exceeded", "Cancel received", "Send Canceled", "ACK not received",
                          "Could not start", "failed", "Failed"})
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
    // Once set it stays set, even after the failure text has left the screen; ended is separate
    // and says only that the panel is gone.
    bool failed = false;
    bool ended = false;
    std::string failure_screen;
};
// One poll: takes a single capture and updates the watch from it. Callers repeat it until ended is
// set or their time is up; once ended, further calls do nothing.
void watch_step(sim::TmuxSession& t, const char* running_text, Watch& w) {
    if (w.ended) return;
    std::string screen = t.capture();
    if (shows_failure(screen)) {
        // Only the first sight of a failure sends the key and keeps the screen. Later polls may
        // still see the same text, and a second key could reach whatever the program shows next.
        if (!w.failed) {
            t.send_key("Space");
            w.failure_screen = screen;
        }
        w.failed = true;
    }
    // Both texts must be gone, as a failure message may stand without the running text. The
    // capture dates from before the key press, so a failed transfer is seen to end on a later poll
    // at the earliest.
    if (!contains(screen, running_text) && !shows_failure(screen)) w.ended = true;
}

struct RealRun {
    Peer peer;
    std::string faults;  // line relay options
    size_t bytes;
    uint32_t seed;
};

struct RealResult {
    // Stays no_end when run_real returns before the transfer has begun; detail then says which
    // step failed.
    Outcome outcome = Outcome::no_end;
    Outcome second = Outcome::no_end;  // the receiving program, in a pair
    double seconds = 0;
    std::string detail;
};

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

// The text ends with the fault options, so a caller appends the relay's two endpoints after it.
// The log goes into the given directory, where run_real reads it back.
std::string relay_command(const RealRun& r, const fs::path& dir) {
    return std::string(LINE_RELAY_BINARY) + " --rate 960 --seed " + std::to_string(r.seed) + " --fault-log " +
           (dir / "faults.log").string() + " " + r.faults;
}

RealResult run_real(const RealRun& r, int bound_s) {
    RealResult result;
    Dir dir;
    const std::string source = source_bytes(r.bytes, r.seed);
    const std::string expected = padded(source);
    std::ofstream(dir.path() / "SRC.BIN", std::ios::binary) << source;
    // Taken before the programs start, so both the time bound and the reported seconds include
    // start-up. The bound is tested only in the watch loops; the start steps have time-outs of
    // their own.
    const auto began = Clock::now();
    const auto until = began + std::chrono::seconds(bound_s);
    if (r.peer != Peer::gannet_pair) {
        std::string peer = r.peer == Peer::from_sx       ? "sx -q SRC.BIN"
                           : r.peer == Peer::to_rx_crc ? "rx -c -q OUT.BIN"
                                                       : "rx -q OUT.BIN";
        // Two levels of quotes: single ones hold the whole --com3 value for the shell, double ones
        // the peer's command inside it. A single quote in the fault options or the path would end
        // the value early.
        std::string command = std::string(GANNET_BINARY) + " --com3 'exec:" + relay_command(r, dir.path()) +
                              " stdio \"exec:" + peer + " 2>/dev/null\",pace=off'";
        sim::TmuxSession t(command, dir.path());
        if (!start_program(t)) {
            result.detail = "did not start: " + t.error() + t.capture();
            return result;
        }
        const bool receiving = r.peer == Peer::from_sx;
        // The name is typed in lower case but looked for as RECV.BIN further down, so the test
        // counts on the program writing it in upper case. Likewise "src.bin" has to find SRC.BIN.
        if (!(receiving ? begin_receive(t, "recv.bin") : begin_send(t, "src.bin"))) {
            result.detail = "no panel: " + t.capture();
            return result;
        }
        Watch w;
        const char* running = receiving ? "Received -" : "Press ^X to abort transfer.";
        while (!w.ended && Clock::now() < until) {
            watch_step(t, running, w);
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        // Read before the pause below, so that pause is not part of the figure.
        result.seconds = std::chrono::duration<double>(Clock::now() - began).count();
        if (!w.ended) result.detail = t.capture();
        else if (w.failed) result.detail = w.failure_screen;
        std::this_thread::sleep_for(std::chrono::milliseconds(500));  // rx closes its file
        result.outcome = receiving ? judge_receiver(w, dir.path(), "RECV.BIN", expected)
                                   : judge_sender(w, sim::read_file(dir.path() / "OUT.BIN"), expected);
    } else {
        // The receiver gets its own directory, so that the search for a left-over .TMP sees its
        // files alone.
        Dir other;
        const fs::path ready = dir.path() / "ports";
        pid_t relay = fork();
        if (relay == 0) {
            std::string c = relay_command(r, dir.path()) + " --ready " + ready.string() + " listen:0 listen:0";
            // The shell's exec replaces the shell with the relay. The process id from fork is thus
            // the relay's own, and the SIGTERM at the end reaches it directly.
            execl("/bin/sh", "sh", "-c", ("exec " + c + " 2>/dev/null").c_str(), static_cast<char*>(nullptr));
            // Reached only if execl fails; it leaves the child without running the test program's
            // exit handlers.
            _exit(127);
        }
        std::string ports;
        // Waits up to 5 seconds, 100 times 50 ms. The line is taken only with its newline, so a
        // half-written port number is not used.
        for (int i = 0; i < 100 && ports.empty(); i++) {
            std::string text = sim::read_file(ready);
            if (text.rfind("ports=", 0) == 0 && text.find('\n') != std::string::npos) ports = text.substr(6);
            else std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        // From "4001,4002" and a newline, p1 is the 4 characters before the comma, and p2 has
        // length 9 - 4 - 1 = 4, which drops the newline.
        const std::string p1 = ports.substr(0, ports.find(',')), p2 = ports.substr(ports.find(',') + 1, ports.find('\n') - ports.find(',') - 1);
        sim::TmuxSession a(std::string(GANNET_BINARY) + " --com3 'tcp:127.0.0.1:" + p1 + ",pace=off'", dir.path());
        sim::TmuxSession b(std::string(GANNET_BINARY) + " --com3 'tcp:127.0.0.1:" + p2 + ",pace=off'", other.path());
        // The conditions run in this order and stop at the first that fails, whose text names the
        // step. Both programs are up before the sender is started, and the receiver follows it; a
        // null pointer means that all of it worked.
        const char* step = ports.empty()             ? "no relay ports"
                           : !start_program(a)         ? "the sender did not start"
                           : !start_program(b)         ? "the receiver did not start"
                           : !begin_send(a, "src.bin") ? "no send panel"
                           : !begin_receive(b, "got.bin") ? "no receive panel"
                                                          : nullptr;
        if (step) {
            result.detail = std::string("did not start (") + step + "): " + a.capture() + "\n" + b.capture();
        } else {
            Watch wa, wb;
            // Goes on until both sides have ended, as one may finish or fail well before the
            // other.
            while ((!wa.ended || !wb.ended) && Clock::now() < until) {
                watch_step(a, "Press ^X to abort transfer.", wa);
                watch_step(b, "Received -", wb);
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
            result.seconds = std::chrono::duration<double>(Clock::now() - began).count();
            if (!wa.ended || !wb.ended) result.detail = a.capture() + "\n" + b.capture();
            else if (wa.failed || wb.failed) result.detail = wa.failure_screen + "\n" + wb.failure_screen;
            std::string got = sim::read_file(other.path() / "GOT.BIN");
            // Both verdicts rest on the receiver's file, but each with its own side's screen, so a
            // sender can be good while the receiver reports a failure.
            result.outcome = judge_sender(wa, got, expected);
            result.second = judge_receiver(wb, other.path(), "GOT.BIN", expected);
        }
        // This branch has no early return, so the relay is stopped even when a start step failed;
        // waitpid then reaps it.
        kill(relay, SIGTERM);
        waitpid(relay, nullptr, 0);
    }
    std::string log = sim::read_file(dir.path() / "faults.log");
    // Each newline in the log counts as one fault.
    size_t lines = size_t(std::count(log.begin(), log.end(), '\n'));
    // The fault count and the first fault always form the first line of detail, with any screen
    // text after it. The benchmark relies on this when it prints just that line for good runs.
    result.detail = std::to_string(lines) + " faults done" + (lines ? ", first: " + log.substr(0, log.find('\n')) : "") +
                    (result.detail.empty() ? "" : "\n" + result.detail);
    return result;
}

// A lost ACK: sx sends its block again after its time-out, and the repeat
// of the last good block is acknowledged again, not refused.
TEST(FaultReal, SlowLostAckWithSx) {
    // 2565 bytes make 21 blocks, so the third 06h from the program falls well inside the transfer.
    RealRun r{Peer::from_sx, "--drop-nth ab:06:3", 20 * 128 + 5, 7};
    RealResult got = run_real(r, 240);
    EXPECT_EQ(fault::outcome_name(got.outcome), std::string("good")) << got.detail;
    // Shows that the fault really took place; without this a relay that dropped nothing would pass
    // too. Only the first log line gets into detail, so the drop has to be the first fault logged.
    EXPECT_NE(got.detail.find("a>b dropped 06"), std::string::npos) << got.detail;
}

// Figures, not assertions: a matrix of faulted real transfers, six at a
// time. GANNET_FAULT_REAL_SEEDS sets the seeds per case (default 2).
TEST(FaultReal, DISABLED_Benchmark) {
    const char* env = std::getenv("GANNET_FAULT_REAL_SEEDS");
    // Text that is no number gives 0 from atoi, and the lower bound turns that into 1.
    const int seeds = env ? std::max(1, std::atoi(env)) : 2;
    // ab is the program's way out (in a pair: the sender's), ba its way in.
    const std::vector<std::string> faults = {
        "--flip both:0.001", "--flip both:0.01",      "--drop ab:0.002",        "--drop ba:0.002",
        "--insert both:0.002", "--drop-nth ab:06:2",  "--drop-nth ba:06:2",     "--noise both:4:40",
        "--stall both:3:25",  "--cut 4:6",            "--drop-nth ab:04:2",     "--drop-nth ba:04:1"};
    // GANNET_FAULT_REAL_MATCH keeps only the runs whose description holds it.
    const char* match = std::getenv("GANNET_FAULT_REAL_MATCH");
    std::vector<RealRun> runs;
    for (Peer p : {Peer::from_sx, Peer::to_rx_crc, Peer::to_rx_checksum, Peer::gannet_pair})
        for (const std::string& f : faults)
            for (int s = 1; s <= seeds; s++) {
                // The length varies with the seed and is no multiple of 128 for small seeds: 1573
                // bytes for seed 1, 1610 for seed 2.
                RealRun r{p, f, size_t(12 * 128 + 37 * s), uint32_t(s)};
                // The text searched has the form "sx to program (CRC), --cut 4:6, seed 1", the
                // same wording the result lines begin with.
                if (match && (std::string(peer_name(p)) + ", " + f + ", seed " + std::to_string(s)).find(match) ==
                                 std::string::npos)
                    continue;
                runs.push_back(r);
            }
    // Sized before the threads start: each worker writes only to the elements whose index it drew,
    // so no lock is needed and the vector must not grow meanwhile.
    std::vector<RealResult> results(runs.size());
    std::atomic<size_t> next{0};
    std::vector<std::thread> workers;
    for (int w = 0; w < 6; w++)
        workers.emplace_back([&] {
            // The atomic increment hands out each index once. A worker stops when it draws one
            // past the end.
            for (size_t i; (i = next++) < runs.size();) results[i] = run_real(runs[i], 300);
        });
    for (auto& w : workers) w.join();
    long table[5][fault::outcome_count] = {};
    for (size_t i = 0; i < runs.size(); i++) {
        const RealRun& r = runs[i];
        const RealResult& x = results[i];
        int row = int(r.peer);
        table[row][int(x.outcome)]++;
        if (r.peer == Peer::gannet_pair) table[4][int(x.second)]++;
        std::cout << "[ " << peer_name(r.peer) << ", " << r.faults << ", seed " << r.seed << ": "
                  << fault::outcome_name(x.outcome)
                  << (r.peer == Peer::gannet_pair ? std::string(" / receiver ") + fault::outcome_name(x.second) : "")
                  << " in " << int(x.seconds) << " s; "
                  << (x.outcome == Outcome::good ? x.detail.substr(0, x.detail.find('\n')) : x.detail) << " ]\n";
    }
    const char* rows[] = {"sx to program", "program to rx -c", "program to rx", "pair, sending side",
                          "pair, receiving side"};
    // The headings stand for outcome values 0 to 4 and must follow the order of fault::Outcome.
    // The judges here do not return wrong_good_check, so it has no column.
    std::printf("%-22s %6s %14s %15s %11s %7s\n", "real binary", "good", "failed, clean", "failed, debris",
                "WRONG good", "no end");
    for (int i = 0; i < 5; i++)
        std::printf("%-22s %6ld %14ld %15ld %11ld %7ld\n", rows[i], table[i][0], table[i][1], table[i][2], table[i][3],
                    table[i][4]);
}

}  // namespace

// Zmodem and Ymodem against lrzsz over each way a COM port is wired: the
// real program in a terminal, the peer behind the line relay, which for
// tcp, telnet and the built-in modem listens on 127.0.0.1 (for telnet and
// the modem it speaks telnet: options agreed, 0xFF doubled both ways).
// One table: a row names the wiring, who sends, the peer's switches, the
// files and any faults on the line.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "batch_peer_files.h"
#include "program_fixture.h"
#include "sim/scratch_dir.h"
#include "sim/tmux_session.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using batch::TestFile;

enum class Wire { exec, tcp, telnet, modem };
enum class Sender { peer, gannet };

struct Case {
    const char* name;
    Wire wire;
    Sender sender;
    // The peer's command; the names of the files follow a sender's.
    std::string peer;
    std::vector<TestFile> files;
    // Gannet sending: what is typed before the names ("y:"), the panel's
    // mode, and whether the peer writes the names upper-case as sent.
    std::string prefix = "";
    std::string mode = "Zmodem send.";
    bool upper_at_peer = true;
    std::string faults = "";
    int rate = 20000;  // the relay's, bytes/s each way
    // The first `partial` bytes of the first file are at the receiver
    // already, as a cut line leaves them at a receiver that keeps a part
    // file (Gannet keeps none); the rest is to be resumed.
    size_t partial = 0;
    std::string flags = "";  // Gannet's
};

// A row shows as its name in a failure.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

std::string shell_quoted(const std::string& s) {
    std::string q = "'";
    for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

// The program in `dir`, the peer in `dir/peer` (its exit status goes to
// peer/rc); for a listening wiring the relay is a child of the test.
class WiredRig {
public:
    explicit WiredRig(const Case& c) : c_(c), dir_("gannet-wired") {
        fs::create_directories(peer());
        // 8/N/1, COM3, 9600 and the init string "ATZ" (the modem answers OK).
        std::string settings = {8, 0, 1, 3, char(9600 & 0xFF), char(9600 >> 8), 3, 'A', 'T', 'Z'};
        settings.resize(67, '\0');
        std::ofstream(dir_.path() / "GANNET.MST", std::ios::binary) << settings;
        std::string peer_command = c.peer;
        if (c.sender == Sender::peer) peer_command.append(" ").append(batch::names_of(c.files));
        peer_end_ = std::string("exec:cd ").append(peer().string()).append(" && ").append(peer_command);
        peer_end_.append(" 2>/dev/null; echo $? >rc");
    }
    ~WiredRig() {
        t_.reset();
        if (relay_ > 0) {
            if (waitpid(relay_, nullptr, WNOHANG) == 0) {
                kill(relay_, SIGTERM);
                waitpid(relay_, nullptr, 0);
            }
        }
    }

    // Starts the relay (listening wirings) and the program; for the modem
    // the call is made and answered.
    bool start() {
        std::vector<std::string> relay = {LINE_RELAY_BINARY, "--rate", std::to_string(c_.rate), "--report",
                                          report().string()};
        if (!c_.faults.empty()) {
            for (const std::string& w : words(c_.faults)) relay.push_back(w);
            relay.insert(relay.end(), {"--fault-log", faults_log().string()});
        }
        std::string com3;
        if (c_.wire == Wire::exec) {
            relay.insert(relay.end(), {"stdio", peer_end_});
            std::string line;
            for (const std::string& a : relay) {
                if (!line.empty()) line.push_back(' ');
                line.append(shell_quoted(a));
            }
            com3 = "--com3 " + shell_quoted("exec:" + escaped_commas(line) + ",pace=off");
        } else {
            if (c_.wire != Wire::tcp) relay.insert(relay.end(), {"--telnet", "a"});
            relay.insert(relay.end(), {"--ready", ready().string(), "listen:0", peer_end_});
            if (!spawn(relay)) return false;
            const int port = wait_for_port();
            if (port <= 0) return false;
            port_ = std::to_string(port);
            if (c_.wire == Wire::tcp) com3 = "--com3 tcp:127.0.0.1:" + port_ + ",pace=off";
            if (c_.wire == Wire::telnet) com3 = "--com3 telnet:127.0.0.1:" + port_ + ",pace=off";
        }
        t_ = std::make_unique<sim::TmuxSession>(std::string(GANNET_BINARY) + " " + com3 + " " + c_.flags, dir_.path());
        if (!t_->ok() || !t_->wait_for_text(fixture::title, 10'000)) return false;
        if (c_.wire != Wire::modem) return true;
        if (!t_->wait_for_text("OK", 10'000)) return false;
        t_->send_text("ATDT 127.0.0.1:" + port_);
        t_->send_key("Enter");
        return t_->wait_for_text("CONNECT 9600", 15'000);
    }
    sim::TmuxSession& t() { return *t_; }
    fs::path dir() const { return dir_.path(); }
    fs::path peer() const { return dir_.path() / "peer"; }
    fs::path faults_log() const { return peer() / "faults.log"; }
    // The data bytes the relay carried one way (a>b: Gannet to the peer),
    // -1 when it has not said.
    long long carried(const std::string& way) const {
        const std::string r = sim::read_file(report());
        const size_t at = r.find(way + " bytes=");
        return at == std::string::npos ? -1 : std::stoll(r.substr(at + way.size() + 7));
    }
    int peer_status(int timeout_s) const { return batch::peer_status(peer(), timeout_s); }
    // The relay has written its report: everything is handed over.
    bool relay_done(int timeout_s) {
        const auto until = Clock::now() + std::chrono::seconds(timeout_s);
        while (Clock::now() < until) {
            if (carried("a>b") >= 0) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return false;
    }
    bool panel_gone(int timeout_ms) { return t_->wait_for_text_gone("Press ^X to abort transfer.", timeout_ms); }
    bool no_temporary_files() const { return batch::no_temporary_files(dir_.path()); }
    void quit() {
        t_->send_key("M-x");
        t_->send_text("y");
        EXPECT_TRUE(t_->wait_for_exit(10'000)) << t_->capture();
        EXPECT_EQ(t_->exit_status(), 0);
    }

private:
    fs::path report() const { return peer() / "relay.report"; }
    fs::path ready() const { return peer() / "relay.ready"; }

    static std::vector<std::string> words(const std::string& s) {
        std::vector<std::string> out;
        std::string w;
        for (char ch : s + " ") {
            if (ch != ' ') w += ch;
            else if (!w.empty()) out.push_back(w), w.clear();
        }
        return out;
    }
    // A comma inside a wiring's command is written twice.
    static std::string escaped_commas(const std::string& s) {
        std::string out;
        for (char ch : s) out += ch == ',' ? std::string(",,") : std::string(1, ch);
        return out;
    }
    bool spawn(const std::vector<std::string>& args) {
        std::vector<char*> argv;
        for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        return posix_spawn(&relay_, argv[0], nullptr, nullptr, argv.data(), environ) == 0;
    }
    int wait_for_port() const {
        for (int i = 0; i < 100; i++) {
            const std::string r = sim::read_file(ready());
            if (r.starts_with("ports=")) return std::stoi(r.substr(6));
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return -1;
    }

    Case c_;
    sim::ScratchDir dir_;
    std::string peer_end_;
    std::string port_;
    pid_t relay_ = -1;
    std::unique_ptr<sim::TmuxSession> t_;
};

class BatchWirings : public testing::TestWithParam<Case> {};

TEST_P(BatchWirings, SlowFilesArriveWhole) {
    const Case& c = GetParam();
    WiredRig rig(c);
    const bool from_peer = c.sender == Sender::peer;
    const fs::path sending = from_peer ? rig.peer() : rig.dir();
    const fs::path receiving = from_peer ? rig.dir() : rig.peer();
    batch::put_files(sending, c.files);
    const bool upper_at_receiver = from_peer || c.upper_at_peer;
    if (c.partial > 0) {
        const TestFile& f = c.files[0];
        std::ofstream(receiving / (upper_at_receiver ? batch::upper(f.name) : f.name), std::ios::binary)
            << f.bytes.substr(0, c.partial);
    }
    const auto began = Clock::now();
    ASSERT_TRUE(rig.start()) << (rig.t().ok() ? rig.t().capture() : rig.t().error());
    if (from_peer) {
        ASSERT_TRUE(rig.t().wait_for_text("Zmodem receive.", 15'000)) << rig.t().capture();
    } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));  // the modem string goes out
        rig.t().send_key("PageUp");
        ASSERT_TRUE(rig.t().wait_for_text("Enter filename <cr> to abort:", 5'000)) << rig.t().capture();
        rig.t().send_text(c.prefix + batch::names_of(c.files));
        rig.t().send_key("Enter");
        ASSERT_TRUE(rig.t().wait_for_text(c.mode, 20'000)) << rig.t().capture();
    }
    if (c.partial > 0 && from_peer) {
        EXPECT_TRUE(rig.t().wait_for_text("Resuming.", 20'000)) << rig.t().capture();
    }
    EXPECT_EQ(rig.peer_status(240), 0) << rig.t().capture();
    ASSERT_TRUE(rig.panel_gone(20'000)) << rig.t().capture();
    batch::expect_files(receiving, c.files, upper_at_receiver);
    EXPECT_TRUE(rig.no_temporary_files());
    EXPECT_EQ(rig.t().capture().find("Send Canceled"), std::string::npos) << rig.t().capture();
    if (!c.faults.empty()) {
        EXPECT_FALSE(sim::read_file(rig.faults_log()).empty()) << "no fault was made";
    }
    if (c.partial > 0) {
        // Only the rest crossed the line.
        ASSERT_TRUE(rig.relay_done(10));
        EXPECT_LT(rig.carried(from_peer ? "b>a" : "a>b"), (long long)(c.files[0].bytes.size() - c.partial) + 4096);
    }
    std::cout << "[ " << c.name << ": " << std::chrono::duration<double>(Clock::now() - began).count() << " s ]\n";
    rig.quit();
}

std::vector<TestFile> line_and_mib() { return {{"line.bin", batch::line_bytes()}, {"mib.bin", batch::noise(1 << 20, 21)}}; }
std::vector<TestFile> line_only() { return {{"line.bin", batch::line_bytes()}}; }
std::vector<TestFile> resumed() { return {{"part.bin", batch::noise(150 * 1024 + 9, 22)}}; }

const std::vector<TestFile> noisy = {{"big.bin", batch::noise(120 * 1024, 23)}};

const Case cases[] = {
    {.name = "TelnetSzLineAndOneMiB", .wire = Wire::telnet, .sender = Sender::peer, .peer = "sz",
     .files = line_and_mib(), .rate = 50000},
    {.name = "TelnetRzLineAndOneMiB", .wire = Wire::telnet, .sender = Sender::gannet, .peer = "rz",
     .files = line_and_mib(), .rate = 50000},
    {.name = "TelnetSzEscapedSmallFiles", .wire = Wire::telnet, .sender = Sender::peer, .peer = "sz -e",
     .files = batch::small_files()},
    {.name = "TelnetRbSmallFiles", .wire = Wire::telnet, .sender = Sender::gannet, .peer = "rb",
     .files = batch::small_files(), .prefix = "y:", .mode = "Ymodem send.", .upper_at_peer = false},
    {.name = "TelnetSzThroughNoise", .wire = Wire::telnet, .sender = Sender::peer, .peer = "sz", .files = noisy,
     .faults = "--seed 3 --noise ba:2:300"},
    {.name = "TelnetRzThroughNoise", .wire = Wire::telnet, .sender = Sender::gannet, .peer = "rz", .files = noisy,
     .faults = "--seed 4 --noise ab:4:300"},
    {.name = "TcpSzSmallFiles", .wire = Wire::tcp, .sender = Sender::peer, .peer = "sz", .files = batch::small_files()},
    {.name = "TcpRzSmallFiles", .wire = Wire::tcp, .sender = Sender::gannet, .peer = "rz",
     .files = batch::small_files()},
    {.name = "ModemSzLine", .wire = Wire::modem, .sender = Sender::peer, .peer = "sz", .files = line_only()},
    {.name = "ModemRzLine", .wire = Wire::modem, .sender = Sender::gannet, .peer = "rz", .files = line_only()},
    {.name = "ExecSzRResumesAPartFile", .wire = Wire::exec, .sender = Sender::peer, .peer = "sz -r",
     .files = resumed(), .partial = 100 * 1024, .flags = "--resume"},
    {.name = "ExecRzRResumesAPartFile", .wire = Wire::exec, .sender = Sender::gannet, .peer = "rz -r",
     .files = resumed(), .partial = 100 * 1024},
};

INSTANTIATE_TEST_SUITE_P(Lrzsz, BatchWirings, testing::ValuesIn(cases),
                         [](const testing::TestParamInfo<Case>& i) { return std::string(i.param.name); });

}  // namespace

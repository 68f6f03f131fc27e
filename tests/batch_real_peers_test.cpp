// The batch protocols against lrzsz: the real program in a terminal, its
// COM3 wired through the line relay (20000 bytes/s each way, the program's
// own pacing off) to sz, sb, sx -k, rz, rb or rx. sz streams without
// waiting for the receiver, so the relay's pace is what a serial line's
// would be; a line with no pace at all would outrun any receive ring.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "batch_peer_files.h"
#include "program_fixture.h"
#include "sim/scratch_dir.h"
#include "sim/tmux_session.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

using batch::TestFile, batch::noise, batch::line_bytes, batch::small_files, batch::every_file, batch::names_of,
    batch::expect_files;

// The program in `dir`, the peer in `dir/peer`; the peer's exit status
// goes to peer/rc when it ends.
class Rig {
public:
    explicit Rig(const std::string& peer_command, const std::string& flags = "", int rate = 20000,
                 const std::string& faults = "")
        : dir_("gannet-batch") {
        fs::create_directories(peer());
        // 8/N/1, COM3, 9600 and the init string "ATZ": no "C" a peer would
        // take for a start request.
        std::string settings = {8, 0, 1, 3, char(9600 & 0xFF), char(9600 >> 8), 3, 'A', 'T', 'Z'};
        settings.resize(67, '\0');
        std::ofstream(dir_.path() / "GANNET.MST", std::ios::binary) << settings;
        command_ = std::string(GANNET_BINARY) + " --com3 'exec:" + LINE_RELAY_BINARY + " --rate " +
                   std::to_string(rate) + " " + faults + (faults.empty() ? "" : " --fault-log " + faults_log().string()) +
                   " stdio \"exec:cd " + peer().string() + " && " + peer_command +
                   " 2>/dev/null; echo $? >rc\",pace=off' " + flags;
    }
    void put(const fs::path& where, const std::vector<TestFile>& files) { batch::put_files(where, files); }
    // Starts the program; the peer starts with it.
    bool start() {
        t_ = std::make_unique<sim::TmuxSession>(command_, dir_.path());
        return t_->ok() && t_->wait_for_text(fixture::title, 10'000);
    }
    sim::TmuxSession& t() { return *t_; }
    fs::path dir() const { return dir_.path(); }
    fs::path peer() const { return dir_.path() / "peer"; }
    fs::path faults_log() const { return dir_.path() / "peer" / "faults.log"; }
    // The peer's exit status once it has ended, -1 if it has not in time.
    int peer_status(int timeout_s) const { return batch::peer_status(peer(), timeout_s); }
    bool panel_gone(int timeout_ms) { return t_->wait_for_text_gone("Press ^X to abort transfer.", timeout_ms); }
    bool no_temporary_files() const { return batch::no_temporary_files(dir_.path()); }
    void quit() {
        t_->send_key("M-x");
        t_->send_text("y");
        EXPECT_TRUE(t_->wait_for_exit(10'000)) << t_->capture();
    }

private:
    sim::ScratchDir dir_;
    std::string command_;
    std::unique_ptr<sim::TmuxSession> t_;
};

// sz from the terminal: its ZRQINIT starts the reception, no key pressed.
void receive_from_sz(const std::string& options, const std::vector<TestFile>& files, const std::string& faults = "") {
    Rig rig("sz " + options + " " + names_of(files), "", 20000, faults);
    rig.put(rig.peer(), files);
    batch::stamp_files(rig.peer(), files);
    auto began = Clock::now();
    ASSERT_TRUE(rig.start()) << rig.t().error();
    ASSERT_TRUE(rig.t().wait_for_text("Zmodem receive.", 10'000)) << rig.t().capture();
    EXPECT_EQ(rig.peer_status(120), 0) << rig.t().capture();
    ASSERT_TRUE(rig.panel_gone(10'000)) << rig.t().capture();
    expect_files(rig.dir(), files, true);
    // The ZFILE gives each file's time of last change.
    batch::expect_stamped_times(rig.dir(), files, true);
    EXPECT_TRUE(rig.no_temporary_files());
    if (!faults.empty()) {
        EXPECT_FALSE(sim::read_file(rig.faults_log()).empty()) << "no fault was made";
    }
    std::cout << "[ sz " << options << ": " << files.size() << " files in "
              << std::chrono::duration<double>(Clock::now() - began).count() << " s ]\n";
    rig.quit();
}

TEST(BatchRealPeers, SlowSzStartsAZmodemReceptionFromTheTerminal) { receive_from_sz("", every_file()); }

TEST(BatchRealPeers, SlowSzEscapingEveryControlByte) { receive_from_sz("-e", small_files()); }

TEST(BatchRealPeers, SlowSzWithEightKSubpackets) {
    receive_from_sz("-8", {{"big.bin", noise(200 * 1024, 5)}, {"line.bin", line_bytes()}});
}

// Noise over a stretch of the data on its way in: the subpackets it hits
// fail their check and ZRPOS asks sz to go back.
TEST(BatchRealPeers, SlowSzAfterNoiseGoesBackWithZrpos) {
    receive_from_sz("", {{"big.bin", noise(120 * 1024, 11)}}, "--seed 3 --noise ba:2:300");
}

TEST(BatchRealPeers, SlowNoAutostartShowsTheHeaderAsText) {
    Rig rig("sz one.bin", "--no-autostart");
    rig.put(rig.peer(), {{"one.bin", "x"}});
    ASSERT_TRUE(rig.start()) << rig.t().error();
    // Shown as it came; a CR in it sends the next header over the first.
    ASSERT_TRUE(rig.t().wait_for_text("\u2191B00000000000000", 10'000)) << rig.t().capture();
    std::this_thread::sleep_for(std::chrono::seconds(2));
    EXPECT_EQ(rig.t().capture().find("Zmodem receive."), std::string::npos) << rig.t().capture();
    EXPECT_FALSE(fs::exists(rig.dir() / "ONE.BIN"));
    rig.quit();
}

// The prompt's answer names the files; rz's ZRINIT chooses Zmodem.
void send_to(const std::string& receiver, const std::string& typed, const std::vector<TestFile>& files,
             bool upper_names, bool whole_blocks, const std::string& mode, const std::string& faults = "",
             bool keeps_times = false) {
    Rig rig(receiver, "", 20000, faults);
    rig.put(rig.dir(), files);
    batch::stamp_files(rig.dir(), files);
    ASSERT_TRUE(rig.start()) << rig.t().error();
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));  // the modem string goes out
    auto began = Clock::now();
    rig.t().send_key("PageUp");
    ASSERT_TRUE(rig.t().wait_for_text("Enter filename <cr> to abort:", 5'000)) << rig.t().capture();
    EXPECT_TRUE(rig.t().wait_for_text("Y:names Ymodem  K:name Xmodem-1K", 1'000)) << rig.t().capture();
    rig.t().send_text(typed);
    rig.t().send_key("Enter");
    ASSERT_TRUE(rig.t().wait_for_text(mode, 20'000)) << rig.t().capture();
    EXPECT_EQ(rig.peer_status(180), 0) << rig.t().capture();
    ASSERT_TRUE(rig.panel_gone(20'000)) << rig.t().capture();
    expect_files(rig.peer(), files, upper_names, whole_blocks);
    if (keeps_times) batch::expect_stamped_times(rig.peer(), files, upper_names);
    EXPECT_EQ(rig.t().capture().find("Send Canceled"), std::string::npos);
    // Both panels are gone, the send panel's last rows too.
    for (int r = 3; r <= 18; r++) EXPECT_EQ(rig.t().row(r).find("\u2551"), std::string::npos) << rig.t().capture();
    if (!faults.empty()) {
        EXPECT_FALSE(sim::read_file(rig.faults_log()).empty()) << "no fault was made";
    }
    std::cout << "[ " << typed.substr(0, 20) << "... to " << receiver << ": "
              << std::chrono::duration<double>(Clock::now() - began).count() << " s ]\n";
    rig.quit();
}

// The ZFILE gives each file's time of last change, which rz keeps.
TEST(BatchRealPeers, SlowRzTakesTheNamesTypedAtThePrompt) {
    send_to("rz", names_of(every_file()), every_file(), true, false, "Zmodem send.", "", true);
}

// Noise on the way out: rz asks back with ZRPOS, Gannet goes back.
TEST(BatchRealPeers, SlowRzAfterNoiseGetsTheDataAgain) {
    send_to("rz", "big.bin", {{"big.bin", noise(120 * 1024, 12)}}, true, false, "Zmodem send.",
            "--seed 4 --noise ab:4:300");
}

// rz -e asks for every control byte escaped.
TEST(BatchRealPeers, SlowRzEscapingEveryControlByte) {
    send_to("rz -e", names_of(small_files()), small_files(), true, false, "Zmodem send.");
}

// A pattern at the prompt: the files it matches, found through the drive.
TEST(BatchRealPeers, SlowRzTakesTheFilesOfAPattern) {
    send_to("rz", "*.bin", small_files(), true, false, "Zmodem send.");
}

TEST(BatchRealPeers, SlowRzTakesOnePlainNameByItsZrinit) {
    send_to("rz", "line.bin", {{"line.bin", line_bytes()}}, true, false, "Zmodem send.");
}

// Block 0 gives each file's time of last change, which rb keeps.
TEST(BatchRealPeers, SlowRbTakesTheYPrefix) {
    // rb gives an upper-case name back in lower case.
    send_to("rb", "y:" + names_of(every_file()), every_file(), false, false, "Ymodem send.", "", true);
}

TEST(BatchRealPeers, SlowRxTakesTheKPrefix) {
    const std::vector<TestFile> files = {{"out.bin", noise(100 * 1024 + 5, 6)}};
    // rx writes the name it is given, whole blocks as Xmodem does.
    send_to("rx -c OUT.BIN", "k:out.bin", files, true, true, "Xmodem-1K send.");
}

// PgDn: the start-up exchange finds a Ymodem or Xmodem-1K sender.
void receive_by_pgdn(const std::string& sender, const std::vector<TestFile>& files, bool batch) {
    Rig rig(sender);
    rig.put(rig.peer(), files);
    batch::stamp_files(rig.peer(), files);
    ASSERT_TRUE(rig.start()) << rig.t().error();
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    rig.t().send_key("PageDown");
    ASSERT_TRUE(rig.t().wait_for_text("Enter filename or <cr> abort:", 5'000)) << rig.t().capture();
    rig.t().send_text(batch ? "unused.bin" : files[0].name);
    rig.t().send_key("Enter");
    ASSERT_TRUE(rig.t().wait_for_text(batch ? "Ymodem receive." : "Xmodem-1K receive.", 60'000))
        << rig.t().capture() << "peer status: " << sim::read_file(rig.peer() / "rc");
    EXPECT_EQ(rig.peer_status(120), 0) << rig.t().capture();
    ASSERT_TRUE(rig.panel_gone(20'000)) << rig.t().capture();
    // Ymodem's block 0 gives the size: the files keep their true length.
    expect_files(rig.dir(), files, true, !batch);
    // sb's block 0 gives each file's time of last change.
    if (batch) batch::expect_stamped_times(rig.dir(), files, true);
    EXPECT_FALSE(fs::exists(rig.dir() / "UNUSED.BIN"));
    EXPECT_TRUE(rig.no_temporary_files());
    rig.quit();
}

// Debian's sb gives up waiting for "C" after about ten seconds and tries
// Zmodem instead, which PgDn takes too; PgDn asks for Ravelin for 36
// seconds first, so here sb starts late, as if typed at the far side after
// PgDn, to be asked for Ymodem.
TEST(BatchRealPeers, SlowSbIntoPgDn) { receive_by_pgdn("sleep 32 && sb " + names_of(every_file()), every_file(), true); }

TEST(BatchRealPeers, SlowSxOneKIntoPgDn) {
    receive_by_pgdn("sx -k big.bin", {{"big.bin", noise(100 * 1024 + 3, 7)}}, false);
}

// --resume: a local start of the same bytes is completed; a local file
// that differs is asked about, and kept when the answer is N.
TEST(BatchRealPeers, SlowResumeCompletesOnlyAMatchingStart) {
    const std::vector<TestFile> files = {{"part.bin", noise(150 * 1024, 8)}, {"other.bin", noise(5000, 9)}};
    Rig rig("sz " + names_of(files), "--resume");
    rig.put(rig.peer(), files);
    std::ofstream(rig.dir() / "PART.BIN", std::ios::binary) << files[0].bytes.substr(0, 100 * 1024);
    const std::string other_local = "not the same start";
    std::ofstream(rig.dir() / "OTHER.BIN", std::ios::binary) << other_local;
    ASSERT_TRUE(rig.start()) << rig.t().error();
    ASSERT_TRUE(rig.t().wait_for_text("Resuming.", 20'000)) << rig.t().capture();
    ASSERT_TRUE(rig.t().wait_for_text("Exists. OK to overwrite it(Y/N)?", 30'000)) << rig.t().capture();
    EXPECT_TRUE(sim::read_file(rig.dir() / "PART.BIN") == files[0].bytes) << "resumed file differs";
    rig.t().send_text("n");
    rig.peer_status(60);
    ASSERT_TRUE(rig.panel_gone(20'000)) << rig.t().capture();
    EXPECT_EQ(sim::read_file(rig.dir() / "OTHER.BIN"), other_local);
    EXPECT_TRUE(rig.no_temporary_files());
    rig.quit();
}

// ^X in the middle of a file: no partial file is left, an existing file
// of that name stays as it was, and what the sender had on its way by then
// (sz writes far ahead) does not show on the terminal.
TEST(BatchRealPeers, SlowCtrlXLeavesNoPartialFileAndTheOldOneIntact) {
    const std::vector<TestFile> files = {{"big.bin", noise(60 * 1024, 10)}};
    Rig rig("sz big.bin", "", 4000);
    rig.put(rig.peer(), files);
    std::ofstream(rig.dir() / "BIG.BIN", std::ios::binary) << "old";
    ASSERT_TRUE(rig.start()) << rig.t().error();
    ASSERT_TRUE(rig.t().wait_for_text("Exists. OK to overwrite it(Y/N)?", 20'000)) << rig.t().capture();
    rig.t().send_text("y");
    ASSERT_TRUE(rig.t().wait_for_text("CPS -", 10'000)) << rig.t().capture();
    std::this_thread::sleep_for(std::chrono::seconds(3));
    rig.t().send_key("C-x");
    ASSERT_TRUE(rig.panel_gone(30'000)) << rig.t().capture();
    EXPECT_NE(rig.peer_status(60), -1) << "sz still runs";
    const std::string screen = rig.t().capture();
    EXPECT_EQ(screen.substr(0, screen.rfind('\n')).find_first_not_of("*\u2191B0 \n"), std::string::npos) << screen;
    EXPECT_EQ(sim::read_file(rig.dir() / "BIG.BIN"), "old");
    EXPECT_TRUE(rig.no_temporary_files());
    rig.quit();
}

}  // namespace

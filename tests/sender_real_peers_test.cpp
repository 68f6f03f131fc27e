// Sending to real receivers: the real program in a terminal, its COM3
// wired to lrzsz's rx, to python3-xmodem, or to a second Gannet. These run
// in real time.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>

#include <unistd.h>

#include "loopback_sockets.h"
#include "program_fixture.h"
#include "sim/scratch_dir.h"
#include "sim/tmux_session.h"

namespace {

namespace fs = std::filesystem;
using fixture::padded;
using Clock = std::chrono::steady_clock;

// Every byte value, then noise; `bytes` long.
std::string source_bytes(size_t bytes, uint32_t seed) {
    std::string s;
    for (int i = 0; s.size() < bytes && i < 256; i++) s += char(i);
    uint32_t x = seed;
    while (s.size() < bytes) {
        x = x * 1103515245u + 12345;
        s += char((x >> 16) & 0xFF);
    }
    return s;
}

// Mostly the bytes Ravelin escapes, with the rest of the values between.
std::string escape_heavy(size_t bytes) {
    const char special[] = {0x10, 0x11, 0x13, 0x16};
    std::string s;
    for (size_t i = 0; s.size() < bytes; i++) {
        s += special[i % 4];
        if (i % 3 == 0) s += char(i & 0xFF);
    }
    s.resize(bytes);
    return s;
}

// python3-xmodem's receiver over standard input and output, with a short
// time-out so it asks again every two seconds.
constexpr const char* python_receiver = R"(import sys
from xmodem import XMODEM
from xmodem_stdio import stdio
getc, putc = stdio(1)

crc = 1 if sys.argv[2] == 'crc' else 0
with open(sys.argv[1], 'wb') as f:
    n = XMODEM(getc, putc, mode='xmodem').recv(f, crc_mode=crc, retry=60, timeout=2, delay=1)
sys.exit(0 if n is not None else 1)
)";

// A scratch directory with settings for COM3 at 9600 and the python receiver.
class TempDir {
public:
    TempDir() : dir_("gannet-tx-real") {
        // 8/N/1, COM3, 9600 and an init string without the "C" of "AT&C1",
        // which a receiver could take for a start request's answer.
        std::string settings = {8, 0, 1, 3, char(9600 & 0xFF), char(9600 >> 8), 3, 'A', 'T', 'Z'};
        settings.resize(67, '\0');
        std::ofstream(path() / "GANNET.MST", std::ios::binary) << settings;
        std::ofstream(path() / "recv.py") << python_receiver;
        fs::copy_file(fs::path(GANNET_SOURCE_DIR) / "scripts/xmodem_stdio.py", path() / "xmodem_stdio.py");
    }
    const fs::path& path() const { return dir_.path(); }

private:
    sim::ScratchDir dir_;
};

bool start_program(sim::TmuxSession& t) {
    if (!t.ok()) return false;
    if (!t.wait_for_text(fixture::title, 10'000)) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));  // the modem string goes out
    return true;
}

// PgUp and the name; true once the send panel is up.
bool start_send(sim::TmuxSession& t, const std::string& name) {
    t.send_key("PageUp");
    if (!t.wait_for_text("Enter filename <cr> to abort:", 5'000)) return false;
    t.send_text(name);
    t.send_key("Enter");
    return t.wait_for_text("Press ^X to abort transfer.", 5'000);
}

// Sends SRC.BIN of `bytes` bytes to `receiver` (writing OUT.BIN) and
// checks what arrived.
void send_to(const std::string& receiver, size_t bytes, bool paced = false) {
    TempDir dir;
    const std::string source = source_bytes(bytes, uint32_t(bytes));
    std::ofstream(dir.path() / "SRC.BIN", std::ios::binary) << source;
    std::string command = std::string(GANNET_BINARY) + " --com3 'exec:" + receiver + " 2>/dev/null" +
                          (paced ? "" : ",pace=off") + "'";
    sim::TmuxSession t(command, dir.path());
    ASSERT_TRUE(start_program(t)) << t.error() << t.capture();
    auto began = Clock::now();
    ASSERT_TRUE(start_send(t, "src.bin")) << t.capture();
    ASSERT_TRUE(t.wait_for_text_gone("Press ^X to abort transfer.", 180'000)) << t.capture();
    auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - began);
    const fs::path out = dir.path() / "OUT.BIN";
    for (int i = 0; i < 50 && sim::read_file(out).size() < padded(source).size(); i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    std::string got = sim::read_file(out);
    EXPECT_EQ(got.size(), padded(source).size()) << receiver;
    EXPECT_TRUE(got == padded(source)) << receiver << ": contents differ";
    EXPECT_EQ(t.capture().find("Send Canceled"), std::string::npos);
    std::cout << "[ sent " << bytes << " bytes (" << padded(source).size() / 128 << " blocks) to " << receiver
              << (paced ? " at 9600 bit/s" : " unpaced") << " in " << took.count() / 1000.0 << " s, counted from PgUp ]\n";
    t.send_key("M-x");
    t.send_text("y");
    EXPECT_TRUE(t.wait_for_exit(10'000)) << t.capture();
}

TEST(SenderRealPeers, SlowToRxChecksum) {
    for (size_t bytes : {size_t(100), size_t(129 * 128), size_t(300 * 128 - 50)}) send_to("rx -q OUT.BIN", bytes);
}

TEST(SenderRealPeers, SlowToRxCrc) {
    for (size_t bytes : {size_t(128), size_t(128 * 128), size_t(300 * 128 + 1)}) send_to("rx -c -q OUT.BIN", bytes);
}

TEST(SenderRealPeers, SlowToRxCrcPaced) { send_to("rx -c -q OUT.BIN", 128 * 128 - 7, true); }

TEST(SenderRealPeers, SlowToPythonXmodemCrc) {
    for (size_t bytes : {size_t(1), size_t(129 * 128 - 1), size_t(320 * 128)})
        send_to("/usr/bin/python3 recv.py OUT.BIN crc", bytes);
}

TEST(SenderRealPeers, SlowToPythonXmodemChecksum) {
    for (size_t bytes : {size_t(128 * 128), size_t(300 * 128 + 9)})
        send_to("/usr/bin/python3 recv.py OUT.BIN checksum", bytes);
}

// Two programs joined by TCP: the sender listens, the receiver calls.
// Returns the seconds from the receiver's Enter to the file on disk.
double gannet_to_gannet(const std::string& data, bool paced) {
    // A port free a moment ago, as the kernel picks them: no other test's.
    int port = 0;
    ::close(loopback::listen_on(&port));
    EXPECT_GT(port, 0);
    TempDir a, b;
    std::ofstream(a.path() / "SRC.BIN", std::ios::binary) << data;
    const std::string pace = paced ? "" : ",pace=off";
    sim::TmuxSession sender(std::string(GANNET_BINARY) + " --com3 'tcp::" + std::to_string(port) +
                                ",server=on" + pace + "'",
                            a.path());
    EXPECT_TRUE(start_program(sender)) << sender.error() << sender.capture();
    sim::TmuxSession receiver(std::string(GANNET_BINARY) + " --com3 'tcp:127.0.0.1:" + std::to_string(port) +
                                  pace + "'",
                              b.path());
    EXPECT_TRUE(start_program(receiver)) << receiver.error() << receiver.capture();
    EXPECT_TRUE(start_send(sender, "src.bin")) << sender.capture();
    receiver.send_key("PageDown");
    EXPECT_TRUE(receiver.wait_for_text("Enter filename or <cr> abort:", 5'000)) << receiver.capture();
    receiver.send_text("got.bin");
    auto began = Clock::now();
    receiver.send_key("Enter");
    EXPECT_TRUE(sender.wait_for_text("Ravelin Send.", 10'000)) << sender.capture();
    EXPECT_TRUE(sender.wait_for_text_gone("Press ^X to abort transfer.", 600'000)) << sender.capture();
    EXPECT_TRUE(receiver.wait_for_text_gone("Press ^X to quit", 20'000)) << receiver.capture();
    double took = std::chrono::duration<double>(Clock::now() - began).count();
    const fs::path got = b.path() / "GOT.BIN";
    for (int i = 0; i < 50 && !fs::exists(got); i++) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_TRUE(sim::read_file(got) == padded(data)) << "contents differ; got " << sim::read_file(got).size() << " bytes";
    for (sim::TmuxSession* t : {&receiver, &sender}) {
        t->send_key("M-x");
        t->send_text("y");
        EXPECT_TRUE(t->wait_for_exit(10'000)) << t->capture();
    }
    return took;
}

TEST(SenderRealPeers, SlowGannetToGannetRavelin) {
    for (const std::string& data : {source_bytes(300 * 128 + 3, 5), escape_heavy(129 * 128), escape_heavy(100)}) {
        double took = gannet_to_gannet(data, false);
        std::cout << "[ Ravelin Gannet to Gannet, " << data.size() << " bytes unpaced: " << took << " s ]\n";
    }
}

TEST(SenderRealPeers, SlowGannetToGannetRavelinPacedEscapes) {
    double took = gannet_to_gannet(escape_heavy(40 * 128), true);
    std::cout << "[ Ravelin Gannet to Gannet, 5120 escape-heavy bytes at 9600 bit/s: " << took << " s ]\n";
}

// Figures, not assertions on time: run by hand with
// --gtest_also_run_disabled_tests --gtest_filter='*Benchmark*'.
TEST(SenderRealPeers, DISABLED_BenchmarkRavelin) {
    const std::string mib = source_bytes(1 << 20, 9);
    double unpaced = gannet_to_gannet(mib, false);
    std::cout << "[ benchmark: 1 MiB Ravelin unpaced: " << unpaced << " s, "
              << (mib.size() / 1024.0) / unpaced << " KiB/s ]\n";
    const std::string kib64 = source_bytes(64 << 10, 10);
    double paced = gannet_to_gannet(kib64, true);
    std::cout << "[ benchmark: 64 KiB Ravelin at 9600 bit/s: " << paced << " s (the bytes alone need "
              << (kib64.size() * 10) / 9600.0 << " s; " << 100.0 * ((kib64.size() * 10) / 9600.0) / paced
              << "% of the line) ]\n";
}

}  // namespace

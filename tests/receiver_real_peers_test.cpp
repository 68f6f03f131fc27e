// Receiving from real Xmodem senders: the real program in a terminal, its
// COM3 wired to lrzsz's sx or to python3-xmodem. These run in real time;
// each pays the Ravelin phase (36 s) before the sender is asked for CRC.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>

#include <unistd.h>

#include "program_fixture.h"
#include "sim/scratch_dir.h"
#include "sim/tmux_session.h"

namespace {

namespace fs = std::filesystem;

// All 256 byte values, 100 blocks and a part block.
std::string source_bytes() {
    std::string s;
    for (int i = 0; i < 256; i++) s += char(i);
    uint32_t x = 77;
    while (s.size() < 100 * 128 + 77) {
        x = x * 1103515245u + 12345;
        s += char((x >> 16) & 0xFF);
    }
    return s;
}

// python3-xmodem's sender over standard input and output.
constexpr const char* python_sender = R"(import sys
from xmodem import XMODEM
from xmodem_stdio import stdio
checksum_only = len(sys.argv) > 2 and sys.argv[2] == 'checksum'
getc, putc = stdio(3, drop=b'C' if checksum_only else b'')  # a sender that knows no CRC

with open(sys.argv[1], 'rb') as f:
    ok = XMODEM(getc, putc, mode='xmodem').send(f, retry=100)
sys.exit(0 if ok else 1)
)";

// Runs the program with COM3 on `sender_command`, receives into RECV.BIN
// and checks it against the source, padded to whole blocks.
void receive_from(const std::string& sender_command) {
    sim::ScratchDir dir("gannet-rx-real");
    const std::string source = source_bytes();
    {
        std::ofstream(dir.path() / "SRC.BIN", std::ios::binary) << source;
        std::ofstream(dir.path() / "send.py") << python_sender;
        fs::copy_file(fs::path(GANNET_SOURCE_DIR) / "scripts/xmodem_stdio.py", dir.path() / "xmodem_stdio.py");
        // 8/N/1, COM3, 9600 and an init string without the "C" of
        // "AT&C1": a sender would take that "C" as a start request.
        std::string settings = {8, 0, 1, 3, char(9600 & 0xFF), char(9600 >> 8), 3, 'A', 'T', 'Z'};
        settings.resize(67, '\0');
        std::ofstream(dir.path() / "GANNET.MST", std::ios::binary) << settings;
    }
    std::string command = std::string(GANNET_BINARY) + " --com3 'exec:" + sender_command + " 2>/dev/null'";
    sim::TmuxSession t(command, dir.path());
    ASSERT_TRUE(t.ok()) << t.error();
    ASSERT_TRUE(t.wait_for_text(fixture::title, 10'000)) << t.capture();
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));  // the modem string goes out
    t.send_key("PageDown");
    ASSERT_TRUE(t.wait_for_text("Enter filename or <cr> abort:", 5'000)) << t.capture();
    t.send_text("recv.bin");
    t.send_key("Enter");
    ASSERT_TRUE(t.wait_for_text("Trying Ravelin.", 5'000)) << t.capture();

    // The file takes its name only when it is complete.
    auto began = std::chrono::steady_clock::now();
    const fs::path received = dir.path() / "RECV.BIN";
    while (!fs::exists(received) && std::chrono::steady_clock::now() - began < std::chrono::seconds(240)) {
        if (t.capture().find("Press ^X to quit") == std::string::npos && t.exited()) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    auto took = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - began);
    ASSERT_TRUE(fs::exists(received)) << t.capture();
    ASSERT_TRUE(t.wait_for_text_gone("Press ^X to quit", 5'000)) << t.capture();
    std::string got = sim::read_file(received);
    size_t padded = (source.size() + 127) / 128 * 128;
    ASSERT_EQ(got.size(), padded);
    EXPECT_TRUE(got.substr(0, source.size()) == source) << "contents differ";
    for (size_t i = source.size(); i < got.size(); i++) EXPECT_EQ(uint8_t(got[i]), uint8_t(got.back())) << i;
    EXPECT_FALSE(fs::exists(dir.path() / "GANNET00.TMP"));
    std::cout << "[ received " << got.size() << " bytes (" << got.size() / 128 << " blocks) from "
              << sender_command << " in " << took.count() << " s ]\n";

    t.send_key("M-x");
    t.send_text("y");
    EXPECT_TRUE(t.wait_for_exit(10'000)) << t.capture();
}

TEST(ReceiverRealPeers, SlowFromSxInCrcMode) { receive_from("sx -q SRC.BIN"); }

TEST(ReceiverRealPeers, SlowFromPythonXmodemInCrcMode) { receive_from("/usr/bin/python3 send.py SRC.BIN"); }

TEST(ReceiverRealPeers, SlowFromPythonXmodemInChecksumMode) {
    receive_from("/usr/bin/python3 send.py SRC.BIN checksum");
}

}  // namespace

// The hidden status line and the review buffer in the real program, in a
// real terminal (tmux): a 25-row ANSI screen from an exec: host fills every
// row, and of 20 000 lines the 10 000 behind the screen are found by
// searching the review, the ones before them not.
#include <gtest/gtest.h>

#include <fstream>
#include <cstdio>
#include <string>

#include "program_fixture.h"
#include "sim/scratch_dir.h"
#include "sim/tmux_session.h"

namespace {

constexpr int wait_ms = 15'000;

bool wait_for_row(const sim::TmuxSession& t, int row, const std::string& start, int timeout_ms) {
    for (int waited = 0; waited < timeout_ms; waited += 50) {
        if (t.row(row).starts_with(start)) return true;
        usleep(50'000);
    }
    return false;
}

TEST(E2eReview, SlowHiddenStatusLineGivesAnAnsiScreenAll25Rows) {
    sim::ScratchDir dir("gannet-25rows");
    std::string art = "\x1b[2J";
    std::vector<std::string> rows;
    for (int r = 1; r <= 25; r++) {
        char lead[16];
        std::snprintf(lead, sizeof lead, "R%02d", r);
        std::string row = lead;
        row.append(77, char('a' + r - 1));
        rows.push_back(row);
        art.append("\x1b[3").append(std::to_string(r % 8)).append("m").append(row);
        if (r < 25) art.append("\r\n");
    }
    std::ofstream(dir.path() / "art.ans", std::ios::binary) << art;
    // The host sends its screen when the first key comes.
    std::ofstream(dir.path() / "host.sh") << "head -c 1 >/dev/null\ncat art.ans\nsleep 60\n";
    sim::TmuxSession t(std::string(GANNET_BINARY) + " --ansi --init '' --com3 'exec:sh host.sh'", dir.path());
    ASSERT_TRUE(t.ok()) << t.error();
    ASSERT_TRUE(t.wait_for_text(fixture::title, wait_ms)) << t.capture();
    t.send_key("M-s");
    ASSERT_TRUE(t.wait_for_text_gone(fixture::title, wait_ms)) << t.capture();
    t.send_text("g");
    ASSERT_TRUE(wait_for_row(t, 25, rows[24], wait_ms)) << t.capture();
    for (int r = 1; r <= 25; r++) EXPECT_EQ(t.row(r), rows[r - 1]) << "row " << r;
    t.send_key("M-s");
    ASSERT_TRUE(wait_for_row(t, 25, std::string(fixture::title), wait_ms)) << t.capture();
    EXPECT_EQ(t.row(24), rows[24]) << "the bottom row moved up";
    t.send_key("M-x");
    t.send_text("y");
    EXPECT_TRUE(t.wait_for_exit(wait_ms)) << t.capture();
}

TEST(E2eReview, SlowTwentyThousandLinesAndTheLastTenThousandAreFound) {
    sim::ScratchDir dir("gannet-review");
    std::ofstream(dir.path() / "host.sh")
        << "awk 'BEGIN { for (i = 1; i <= 20000; i++) printf \"<%d>\\r\\n\", i }'\nsleep 60\n";
    // Paced at 115200 bit/s (about 16 s): unpaced, a flood this size would
    // outrun the receive ring.
    sim::TmuxSession t(std::string(GANNET_BINARY) + " --init '' --rate 115200 --com3 'exec:sh host.sh'", dir.path());
    ASSERT_TRUE(t.ok()) << t.error();
    ASSERT_TRUE(wait_for_row(t, 23, "<20000>", 60'000)) << t.capture();
    t.send_key("M-r");
    ASSERT_TRUE(wait_for_row(t, 25, "Review ", wait_ms)) << t.capture();
    // 19 977 lines went by; the buffer holds the newest 10 000 of them.
    struct Find {
        std::string text, first_row;
    };
    const Find finds[] = {
        {"<15000>", "<15000>"}, {"<9978>", "<9978>"}, {"<19977>", "<19977>"},
        {"<9977>", "<19977>"},  // not found: the view stays
    };
    for (const Find& f : finds) {
        SCOPED_TRACE(f.text);
        t.send_text("f" + f.text);
        t.send_key("Enter");
        ASSERT_TRUE(wait_for_row(t, 1, f.first_row, wait_ms)) << t.capture();
    }
    EXPECT_TRUE(wait_for_row(t, 25, "Not found: <9977>", wait_ms)) << t.capture();
    t.send_key("Home");
    ASSERT_TRUE(wait_for_row(t, 1, "<9978>", wait_ms)) << t.capture();
    t.send_key("Escape");
    ASSERT_TRUE(wait_for_row(t, 25, std::string(fixture::title), wait_ms)) << t.capture();
    EXPECT_EQ(t.row(1), "<19978>");
    EXPECT_EQ(t.row(23), "<20000>");
    t.send_key("M-x");
    t.send_text("y");
    EXPECT_TRUE(t.wait_for_exit(wait_ms)) << t.capture();
}

}  // namespace

// Text upload (Alt-U) in the simulator: a 100 KiB text at 9600 bit/s to a
// peer that checks every line, with each way of pacing it, and the time it
// takes against the delays asked for.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "program_fixture.h"
#include "sim/sim.h"

namespace {

using sim::ms;

constexpr int64_t char_ns = 1'041'667;  // 10 bits at 9600 bit/s

// About 100 KiB of lines of different lengths, LF-ended as on Linux.
std::vector<std::string> text_lines() {
    std::vector<std::string> lines;
    size_t total = 0;
    for (int i = 0; total < 100 * 1024; ++i) {
        std::string line = "line " + std::to_string(i) + ": ";
        for (int k = 0; k < (i * 37) % 70; ++k) line += char('a' + (i + k) % 26);
        total += line.size() + 1;
        lines.push_back(line);
    }
    lines.push_back("");  // an empty line goes too
    return lines;
}

std::string joined(const std::vector<std::string>& lines, std::string_view end) {
    std::string s;
    for (const std::string& l : lines) s += l + std::string(end);
    return s;
}

struct Case {
    const char* name;
    char line_end_key;  // 1 CR, 2 CR LF, 3 LF
    std::string_view line_end;
    char pace_key;  // 1 delays, 2 echo, 3 prompt
    int char_ms, line_ms;
};

// The far side: takes lines as they come; in the echo and prompt modes it
// answers each line a little later, and notes a line that came before its
// answer to the one before.
struct CheckingPeer {
    std::string_view line_end;
    char pace = '1';
    std::vector<std::string> lines;
    std::string current;
    int64_t answer_at = 0;  // when the answer to the last line reaches the line
    int early_lines = 0;
    bool at_line_start = true;

    void attach(sim::Peer& p) {
        p.on_byte = [this](sim::Peer& peer, uint8_t b, int64_t t) {
            if (at_line_start && t < answer_at) ++early_lines;
            at_line_start = false;
            current.push_back(char(b));
            if (pace == '2') peer.send_at(t + 3 * ms, std::string(1, char(b)));
            if (current.size() >= line_end.size() && current.ends_with(line_end)) {
                lines.push_back(current.substr(0, current.size() - line_end.size()));
                current.clear();
                at_line_start = true;
                if (pace == '2') answer_at = t + 3 * ms;
                if (pace == '3') {
                    peer.send_at(t + 20 * ms, "ok> ");
                    answer_at = t + 20 * ms;
                }
            }
        };
    }
};

class TextUpload : public testing::TestWithParam<Case> {};

TEST_P(TextUpload, SlowArrivesByteExactAndOnTime) {
    const Case& c = GetParam();
    sim::Sim s;
    s.command_tail("/RATE:9600 /INIT:");
    const std::vector<std::string> lines = text_lines();
    s.put_file("UP.TXT", joined(lines, "\n"));
    fixture::boot(s);
    sim::Peer& peer = s.peer(3);
    CheckingPeer checker;
    checker.line_end = c.line_end;
    checker.pace = c.pace_key;
    checker.attach(peer);
    const size_t first = peer.sent.size();

    s.alt('u');
    s.keys("up.txt");
    s.enter();
    s.key(uint8_t(c.line_end_key));
    s.key(uint8_t(c.pace_key));
    s.keys(std::to_string(c.char_ms));
    s.enter();
    if (c.pace_key == '1') {
        s.keys(std::to_string(c.line_ms));
        s.enter();
    }
    if (c.pace_key == '3') {
        s.keys("ok> ");
        s.enter();
    }
    const std::string expected = joined(lines, c.line_end);
    ASSERT_TRUE(s.run_until([&] { return peer.sent.size() - first >= expected.size(); }, 2'000'000))
        << s.screen();
    s.run_for_ms(500);

    EXPECT_EQ(peer.sent_since(first), expected) << "nothing more, nothing less";
    ASSERT_EQ(checker.lines.size(), lines.size());
    for (size_t i = 0; i < lines.size(); ++i) ASSERT_EQ(checker.lines[i], lines[i]) << "line " << i;
    EXPECT_EQ(checker.early_lines, 0) << "a line went before the answer to the one before";
    EXPECT_TRUE(s.row(25).starts_with(fixture::status_lead)) << "the status line is back: " << s.row(25);

    if (c.pace_key == '1') {
        // Every byte after the first takes its own time; each is followed by
        // the character delay, each line's end by the line delay too.
        const int64_t took = peer.sent.back().t_ns - peer.sent[first].t_ns;
        const int64_t bytes = int64_t(expected.size());
        const int64_t want = (bytes - 1) * (char_ns + c.char_ms * ms) + int64_t(lines.size() - 1) * c.line_ms * ms;
        EXPECT_NEAR(double(took), double(want), 0.01 * double(want));
    }
}

INSTANTIATE_TEST_SUITE_P(Paces, TextUpload,
                         testing::Values(Case{"CrLfNoDelays", '2', "\r\n", '1', 0, 0},
                                         Case{"CrDelays", '1', "\r", '1', 2, 30},
                                         Case{"LfLineDelayOnly", '3', "\n", '1', 0, 50},
                                         Case{"CrLfEcho", '2', "\r\n", '2', 0, 0},
                                         Case{"CrPrompt", '1', "\r", '3', 0, 0}),
                         [](const testing::TestParamInfo<Case>& i) { return std::string(i.param.name); });

TEST(TextUploadStop, CtrlXStopsItAndTheScreenGoesOnShowingWhatArrives) {
    sim::Sim s;
    s.command_tail("/RATE:9600 /INIT:");
    s.put_file("UP.TXT", joined(text_lines(), "\n"));
    fixture::boot(s);
    sim::Peer& peer = s.peer(3);
    const size_t first = peer.sent.size();
    s.alt('u');
    s.keys("UP.TXT");
    s.enter();
    s.enter();  // CR
    s.enter();  // delays
    s.enter();  // no character delay
    s.enter();  // no line delay
    ASSERT_TRUE(s.run_until([&] { return peer.sent.size() - first >= 1000; }, 10'000));
    EXPECT_TRUE(s.row(25).starts_with("Text upload UP.TXT: ")) << s.row(25);
    peer.send("HELLO FROM AFAR");
    s.run_for_ms(100);
    EXPECT_NE(s.screen().find("HELLO FROM AFAR"), std::string::npos) << s.screen();
    s.key(0x18);
    s.run_for_ms(200);
    const size_t after_stop = peer.sent.size();
    s.run_for_ms(2000);
    EXPECT_EQ(peer.sent.size(), after_stop) << "nothing goes after Ctrl-X";
    EXPECT_LT(after_stop - first, 10'000u);
    EXPECT_NE(s.screen().find("Text upload stopped after "), std::string::npos) << s.screen();
    EXPECT_TRUE(s.row(25).starts_with(fixture::status_lead)) << s.row(25);
}

TEST(TextUploadStop, AMissingFileIsToldAndNothingGoes) {
    sim::Sim s;
    s.command_tail("/RATE:9600 /INIT:");
    fixture::boot(s);
    sim::Peer& peer = s.peer(3);
    const size_t first = peer.sent.size();
    s.alt('u');
    s.keys("NONE.TXT");
    s.enter();
    for (int i = 0; i < 4; ++i) s.enter();
    s.run_for_ms(500);
    EXPECT_NE(s.screen().find("Could not open file: NONE.TXT"), std::string::npos) << s.screen();
    EXPECT_EQ(peer.sent.size(), first);
    EXPECT_TRUE(s.row(25).starts_with(fixture::status_lead)) << s.row(25);
}

}  // namespace

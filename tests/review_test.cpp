// The review buffer and the hidden status line, in the simulator: lines
// scrolling off the terminal window into the buffer (plain and ANSI, in
// their colours), paging and searching through it, the screen back exactly
// after Esc with what arrived meanwhile shown, and the 80 x 25 screen the
// far side gets while the status line is hidden.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "machine/scan_codes.h"
#include "program_fixture.h"
#include "sim/sim.h"

namespace {

namespace scan = machine::scan;
using fixture::status_line;

const std::string blank_row(80, ' ');

struct Gannet {
    sim::Sim s;
    sim::Peer& peer = s.peer(3);

    explicit Gannet(bool ansi) {
        if (ansi) s.ansi_console();
        fixture::boot(s);
    }
    void settle(int64_t for_ms = 200) { s.run_for_ms(for_ms); }
    // The far side sends, and the terminal shows it all.
    void show(std::string_view bytes) {
        peer.send(bytes);
        ASSERT_TRUE(s.run_until([&] { return peer.pending() == 0; }, 600'000));
        settle();
    }
    // Every cell, character and attribute, and the cursor.
    std::vector<int> cells() const {
        std::vector<int> all;
        for (int r = 1; r <= 25; r++)
            for (int c = 1; c <= 80; c++) all.push_back(s.char_at(c, r) | s.attr_at(c, r) << 8);
        all.push_back(s.cursor_column());
        all.push_back(s.cursor_row());
        return all;
    }
    std::string row_start(int r, size_t n) const { return s.row(r).substr(0, n); }
};

std::string numbered(int from, int to, std::string_view prefix = "line ") {
    std::string text;
    for (int i = from; i <= to; i++) text += std::string(prefix) + std::to_string(i) + "\r\n";
    return text;
}

// Row 25 in the review: which view of how many ("Review 3/18").
std::string position_of(const Gannet& g) {
    const std::string row = g.s.row(25);
    return row.substr(0, row.find("  "));
}

// What goes into the buffer: only lines leaving the top of the terminal
// window, never what a region lower down scrolls, deleted lines or a clear.
TEST(Review, LinesLeavingTheTopOfTheWindowAreKept) {
    struct Case {
        const char* name;
        bool ansi;
        std::string bytes;
        int kept;
    };
    const Case cases[] = {
        {"plain: 30 lines and the cursor below them, 7 gone by", false, numbered(1, 30), 7},
        {"plain: a long line wraps and scrolls too", false, std::string(24 * 80 + 5, 'w'), 1},
        {"ansi: 30 lines", true, numbered(1, 30), 7},
        {"ansi: ESC [ 3 S scrolls three off", true, "\x1b[3S", 3},
        {"ansi: a region from row 1 keeps what leaves it", true, "\x1b[1;10r\x1b[10;1H\n\n\n\n", 4},
        {"ansi: a region lower down keeps nothing", true, "\x1b[5;10r\x1b[10;1H\n\n\n\n\x1b[2S", 0},
        {"ansi: deleted lines, reverse index and a clear keep nothing", true,
         "abc\x1b[H\x1b[3M\x1bM\x1b[2J\x1b[T", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Gannet g(c.ansi);
        g.show(c.bytes);
        g.s.alt('r');
        g.settle();
        const std::string views = std::to_string(c.kept + 1);
        EXPECT_EQ(position_of(g), "Review " + views + "/" + views) << g.s.row(25);
    }
}

TEST(Review, PagingShowsTheOldLinesAndEscBringsTheScreenBack) {
    Gannet g(false);
    g.show(numbered(1, 100));  // lines 1 to 77 gone by, 78 to 100 on rows 1 to 23
    const std::vector<int> before = g.cells();
    g.s.alt('r');
    g.settle();
    EXPECT_EQ(g.row_start(1, 8), "line 78 ") << "the view starts on the screen as it is";
    EXPECT_EQ(g.row_start(23, 9), "line 100 ");
    struct Step {
        const char* name;
        uint8_t scan;
        std::string first_row;  // row 1 afterwards
    };
    const Step steps[] = {
        {"Up", scan::up, "line 77 "},   {"Up again", scan::up, "line 76 "},  {"Down", scan::down, "line 77 "},
        {"PgUp", scan::pgup, "line 53 "}, {"PgDn", scan::pgdn, "line 77 "}, {"PgDn stops at the end", scan::pgdn, "line 78 "},
        {"Home", scan::home, "line 1 "},  {"Up at the top", scan::up, "line 1 "},  {"End", scan::end, "line 78 "},
    };
    for (const Step& st : steps) {
        SCOPED_TRACE(st.name);
        g.s.ext(st.scan);
        g.settle();
        EXPECT_EQ(g.row_start(1, st.first_row.size()), st.first_row);
    }
    g.s.ext(scan::home);
    g.settle();
    EXPECT_EQ(g.row_start(24, 8), "line 24 ");
    EXPECT_EQ(position_of(g), "Review 1/78");
    const size_t sent = g.peer.sent.size();
    g.s.key(27);
    g.settle();
    EXPECT_EQ(g.cells(), before) << g.s.screen();
    EXPECT_EQ(g.peer.sent.size(), sent) << "no key of the review goes out";
    g.s.keys("k");
    g.settle();
    EXPECT_EQ(g.peer.sent_since(sent), "k") << "keys go to the line again";
}

TEST(Review, AnsiArtScrollsBackInItsColoursAndComesBackExactly) {
    Gannet g(true);
    // Rows of art in colours of their own, then enough to push them off.
    std::string art;
    for (int i = 0; i < 8; i++)
        art += "\x1b[0;" + std::to_string(30 + i) + ";" + std::to_string(40 + (7 - i)) + (i % 2 ? ";1" : "") + "m" +
               std::string(80, char(0xDB - i % 3));
    art += "\x1b[0m\r\n" + numbered(1, 40) + "\x1b[5;7H\x1b[44;33mhere";
    g.show(art);
    const std::vector<int> before = g.cells();
    g.s.alt('r');
    g.s.ext(scan::home);
    g.settle();
    constexpr int pc_colour[8] = {0, 4, 2, 6, 1, 5, 3, 7};
    for (int i = 0; i < 8; i++) {
        SCOPED_TRACE("art row " + std::to_string(i + 1));
        const int attribute = pc_colour[7 - i] << 4 | (i % 2 ? 8 : 0) | pc_colour[i];
        for (int c : {1, 40, 80}) {
            EXPECT_EQ(g.s.char_at(c, i + 1), 0xDB - i % 3);
            EXPECT_EQ(g.s.attr_at(c, i + 1), attribute) << "column " << c;
        }
    }
    g.s.key(27);
    g.settle();
    EXPECT_EQ(g.cells(), before) << g.s.screen();
    g.show("!");
    EXPECT_EQ(g.s.text_at(7, 5, 5), "here!") << "the cursor and colours are back too";
    EXPECT_EQ(g.s.attr_at(11, 5), 0x16);
}

TEST(Review, SearchFindsOlderMatchesInTurnAndSaysWhenThereIsNone) {
    Gannet g(true);
    std::string text;
    for (int i = 1; i <= 60; i++)
        text += "row " + std::to_string(i) + (i == 3 || i == 20 || i == 50 ? " an Apple here" : "") + "\r\n";
    g.show(text);  // rows 38 to 60 on the screen
    g.s.alt('r');
    g.s.keys("fapple");
    g.settle();
    EXPECT_EQ(g.s.row(25).substr(0, 12), "Find: apple ");
    g.s.enter();
    g.settle();
    // Row 50 is on the screen: the view stays at the end, the match shown reversed.
    EXPECT_EQ(g.row_start(1, 7), "row 38 ");
    EXPECT_EQ(g.row_start(13, 20), "row 50 an Apple here");
    for (int c = 11; c <= 15; c++) EXPECT_EQ(g.s.attr_at(c, 13), 0x70) << "the match stands out, column " << c;
    EXPECT_EQ(g.s.attr_at(10, 13), 0x07);
    EXPECT_EQ(g.s.attr_at(16, 13), 0x07);
    struct Step {
        const char* name;
        std::string keys;
        std::string first_row;
    };
    const Step steps[] = {
        {"next: an older one at the top", "n", "row 20 an Apple here"},
        {"next again", "N", "row 3 an Apple here"},
        {"then round from the newest", "n", "row 38 "},
        {"a new text, any case", "/ROW 1\r", "row 19 "},
        {"next", "n", "row 18 "},
    };
    for (const Step& st : steps) {
        SCOPED_TRACE(st.name);
        g.s.keys(st.keys);
        g.settle();
        EXPECT_EQ(g.row_start(1, st.first_row.size()), st.first_row);
    }
    g.s.keys("fpear\r");
    g.settle();
    EXPECT_EQ(g.s.row(25).substr(0, 16), "Not found: pear ");
    g.s.keys("f");
    g.s.keys("xy");
    g.s.key(8);
    g.s.key(27);  // Esc gives up the question, not the review
    g.settle();
    EXPECT_EQ(position_of(g).substr(0, 7), "Review ");
    g.s.key(27);
    g.settle();
    EXPECT_EQ(g.row_start(23, 7), "row 60 ");
    EXPECT_EQ(g.s.row(25), status_line("Off-Line", "9600"));
}

// The line goes on meanwhile: what comes is shown into the screen set
// aside, so more than the receive ring holds is kept, and it all shows
// when the review ends. A view away from the end stays on its lines; at the
// end it follows.
TEST(Review, WhatArrivesDuringTheReviewIsShownAfterItNoneLost) {
    Gannet g(false);
    g.show(numbered(1, 30));
    g.s.alt('r');
    g.s.ext(scan::home);
    g.settle();
    const std::string late = numbered(1, 700, "late ");  // about 7000 bytes
    ASSERT_GT(late.size(), 4096u);
    g.peer.send(late);
    ASSERT_TRUE(g.s.run_until([&] { return g.peer.pending() == 0; }, 60'000));
    g.settle();
    EXPECT_EQ(g.row_start(1, 7), "line 1 ") << "the view stayed on its lines";
    g.s.ext(scan::end);
    g.settle();
    EXPECT_EQ(g.row_start(23, 9), "late 700 ");
    EXPECT_EQ(position_of(g), "Review 708/708");
    g.show("tail\r\n");
    EXPECT_EQ(g.row_start(23, 5), "tail ") << "at the end the view follows";
    EXPECT_EQ(position_of(g), "Review 709/709");
    g.s.key(27);
    g.settle();
    for (int r = 1; r <= 22; r++) EXPECT_EQ(g.s.row(r).substr(0, 9), "late " + std::to_string(678 + r) + " ");
    EXPECT_EQ(g.row_start(23, 5), "tail ");
    EXPECT_EQ(g.s.row(24), blank_row);
    EXPECT_EQ(g.s.cursor_row(), 24);
    EXPECT_EQ(g.s.row(25), status_line("Off-Line", "9600"));
    // Every line, from the first on, is in the buffer.
    g.s.alt('r');
    g.settle();
    EXPECT_EQ(position_of(g), "Review 709/709");
    g.s.keys("flate 1\r");  // the newest match going back
    g.settle();
    EXPECT_EQ(g.row_start(1, 9), "late 199 ");
}

// Alt-S: the far side gets all 25 rows, its position reports, regions and
// clamps counting them; nothing redraws the status line meanwhile, panels
// leave it hidden, and Alt-S brings it back.
TEST(HiddenStatusLine, TheFarSideHas25Rows) {
    Gannet g(true);
    g.s.alt('s');
    g.settle();
    EXPECT_EQ(g.s.row(25), blank_row);
    const size_t before = g.peer.sent.size();
    g.show("\x1b[25;1HX\x1b[6n\x1b[99;99H\x1b[6n\x1b[20;25r\x1b[20;1HA\x1b[25;1H\nB");
    EXPECT_EQ(sim::Peer::hex(g.peer.sent_since(before)), sim::Peer::hex("\x1b[25;2R\x1b[25;80R"));
    EXPECT_EQ(g.row_start(19, 1), " ") << "row 19 stays out of the region";
    EXPECT_EQ(g.row_start(24, 1), "X") << "the region 20 to 25 scrolled";
    EXPECT_EQ(g.row_start(25, 2), "B ");
    g.peer.set_dcd(true);
    g.settle();
    EXPECT_EQ(g.row_start(25, 2), "B ") << "a carrier change draws no status line";
    g.s.ext(sim::Sim::scan_home);
    g.settle();
    g.s.key(' ');
    g.settle();
    EXPECT_EQ(g.row_start(25, 2), "B ") << "a panel closing leaves it hidden";
    g.s.ext(sim::Sim::scan_pgdn);
    g.settle();
    g.s.keys("X.BIN\r");
    g.settle(1000);
    g.s.key(0x18);  // the reception given up: its end redraws no status line
    g.settle(6000);
    EXPECT_EQ(g.row_start(25, 2), "B ") << "a transfer's end leaves it hidden";
    EXPECT_EQ(g.s.cursor_row(), 25);
    const size_t later = g.peer.sent.size();
    g.show("\x1b[r\x1b[25;3HC\n\x1b[6n");
    EXPECT_EQ(g.row_start(24, 3), "B C") << "the whole 25 rows scroll";
    EXPECT_EQ(sim::Peer::hex(g.peer.sent_since(later)), sim::Peer::hex("\x1b[25;4R"));
    g.show("bottom");
    g.s.alt('s');
    g.settle();
    EXPECT_EQ(g.s.row(25), status_line("On-Line ", "9600"));
    EXPECT_EQ(g.row_start(24, 10), "   bottom ") << "the bottom row moved up with the cursor";
    EXPECT_EQ(g.row_start(23, 3), "B C");
    g.show("\x1b[6n");
    EXPECT_EQ(sim::Peer::hex(g.peer.sent_since(later)), sim::Peer::hex("\x1b[25;4R\x1b[24;10R"));
}

TEST(HiddenStatusLine, PlainTextScrollsAll25RowsAndTheReviewSeesThem) {
    Gannet g(false);
    g.s.alt('s');
    g.show(numbered(1, 30));  // lines 7 to 30 on rows 1 to 24, row 25 blank
    EXPECT_EQ(g.row_start(1, 7), "line 7 ");
    EXPECT_EQ(g.row_start(24, 8), "line 30 ");
    g.s.alt('c');
    g.settle();
    for (int r = 1; r <= 25; r++) EXPECT_EQ(g.s.row(r), blank_row) << "Alt-C clears row " << r;
    g.s.alt('r');
    g.s.ext(scan::pgup);
    g.settle();
    EXPECT_EQ(g.row_start(1, 7), "line 1 ") << "6 lines went by, then 25 blank rows";
    EXPECT_EQ(g.row_start(6, 7), "line 6 ");
    EXPECT_EQ(g.s.row(7), blank_row);
    g.s.key(27);
    g.s.alt('s');
    g.settle();
    EXPECT_EQ(g.s.row(25), status_line("Off-Line", "9600"));
    EXPECT_EQ(g.s.cursor_row(), 1);
}

}  // namespace

// The console as the screen shows it: windows, the cursor, control codes,
// scrolling, numbers, line input and the keyboard.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "machine/machine.h"
#include "platform/console.h"
#include "platform/files.h"
#include "sim/sim.h"

namespace {

// Runs a piece of console code as the program, from the console's start.
void run(sim::Sim& s, std::function<void()> body) {
    s.start([body] {
        console_setup();
        body();
    });
    ASSERT_TRUE(s.run_until_exit());
    ASSERT_EQ(s.exit_code(), 0);
}

// Every cell of the screen holds c, as if something had been shown there.
void fill_screen(char c) {
    for (int i = 0; i < 80 * 25; ++i)
        machine::video_memory()[i] = static_cast<uint16_t>(static_cast<uint8_t>(c) | 0x0700);
}

// Which cells of the screen are blank, as 25 strings of '.' (blank) and '#'.
std::string blank_map(const sim::Sim& s, int from_row, int to_row) {
    std::string map;
    for (int r = from_row; r <= to_row; ++r) {
        for (int c = 1; c <= 80; ++c) map.push_back(s.char_at(c, r) == ' ' ? '.' : '#');
        map.push_back('\n');
    }
    return map;
}

std::string expected_map(int left, int top, int right, int bottom, int from_row, int to_row) {
    std::string map;
    for (int r = from_row; r <= to_row; ++r) {
        for (int c = 1; c <= 80; ++c)
            map.push_back(c >= left && c <= right && r >= top && r <= bottom ? '.' : '#');
        map.push_back('\n');
    }
    return map;
}

}  // namespace

TEST(Console, AWindowNotOnTheScreenIsIgnored) {
    struct Case {
        const char* name;
        int left, top, right, bottom;
    } cases[] = {
        {"left 0", 0, 1, 80, 24},   {"top 0", 1, 0, 80, 24},
        {"right 81", 1, 1, 81, 24}, {"bottom 26", 1, 1, 80, 26},
        {"left > right", 30, 5, 29, 8}, {"top > bottom", 10, 9, 20, 8},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sim::Sim s;
        run(s, [&] {
            fill_screen('x');
            set_text_window(10, 5, 20, 8);
            set_text_window(c.left, c.top, c.right, c.bottom);
            clear_window();
        });
        EXPECT_EQ(blank_map(s, 1, 25), expected_map(10, 5, 20, 8, 1, 25));
        EXPECT_EQ(s.cursor_column(), 10);
        EXPECT_EQ(s.cursor_row(), 5);
    }
}

TEST(Console, MoveCursorOutsideTheWindowLeavesTheCursor) {
    struct Case {
        const char* name;
        int column, row;
        int screen_column, screen_row;  // where the cursor is afterwards
    } cases[] = {
        {"inside", 4, 2, 13, 6},        {"bottom right corner", 11, 4, 20, 8},
        {"column 0", 0, 2, 12, 6},      {"row 0", 4, 0, 12, 6},
        {"past the right edge", 12, 1, 12, 6}, {"below the bottom", 1, 5, 12, 6},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sim::Sim s;
        int column = 0, row = 0;
        run(s, [&] {
            set_text_window(10, 5, 20, 8);
            move_cursor(3, 2);
            move_cursor(c.column, c.row);
            column = cursor_column();
            row = cursor_row();
        });
        EXPECT_EQ(s.cursor_column(), c.screen_column);
        EXPECT_EQ(s.cursor_row(), c.screen_row);
        EXPECT_EQ(column, c.screen_column - 9);
        EXPECT_EQ(row, c.screen_row - 4);
    }
}

TEST(Console, WritingWrapsAtTheWindowEdgeAndScrollsOnlyTheWindow) {
    sim::Sim s;
    run(s, [] {
        fill_screen('x');
        set_text_window(11, 3, 20, 5);  // 10 columns, 3 rows
        clear_window();
        // four rows' worth: the first row scrolls out of the window
        write_text("0123456789abcdefghijABCDEFGHIJklm");
    });
    EXPECT_EQ(s.text_at(10, 2, 12), "xxxxxxxxxxxx");
    EXPECT_EQ(s.text_at(10, 3, 12), "xabcdefghijx");
    EXPECT_EQ(s.text_at(10, 4, 12), "xABCDEFGHIJx");
    EXPECT_EQ(s.text_at(10, 5, 12), "xklm       x");
    EXPECT_EQ(s.text_at(10, 6, 12), "xxxxxxxxxxxx");
    EXPECT_EQ(s.cursor_column(), 14);
    EXPECT_EQ(s.cursor_row(), 5);
}

TEST(Console, LineFeedOnTheLastTerminalRowKeepsTheStatusLine) {
    sim::Sim s;
    run(s, [] {
        set_text_window(1, 25, 80, 25);
        write_text("status");
        set_text_window(1, 1, 80, 24);
        write_text("top");
        move_cursor(80, 24);
        write_char('Z');  // the last cell: wraps and scrolls
        write_char('y');
    });
    EXPECT_EQ(s.text_at(1, 1, 3), "   ");
    EXPECT_EQ(s.text_at(80, 23, 1), "Z");
    EXPECT_EQ(s.text_at(1, 24, 2), "y ");
    EXPECT_EQ(s.text_at(1, 25, 6), "status");
    EXPECT_EQ(s.cursor_column(), 2);
    EXPECT_EQ(s.cursor_row(), 24);
}

TEST(Console, ControlCodes) {
    struct Case {
        const char* name;
        std::string text;
        std::string row1, row2;  // first 6 columns
        int column, row;
        size_t tones;
    } cases[] = {
        {"CR to column 1", "abc\rX", "Xbc   ", "      ", 2, 1, 0},
        {"LF keeps the column", "ab\ncd", "ab    ", "  cd  ", 5, 2, 0},
        {"CR LF starts a line", "ab\r\ncd", "ab    ", "cd    ", 3, 2, 0},
        {"BS erases nothing", "abc\b\bZ", "aZc   ", "      ", 3, 1, 0},
        {"BS stops at column 1", "\b\bQ", "Q     ", "      ", 2, 1, 0},
        {"BS does not go back a row", "a\r\n\bb", "a     ", "b     ", 2, 2, 0},
        {"BEL sounds, shows nothing", "a\ab", "ab    ", "      ", 3, 1, 1},
        {"other codes are glyphs", std::string("\0\x1b\x0c\x7f\xff", 5),
         std::string("\0\x1b\x0c\x7f\xff ", 6), "      ", 6, 1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sim::Sim s;
        run(s, [&] {
            write_text(c.text);
            wait_ms(1);  // the simulator notices the speaker as time moves
        });
        EXPECT_EQ(s.text_at(1, 1, 6), c.row1);
        EXPECT_EQ(s.text_at(1, 2, 6), c.row2);
        EXPECT_EQ(s.cursor_column(), c.column);
        EXPECT_EQ(s.cursor_row(), c.row);
        EXPECT_EQ(s.tones().size(), c.tones);
    }
}

// The bell does not hold the program: the write returns at once, and the
// tone ends on time inside whatever waits or looks at the keys next. A
// second bell while it sounds adds nothing.
TEST(Console, BellIsAShortToneThatHoldsNothingUp) {
    struct Case {
        const char* name;
        std::function<void()> after;  // what the program does next
    } cases[] = {
        {"a long wait", [] { wait_ms(300); }},
        {"short waits", [] { for (int i = 0; i < 300; i++) wait_ms(1); }},
        {"a wait for news", [] { for (int left = 300; left > 0;) left -= wait_ms_for_news(left); }},
        {"key looks", [] { for (int i = 0; i < 3000 && !key_waiting(); i++) {} }},
        {"a key read", [] { (void)read_key(); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sim::Sim s;
        int64_t written_in = -1;
        s.start([&] {
            console_setup();
            const int64_t before = machine::now_ns();
            write_char(7);
            written_in = machine::now_ns() - before;
            wait_ms(50);
            write_char(7);  // while the first one sounds
            c.after();
        });
        s.run_for_ms(250);
        s.key('k');
        ASSERT_TRUE(s.run_until_exit());
        EXPECT_LT(written_in, sim::ms) << "the write did not wait for the tone";
        ASSERT_EQ(s.tones().size(), 1u);
        const sim::Sim::Tone& t = s.tones()[0];
        EXPECT_EQ(t.hz, 800);
        EXPECT_GE(t.off_ns - t.on_ns, 100 * sim::ms);
        EXPECT_LT(t.off_ns - t.on_ns, 101 * sim::ms);
    }
}

TEST(Console, WritesUseTheNormalAttributeAndClearBlanksWithIt) {
    sim::Sim s;
    run(s, [] {
        write_text("ab");
        set_text_window(40, 10, 41, 10);
        clear_window();
    });
    EXPECT_EQ(s.attr_at(1, 1), machine::normal_attribute);
    EXPECT_EQ(s.attr_at(2, 1), machine::normal_attribute);
    EXPECT_EQ(s.attr_at(40, 10), machine::normal_attribute);
    EXPECT_EQ(s.char_at(40, 10), ' ');
}

TEST(Console, NumbersAreRightAligned) {
    struct Case {
        long value;
        int width;
        const char* text;
    } cases[] = {
        {42, 6, "    42"}, {42, 0, "42"}, {-7, 3, " -7"}, {0, 1, "0"},
        {12345, 3, "12345"}, {1200, 4, "1200"}, {300, 4, " 300"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        sim::Sim s;
        std::string text;
        run(s, [&] {
            text = std::string(number_text(c.value, c.width).view());
            write_number(c.value, c.width);
            write_char('|');
        });
        EXPECT_EQ(text, c.text);
        EXPECT_EQ(s.text_at(1, 1, int(text.size()) + 1), std::string(c.text) + "|");
    }
}

TEST(Console, TextIsRightAlignedInItsWidth) {
    sim::Sim s;
    run(s, [] {
        write_text("ab", 5);
        write_text("|");
        write_text("abcdef", 3);
    });
    EXPECT_EQ(s.text_at(1, 1, 12), "   ab|abcdef");
}

TEST(Console, FixedPointTextRoundsToTheNearestHundredth) {
    struct Case {
        double value;
        const char* text;
    } cases[] = {
        {100 * 22.3333333 / 2400, "  0.93"},  // 0.9305...
        {0.0, "  0.00"},
        {0.125, "  0.13"},
        {0.994, "  0.99"},
        {0.996, "  1.00"},
        {-1.5, " -1.50"},
        {1234.567, "1234.57"},  // wider than 6: in full
        {22.3333333 * 1000 / 300, " 74.44"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(std::string(fixed_text(c.value, 6, 2).view()), c.text);
    }
}

TEST(Console, UpcaseChangesOnlyLetters) {
    EXPECT_EQ(upcase_char('a'), 'A');
    EXPECT_EQ(upcase_char('z'), 'Z');
    EXPECT_EQ(upcase_char('Y'), 'Y');
    EXPECT_EQ(upcase_char('{'), '{');
    EXPECT_EQ(upcase_char('`'), '`');
    EXPECT_EQ(upcase_char('\x84'), '\x84');  // ä stays
}

TEST(Console, ReadLineEchoesEditsAndEndsWithEnter) {
    struct Case {
        const char* name;
        std::string keys;
        int max;
        std::string result;
        std::string shown;  // row 1 after the prompt "P:"
    } cases[] = {
        {"plain", "abc\r", 80, "abc", "P:abc   "},
        {"backspace removes and erases", "abc\bd\r", 80, "abd", "P:abd   "},
        {"backspace on an empty line keeps the prompt", "\b\bx\r", 80, "x", "P:x     "},
        {"cut at max, echo in full", "abcdef\r", 3, "abc", "P:abcdef"},
        {"control and extended keys are not taken", std::string("a\x1b\0\x49" "b\r", 6), 80, "ab",
         "P:ab    "},
        {"Enter alone", "\r", 60, "", "P:      "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sim::Sim s;
        for (size_t i = 0; i < c.keys.size(); ++i) {
            if (c.keys[i] == '\0') {
                s.ext(static_cast<uint8_t>(c.keys[++i]));
            } else {
                s.key(static_cast<uint8_t>(c.keys[i]));
            }
        }
        std::string result;
        run(s, [&] {
            write_text("P:");
            result = std::string(read_line(c.max).view());
        });
        EXPECT_EQ(result, c.result);
        EXPECT_EQ(s.text_at(1, 1, 8), c.shown);
        // Enter is echoed as CR LF
        EXPECT_EQ(s.cursor_column(), 1);
        EXPECT_EQ(s.cursor_row(), 2);
    }
}

TEST(Console, ReadLineBackspaceFollowsAWrappedLineBack) {
    sim::Sim s;
    s.keys("0123456789");
    s.key(8);
    s.key(8);
    s.keys("X\r");
    std::string result;
    run(s, [&] {
        set_text_window(21, 1, 30, 5);
        result = std::string(read_line(80).view());
    });
    EXPECT_EQ(result, "01234567X");
    EXPECT_EQ(s.text_at(21, 1, 10), "01234567X ");
    EXPECT_EQ(s.text_at(21, 2, 10), "          ");
}

TEST(Console, ReadLineInAFieldScrollsInsideIt) {
    // A field of 6 cells at column 3 with a mark right after it.
    struct Case {
        const char* name;
        std::string keys;
        std::string shown;  // columns 1 to 9 of row 1 before Enter
        int cursor;         // its column then
        std::string result;
    } cases[] = {
        {"short: as without a field", "abc", "P:abc   |", 6, "abc"},
        {"one short of the field", "abcde", "P:abcde |", 8, "abcde"},
        {"full: scrolled, cursor inside", "abcdef", "P:bcdef |", 8, "abcdef"},
        {"long: its end in view", "abcdefghijkl", "P:hijkl |", 8, "abcdefghijkl"},
        {"backspace scrolls back", "abcdefgh\b\b\b", "P:abcde |", 8, "abcde"},
        {"backspace to empty", "abcdefg\b\b\b\b\b\b\b", "P:      |", 3, ""},
        {"cut at max", std::string(90, 'x'), "P:xxxxx |", 8, std::string(80, 'x')},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sim::Sim s;
        std::string result;
        s.start([&] {
            console_setup();
            write_text("P:      |");
            move_cursor(3, 1);
            result = std::string(read_line(80, 6).view());
        });
        s.keys(c.keys);
        s.run_for_ms(2000);
        EXPECT_EQ(s.text_at(1, 1, 9), c.shown);
        EXPECT_EQ(s.cursor_column(), c.cursor);
        EXPECT_EQ(s.cursor_row(), 1);
        s.enter();
        ASSERT_TRUE(s.run_until_exit());
        EXPECT_EQ(result, c.result);
        EXPECT_EQ(s.text_at(9, 1, 1), "|") << "nothing written past the field";
    }
}

TEST(Console, ExtendedKeyGivesZeroThenItsScanCode) {
    sim::Sim s;
    s.ext(sim::Sim::scan_pgup);
    s.key('a');
    s.key(0);  // Ctrl-Break: the BIOS stores 0000h
    std::vector<int> seen;
    run(s, [&] {
        wait_ms(5);  // let the keys reach the BIOS buffer
        seen.push_back(key_waiting());
        seen.push_back(read_key());
        seen.push_back(key_waiting());
        seen.push_back(read_key());
        seen.push_back(read_key());
        seen.push_back(read_key());
        seen.push_back(key_waiting());
    });
    EXPECT_EQ(seen, (std::vector<int>{1, 0, 1, sim::Sim::scan_pgup, 'a', 3, 0}));
}

namespace {

constexpr uint16_t com1 = 0x3F8;
int received = 0;

void count_byte() {
    machine::in_port(com1);
    ++received;
    machine::out_port(0x20, 0x20);
}

}  // namespace

TEST(Console, WaitMsLetsTimePassAndServesInterrupts) {
    sim::Sim s;
    s.peer(1).send("AB");
    int64_t before = 0, after = 0;
    int during = 0;
    run(s, [&] {
        received = 0;
        machine::dos_set_vector(0x0C, count_byte);
        machine::out_port(com1 + 3, 0x83);  // 9600 bit/s
        machine::out_port(com1 + 0, 12);
        machine::out_port(com1 + 1, 0);
        machine::out_port(com1 + 3, 0x03);
        machine::out_port(0x21, machine::in_port(0x21) & ~0x10);
        machine::out_port(com1 + 1, 0x01);
        machine::out_port(com1 + 4, 0x0B);
        before = machine::now_ns();
        wait_ms(250);
        after = machine::now_ns();
        during = received;
    });
    EXPECT_GE(after - before, 250 * sim::ms);
    EXPECT_LT(after - before, 251 * sim::ms);
    EXPECT_EQ(during, 2);
}

TEST(Console, ToneOnAndOffDriveTheSpeaker) {
    sim::Sim s;
    run(s, [] {
        tone_on(440);
        wait_ms(100);
        tone_off();
        wait_ms(1);
    });
    ASSERT_EQ(s.tones().size(), 1u);
    EXPECT_EQ(s.tones()[0].hz, 440);
    EXPECT_EQ(s.tones()[0].off_ns - s.tones()[0].on_ns, 100 * sim::ms);
}

// Text is written in the attribute found under the cursor at start, which
// is also the one restore_text_attribute puts back.
TEST(Console, WritesInTheAttributeInUseAtStart) {
    sim::Sim s;
    s.start([] {
        machine::video_memory()[0] = 0x1E20;  // yellow on blue under the cursor
        console_setup();
        write_text("A");
        restore_text_attribute();
        write_text("B");
    });
    ASSERT_TRUE(s.run_until_exit());
    EXPECT_EQ(s.char_at(1, 1), 'A');
    EXPECT_EQ(s.attr_at(1, 1), 0x1E);
    EXPECT_EQ(s.attr_at(2, 1), 0x1E);
}

// The send status panel: its frame, every label at its cell, the fields
// and the close.
#include <gtest/gtest.h>

#include "sender_fixture.h"
#include "transfer/send_status.h"

using namespace sendtest;

namespace {

// One label as it must appear, with 1-based panel coordinates; panel_text adds 35 to the column
// and 2 to the row to reach the screen cell.
struct Cell {
    int column, row;  // in the panel
    const char* text;
};

// Each start column puts the label's hyphen in column 15, so what follows starts in column 17:
// "Mode -" is 6 long and runs from 10 to 15.
const Cell labels[] = {
    {10, 2, "File - REPORT.TXT"}, {10, 3, "Mode -"},        {4, 4, "Total time -"},
    {2, 5, "Total Blocks -"},     {10, 6, "Sent -"},        {9, 7, "ACK'd -"},
    {6, 8, "Last NAK -"},         {9, 9, "X-Off - No"},     {8, 10, "Window - 0"},
    {8, 11, "Errors -"},          {4, 12, "Last Error -"},
};

TEST(SendStatusPanel, DrawsFrameAndEveryLabelAtItsCell) {
    sim::Sim s;
    s.start([] {
        open_test_port();
        show_send_status(1, "REPORT.TXT");
        wait_ms(1);
    });
    s.run_until_exit(1000);
    for (const Cell& c : labels) {
        EXPECT_EQ(panel_text(s, c.column, c.row, int(strlen(c.text))), c.text) << "label " << c.text;
        // The cells between frame and label must be blank. substr(1) drops the frame's own cell in
        // column 1, so a label in column 2 leaves nothing to compare.
        EXPECT_EQ(panel_text(s, 1, c.row, c.column - 1).substr(1), std::string(c.column - 2, ' '))
            << "before " << c.text;
    }
    // Frame: screen columns 36 to 77 on rows 3 to 18, column 78 left blank.
    EXPECT_EQ(s.char_at(36, 3), 0xC9);
    EXPECT_EQ(s.char_at(77, 3), 0xBB);
    EXPECT_EQ(s.char_at(36, 18), 0xC8);
    EXPECT_EQ(s.char_at(77, 18), 0xBC);
    EXPECT_EQ(s.char_at(77, 10), 0xBA);
    EXPECT_EQ(s.char_at(78, 10), ' ');
    EXPECT_EQ(trimmed(panel_text(s, 2, 13, 40)), "");
}

TEST(SendStatusPanel, FieldsAreWrittenAtColumn17AndClearedToTheFrame) {
    sim::Sim s;
    s.start([] {
        open_test_port();
        show_send_status(1, "A");
        for (int16_t line = 2; line <= 11; ++line) show_send_status(line, "Received - waiting.");
        show_send_status(8, "No");
        show_send_status(12, "Press ^X to abort transfer.");
        show_send_status(0, "zero");
        show_send_status(13, "thirteen");
        wait_ms(1);
    });
    s.run_until_exit(1000);
    for (int line = 2; line <= 11; ++line) {
        std::string expected = line == 8 ? "No" : "Received - waiting.";
        EXPECT_EQ(field(s, line), expected) << "line " << line;
        // Line n sits on panel row n + 1, which is screen row n + 3.
        EXPECT_EQ(s.char_at(77, line + 3), 0xBA) << "frame at line " << line;
    }
    EXPECT_EQ(trimmed(panel_text(s, 2, 13, 40)), " Press ^X to abort transfer.");
    EXPECT_EQ(s.screen().find("zero"), std::string::npos);
    EXPECT_EQ(s.screen().find("thirteen"), std::string::npos);
}

TEST(SendStatusPanel, LongNameKeepsItsEndInsideTheFrame) {
    sim::Sim s;
    s.start([] {
        open_test_port();
        // 36 characters for a 25-cell field: "..." and the last 22 remain.
        show_send_status(1, "C:\\SOME\\VERY\\LONG\\PATH\\TO\\A\\FILE.BIN");
        wait_ms(1);
    });
    s.run_until_exit(1000);
    EXPECT_EQ(panel_text(s, 10, 2, 32), "File - ...ONG\\PATH\\TO\\A\\FILE.BIN");
    EXPECT_EQ(s.char_at(77, 4), 0xBA);
    EXPECT_EQ(panel_text(s, 10, 3, 6), "Mode -");
}

TEST(SendStatusPanel, CloseBlanksTheRectangleAndMakesTheTerminalWindowCurrent) {
    sim::Sim s;
    s.start([] {
        open_test_port();
        set_text_window(1, 1, 80, 24);
        move_cursor(1, 1);
        // 1919 characters, one short of the full window, so the last cell is never written.
        for (int i = 0; i < 24 * 80 - 1; ++i) write_char('x');
        show_send_status(1, "FILE");
        show_send_status(99, " ");
        move_cursor(79, 24);  // only reachable in the terminal window
        write_char('#');
        wait_ms(1);
    });
    s.run_until_exit(1000);
    // 43 columns from 36 take in the blank column 78; the x in column 35 must survive.
    for (int row = 3; row <= 18; ++row) {
        EXPECT_EQ(s.text_at(36, row, 43), std::string(43, ' ')) << "row " << row;
        EXPECT_EQ(s.text_at(35, row, 1), "x");
    }
    EXPECT_EQ(s.text_at(79, 24, 1), "#");
}

}  // namespace

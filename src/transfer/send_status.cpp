// The send status panel: a framed window at the right of the terminal area
// whose rows are addressed by status line numbers.
#include "transfer/send_status.h"

#include "platform/console.h"
#include "terminal/panels.h"

namespace {

constexpr int panel_left = 36, panel_top = 3, panel_right = 78, panel_bottom = 18;
// draw_frame puts the right edge one column inside the window.
constexpr int frame_right_column = panel_right - panel_left;
constexpr int field_column = 17;

// Blanks a field up to the frame so a shorter text leaves nothing of a
// longer one behind ("No" after "Received - waiting.").
void clear_field(int column, int row) {
    move_cursor(column, row);
    for (int c = column; c < frame_right_column; ++c) write_char(' ');
    move_cursor(column, row);
}

// A text longer than its field starts further left, over the end of its
// label, so that it is read whole and the frame stays intact.
void write_field(int column, int row, std::string_view text) {
    constexpr int first_inside = 2;
    const int room = frame_right_column - first_inside;
    if (static_cast<int>(text.size()) > room) text = text.substr(0, room);
    const int start = frame_right_column - static_cast<int>(text.size());
    clear_field(start < column ? start : column, row);
    write_text(text);
}

void label(int column, int row, std::string_view text) {
    move_cursor(column, row);
    write_text(text);
}

}  // namespace

void show_send_status(int16_t line, std::string_view text) {
    if (text.size() > 80) text = text.substr(0, 80);
    if (line == 1) {
        draw_frame(panel_left, panel_top, panel_right, panel_bottom, false);
        label(10, 2, "File - ");
        label(10, 3, "Mode -");
        label(4, 4, "Total time -");
        label(2, 5, "Total Blocks -");
        label(10, 6, "Sent -");
        label(9, 7, "ACK'd -");
        label(6, 8, "Last NAK -");
        label(9, 9, "X-Off - No");
        label(8, 10, "Window - 0");
        label(4, 12, "Last Error -");
        label(8, 11, "Errors -");
        // A long path would wrap over the frame and the rows below it.
        constexpr size_t room = frame_right_column - field_column;
        move_cursor(field_column, 2);
        write_text(text.substr(0, room));
    } else if (line >= 2 && line <= 11) {
        write_field(field_column, line + 1, text);
    } else if (line == 12) {
        write_field(3, 13, text);
    } else if (line == 99) {
        clear_window();
        set_text_window(1, 1, 80, 24);
    }
}

// Framed panels, the status line and two small helpers.
#include "terminal/panels.h"

#include "platform/console.h"
#include "platform/files.h"
#include "serial/serial_port.h"
#include "settings/settings.h"

SavedCursor saved_cursor;

namespace {

constexpr uint8_t frame_top_left = 0xC9;
constexpr uint8_t frame_horizontal = 0xCD;
constexpr uint8_t frame_top_right = 0xBB;
constexpr uint8_t frame_vertical = 0xBA;
constexpr uint8_t frame_bottom_left = 0xC8;
constexpr uint8_t frame_bottom_right = 0xBC;

void write_edge(uint8_t left_corner, int run, uint8_t right_corner) {
    write_char(left_corner);
    for (int i = 0; i < run; ++i) write_char(frame_horizontal);
    write_char(right_corner);
}

}  // namespace

void panels_power_on() { saved_cursor = SavedCursor{}; }

void draw_frame(int left, int top, int right, int bottom, bool save) {
    if (save) {
        saved_cursor.column = uint8_t(cursor_column());
        saved_cursor.row = uint8_t(cursor_row());
    }
    set_text_window(left, top, right, bottom);
    clear_window();
    // The frame stops one column short of the window's right edge, so
    // writing its last character never wraps or scrolls the window.
    const int w = right - left;
    const int h = bottom - top + 1;
    move_cursor(1, 1);
    write_edge(frame_top_left, w - 2, frame_top_right);
    for (int r = 2; r <= h - 1; ++r) {
        move_cursor(1, r);
        write_char(frame_vertical);
        move_cursor(w, r);
        write_char(frame_vertical);
    }
    move_cursor(1, h);
    write_edge(frame_bottom_left, w - 2, frame_bottom_right);
}

void show_status_line() {
    const int column = cursor_column();
    const int row = cursor_row();
    set_text_window(1, 25, 80, 25);
    // Cleared first, so a shorter rate leaves nothing of a longer one.
    clear_window();
    move_cursor(1, 1);
    write_text("Gannet:3.10   Mode:");
    // Before a port is selected there is no register to ask: off-line.
    const bool on_line = port_config.port_base != 0 && carrier_present();
    write_text(on_line ? "On-Line " : "Off-Line");
    write_text("  Bps:");
    write_number(ActiveSettings.baud_rate);
    write_text("  <Home> for help");
    set_text_window(1, 1, 80, 24);
    move_cursor(column, row);
}

bool file_exists(std::string_view name) {
    if (name.size() > 80) name = name.substr(0, 80);
    FileHandle f;
    file_assign(f, name);
    file_open_existing(f, 128);
    if (last_io_error() != 0) return false;
    file_close(f);
    io_check();
    return true;
}

void upcase_string(Str<80>& text) {
    for (int i = 0; i < text.length; ++i) {
        if (text.chars[i] >= 'a' && text.chars[i] <= 'z') text.chars[i] = char(text.chars[i] - 32);
    }
}

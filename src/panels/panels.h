// Framed panels over the terminal window: the frame, the terminal cursor
// kept while a panel is open, and status panels laid out as tables of
// labels and fields over one field writer.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "platform/text.h"

struct SavedCursor {
    uint8_t column = 1;
    uint8_t row = 1;
};
extern SavedCursor saved_cursor;

// Screen corners of a panel, inclusive. Its frame stands one column inside
// the right edge: the window's last column stays blank.
struct PanelRect {
    int left, top, right, bottom;
};

// The file name prompt both transfers open.
constexpr PanelRect name_prompt_panel{10, 10, 60, 12};

void draw_frame(int left, int top, int right, int bottom, bool save);
void draw_frame(const PanelRect& panel, bool save);
// Clears the panel's window and makes the terminal window current again.
void close_panel_window();

// The panel column of the frame's right edge; the inside ends one before.
constexpr int frame_edge(const PanelRect& panel) { return panel.right - panel.left; }
constexpr int first_inside = 2;

// The cells from the cursor to the inside end of the panel's frame: the
// room of an answer typed at a prompt in the panel.
int room_to_frame(const PanelRect& panel);

// A text too long for `width` keeps its end behind "...": a long path still
// shows the file's own name ("...NAME.BIN").
Str<80> fitted_text(std::string_view text, int width);

// Writes a text into a field of the current panel that runs from `column`
// to the inside of the frame, blanking what an earlier, longer text left.
// The one rule for a text longer than its field: it starts further left,
// as far as `leftmost` (over the end of its label), so it is read whole;
// longer still, it keeps its end behind "...". The frame stays intact.
void write_field(const PanelRect& panel, int column, int row, int leftmost, std::string_view text);

// Status panels are addressed by line numbers: the first draws the panel
// (and writes its text into that line's field), 99 closes it.
constexpr int16_t status_draw = 1;
constexpr int16_t status_close = 99;

struct PanelLabel {
    int column, row;
    std::string_view text;
};
struct PanelField {
    int16_t line;
    int column, row;
    int leftmost;  // how far left a long text may start
};
struct StatusPanel {
    PanelRect rect;
    std::span<const PanelLabel> labels;  // drawn in this order
    std::span<const PanelField> fields;
};

// One status line of a panel: draw, close, write a field or, for a line
// the panel does not have, nothing.
void show_panel_line(const StatusPanel& panel, int16_t line, std::string_view text);

void panels_power_on();  // saved_cursor back to its starting value

// Framed panels and the field writer every status panel shares.
#include "panels/panels.h"

#include "platform/console.h"

SavedCursor saved_cursor;

namespace {

constexpr uint8_t frame_top_left = 0xC9;
constexpr uint8_t frame_horizontal = 0xCD;
constexpr uint8_t frame_top_right = 0xBB;
constexpr uint8_t frame_vertical = 0xBA;
constexpr uint8_t frame_bottom_left = 0xC8;
constexpr uint8_t frame_bottom_right = 0xBC;

constexpr std::string_view ellipsis = "...";

void write_edge(uint8_t left_corner, int run, uint8_t right_corner) {
    write_char(left_corner);
    for (int i = 0; i < run; ++i) write_char(frame_horizontal);
    write_char(right_corner);
}

const PanelField* find_field(const StatusPanel& panel, int16_t line) {
    for (const PanelField& f : panel.fields) {
        if (f.line == line) return &f;
    }
    return nullptr;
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

void draw_frame(const PanelRect& panel, bool save) {
    draw_frame(panel.left, panel.top, panel.right, panel.bottom, save);
}

void close_panel_window() {
    clear_window();
    set_text_window(1, 1, screen_columns, terminal_window_rows());
}

int room_to_frame(const PanelRect& panel) { return frame_edge(panel) - cursor_column(); }

Str<80> fitted_text(std::string_view text, int width) {
    Str<80> out;
    if (width < 0) width = 0;
    if (static_cast<int>(text.size()) <= width) {
        str_assign(out, text);
    } else if (width <= static_cast<int>(ellipsis.size())) {
        str_assign(out, text.substr(text.size() - width));
    } else {
        str_assign(out, ellipsis);
        str_append(out, text.substr(text.size() - (width - ellipsis.size())));
    }
    return out;
}

void write_field(const PanelRect& panel, int column, int row, int leftmost, std::string_view text) {
    const int end = frame_edge(panel);  // first column not to write
    if (leftmost > column) leftmost = column;
    const Str<80> shown = fitted_text(text, end - leftmost);
    int start = end - shown.length;
    if (start > column) start = column;
    move_cursor(start, row);
    for (int c = start; c < end; ++c) write_char(' ');
    move_cursor(start, row);
    write_text(shown.view());
}

void show_panel_line(const StatusPanel& panel, int16_t line, std::string_view text) {
    if (text.size() > 80) text = text.substr(0, 80);
    if (line == status_close) {
        close_panel_window();
        return;
    }
    const PanelField* field = find_field(panel, line);
    if (field == nullptr) return;
    if (line == status_draw) {
        draw_frame(panel.rect, false);
    } else {
        // A long text before may have started left of the field, over the
        // end of its label: blank that far, then put the label back.
        move_cursor(field->leftmost, field->row);
        for (int c = field->leftmost; c < frame_edge(panel.rect); ++c) write_char(' ');
    }
    for (const PanelLabel& l : panel.labels) {
        if (line == status_draw || l.row == field->row) {
            move_cursor(l.column, l.row);
            write_text(l.text);
        }
    }
    write_field(panel.rect, field->column, field->row, field->leftmost, text);
}

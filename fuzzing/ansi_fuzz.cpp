// The console's ANSI driver: received bytes as an ANSI console reads them.
//
// The program runs on the fuzzer's thread over the bare board, DOS saying
// it has an ANSI console.
//
// Input: one byte choosing the window (0 to 127: the terminal area, rows
// 1 to 24; otherwise a panel's window from the next four bytes), then the
// received bytes. Checks, after every byte (the screen every 16 bytes):
// - nothing outside the current window changes (with the terminal area
//   current: row 25, the status line, is never written);
// - the cursor stays inside the window.
#include <cstring>

#include "bare_board.h"
#include "fuzz_common.h"
#include "machine/machine.h"
#include "platform/ansi_console.h"
#include "platform/console.h"

namespace {

constexpr int cells = machine::screen_columns * machine::screen_rows;

struct Window {
    int left, top, right, bottom;
    bool inside(int column, int row) const { return column >= left && column <= right && row >= top && row <= bottom; }
};

// The first cell outside the window that differs, or -1; by rows with
// memcmp, which keeps the fuzzer's comparison tracing out of this loop.
int outside_changed(const Window& w, const uint16_t* now, const uint16_t* before) {
    constexpr int columns = machine::screen_columns;
    for (int row = 1; row <= machine::screen_rows; row++) {
        const uint16_t* a = now + (row - 1) * columns;
        const uint16_t* b = before + (row - 1) * columns;
        bool in_rows = row >= w.top && row <= w.bottom;
        int from = in_rows ? w.left - 1 : columns, to = in_rows ? w.right : columns;
        // columns [0, from) and [to, columns) lie outside
        bool same = std::memcmp(a, b, sizeof(uint16_t) * from) == 0 &&
                    std::memcmp(a + to, b + to, sizeof(uint16_t) * (columns - to)) == 0;
        if (same) continue;
        for (int c = 0; c < columns; c++)
            if ((c < from || c >= to) && a[c] != b[c]) return (row - 1) * columns + c;
    }
    return -1;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static fuzz::BareBoard board;
    fuzz::Reader in{data, size};
    uint8_t choice = in.byte();
    Window w{1, 1, 80, 24};
    if (choice >= 128) {
        w.left = 1 + in.byte() % 80;
        w.top = 1 + in.byte() % 25;
        w.right = w.left + in.byte() % (81 - w.left);
        w.bottom = w.top + in.byte() % (26 - w.top);
    }
    std::string bytes = in.rest();

    machine::set_ansi_console(true);
    machine::power_on(&board);
    int code = fuzz::program([&] {
        console_setup();
        FUZZ_CHECK(ansi_console_on(), "the driver is off with an ANSI console");
        // Something to see on every cell, the status line included.
        uint16_t* video = machine::video_memory();
        for (int i = 0; i < cells; i++) video[i] = uint16_t(0x1E00 | ('a' + i % 26));
        set_text_window(w.left, w.top, w.right, w.bottom);
        move_cursor(1, 1);

        uint16_t before[cells];
        std::memcpy(before, video, sizeof before);
        for (size_t i = 0; i < bytes.size(); i++) {
            ansi_console_write(uint8_t(bytes[i]));
            int column = machine::cursor_column() + 1, row = machine::cursor_row() + 1;
            FUZZ_CHECK(w.inside(column, row), "after byte %zu the cursor is at %d,%d, outside %d,%d-%d,%d", i,
                       column, row, w.left, w.top, w.right, w.bottom);
            if (i % 16 != 15 && i + 1 != bytes.size()) continue;  // a stray write stays: look now and then
            int changed = outside_changed(w, video, before);
            FUZZ_CHECK(changed < 0, "after byte %zu the cell at %d,%d outside %d,%d-%d,%d changed", i,
                       changed % machine::screen_columns + 1, changed / machine::screen_columns + 1, w.left, w.top,
                       w.right, w.bottom);
        }
    });
    FUZZ_CHECK(code == -1, "the program stopped with code %d", code);
    machine::set_ansi_console(false);
    return 0;
}

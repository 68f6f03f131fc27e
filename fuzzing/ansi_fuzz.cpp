// The console's ANSI driver: received bytes as an ANSI console reads them.
//
// The program runs on the fuzzer's thread over the bare board, DOS saying
// it has an ANSI console.
//
// Input: one byte choosing the window (0 to 127: the terminal area, rows
// 1 to 24; otherwise a panel's window from the next four bytes), then the
// received bytes; a byte after a DEL (7Fh) is instead how long the music's
// clock runs on, with the console's poll, before the next byte. Checks,
// after every byte (the screen every 16 bytes):
// - nothing outside the current window changes (with the terminal area
//   current: row 25, the status line, is never written);
// - the cursor stays inside the window;
// - the one reply is the cursor position report, and it tells where the
//   cursor is;
// - a byte of a music string changes nothing on the screen, and the
//   speaker sounds only the notes of the music's range;
// and at the end, once the clock has run the tune out, the speaker is off.
#include <cstring>
#include <string>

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

// What the driver stored as typed keys since the last look.
std::string replies() {
    std::string keys;
    while (machine::bios_key_available()) keys += char(machine::bios_read_key() & 0xFF);
    return keys;
}

std::string position_report(int column, int row) {
    return "\x1b[" + std::to_string(row) + ";" + std::to_string(column) + "R";
}

void check_speaker() {
    if (!machine::speaker_sounding()) return;
    int hz = machine::speaker_hz();
    // C of octave 0 to B of octave 6, and the bell.
    FUZZ_CHECK(hz >= 33 && hz <= 3951, "the speaker sounds %d Hz", hz);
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
            const uint8_t b = uint8_t(bytes[i]);
            if (b == 0x7F && i + 1 < bytes.size()) {
                // The clock runs on: up to 2.5 s in 10 ms steps.
                const int steps = uint8_t(bytes[++i]);
                for (int s = 0; s < steps; s++) {
                    machine::wait_ns(10'000'000);
                    ansi_console_poll();
                    check_speaker();
                }
                continue;
            }
            const bool in_music = ansi_console.state == AnsiConsole::State::music;
            const uint32_t generation = machine::video_generation();
            ansi_console_write(b);
            if (in_music && ansi_console.state == AnsiConsole::State::music)
                FUZZ_CHECK(machine::video_generation() == generation, "music byte %zu (%02X) changed the screen", i,
                           b);
            check_speaker();
            int column = machine::cursor_column() + 1, row = machine::cursor_row() + 1;
            FUZZ_CHECK(w.inside(column, row), "after byte %zu the cursor is at %d,%d, outside %d,%d-%d,%d", i,
                       column, row, w.left, w.top, w.right, w.bottom);
            const std::string reply = replies();
            const std::string report = position_report(column - w.left + 1, row - w.top + 1);
            FUZZ_CHECK(reply.empty() || reply == report, "after byte %zu the reply is %s, not %s", i,
                       fuzz::hex(reply).c_str(), fuzz::hex(report).c_str());
            if (i % 16 != 15 && i + 1 != bytes.size()) continue;  // a stray write stays: look now and then
            int changed = outside_changed(w, video, before);
            FUZZ_CHECK(changed < 0, "after byte %zu the cell at %d,%d outside %d,%d-%d,%d changed", i,
                       changed % machine::screen_columns + 1, changed / machine::screen_columns + 1, w.left, w.top,
                       w.right, w.bottom);
        }
        // However long the tune, the clock runs it out and the speaker stops.
        for (int parts = 0; ansi_music_playing() && parts <= 2 * ansi_queued_notes + 2; parts++) {
            const int64_t due = ansi_console.part_end_ns - machine::now_ns();
            machine::wait_ns(due > 0 ? due + 1 : 1);
            ansi_console_poll();
            check_speaker();
        }
        // A bell rung among the bytes ends on the clock, at the console's next wait.
        wait_ms(150);
        FUZZ_CHECK(!ansi_music_playing() && !machine::speaker_sounding(), "the tune never ends");
    });
    FUZZ_CHECK(code == -1, "the program stopped with code %d", code);
    machine::set_ansi_console(false);
    return 0;
}

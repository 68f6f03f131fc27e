// The status line on row 25. It shows the line's state, so it sits with
// the serial line, below the terminal and the transfers that redraw it.
#include "serial/status_line.h"

#include "platform/console.h"
#include "serial/serial_port.h"
#include "settings/settings.h"

void show_status_line() {
    const int column = cursor_column();
    const int row = cursor_row();
    // Hidden, row 25 is the far side's: only the window is put right.
    if (!status_line_hidden()) {
        set_text_window(1, status_row, screen_columns, status_row);
        // Cleared first, so a shorter rate leaves nothing of a longer one.
        clear_window();
        move_cursor(1, 1);
        write_text(program_title);
        write_text("   Mode:");
        // Before a port is selected there is no register to ask: off-line.
        const bool on_line = port_config.port_base != 0 && carrier_present();
        write_text(on_line ? "On-Line " : "Off-Line");
        write_text("  Bps:");
        write_number(ActiveSettings.baud_rate);
        write_text("  <Home> for help");
    }
    set_text_window(1, 1, screen_columns, terminal_window_rows());
    move_cursor(column, row);
}

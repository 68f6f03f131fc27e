// The send status panel: a framed window at the right of the terminal
// area, its fields addressed by status line numbers.
#pragma once

#include <cstdint>
#include <string_view>

#include "panels/panels.h"

// The status lines of the send panel.
enum SendStatusLine : int16_t {
    send_file_line = status_draw,  // draws the panel; the text is the file name
    send_mode_line = 2,
    send_time_line = 3,
    send_total_line = 4,
    send_sent_line = 5,
    send_acked_line = 6,
    send_nak_line = 7,
    send_xoff_line = 8,
    send_window_line = 9,
    send_errors_line = 10,
    send_last_error_line = 11,
    send_hint_line = 12,
    send_close_line = status_close,
};

void show_send_status(int16_t line, std::string_view text);

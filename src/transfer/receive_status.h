// The receive status panel: a framed window at the right of the terminal
// area, its fields addressed by status line numbers.
#pragma once

#include <cstdint>
#include <string_view>

#include "panels/panels.h"

// The status lines of the receive panel.
enum ReceiveStatusLine : int16_t {
    receive_file_line = status_draw,  // draws the panel; the text is the file name
    receive_mode_line = 2,
    receive_count_line = 3,
    receive_nak_line = 4,
    receive_last_error_line = 5,
    receive_errors_line = 6,
    receive_message_line = 8,
    receive_close_line = status_close,
};

void show_receive_status(int16_t line, std::string_view text);

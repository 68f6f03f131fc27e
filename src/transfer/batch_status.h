// The status panel of the batch protocols (Zmodem, Ymodem, Xmodem-1K), both
// directions: a framed window where the other transfer panels stand, its
// fields addressed by status line numbers as theirs are.
#pragma once

#include <cstdint>
#include <string_view>

#include "panels/panels.h"

enum BatchStatusLine : int16_t {
    batch_file_line = status_draw,  // draws the panel; the text is the file name
    batch_mode_line = 2,
    batch_files_line = 3,           // "2 of 3"
    batch_bytes_line = 4,           // "12288 of 40000"
    batch_rate_line = 5,            // characters per second
    batch_left_line = 6,            // the time left, "m:ss"
    batch_last_error_line = 7,
    batch_errors_line = 8,
    batch_message_line = 10,
    batch_name_line = 11,           // the file name again, without drawing
    batch_close_line = status_close,
};

void show_batch_status(int16_t line, std::string_view text);

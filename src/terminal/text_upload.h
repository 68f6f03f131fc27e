// Text upload (Alt-U): a text file sent to the line as if typed, its line
// ends as the far side wants them, paced by delays, by the echo of each line
// or by a prompt, while the screen goes on showing what arrives. Ctrl-X
// stops it.
#pragma once

#include <cstdint>
#include <string_view>

#include "platform/text.h"

enum class UploadLineEnd : uint8_t { cr, cr_lf, lf };
enum class UploadPace : uint8_t { delays, echo, prompt };

struct UploadSettings {
    UploadLineEnd line_end = UploadLineEnd::cr;
    UploadPace pace = UploadPace::delays;
    int char_ms = 0;  // after every byte has gone out, line ends included
    int line_ms = 0;  // after a line's end has gone out (delays)
    Str<40> prompt;   // what the far side shows when it wants the next line
};

// How long the echo of a line or the prompt is waited for before the next
// line goes anyway.
constexpr int upload_answer_ms = 10'000;

// Sends the file; the bytes sent, or -1 when it could not be read. Stops
// early on Ctrl-X or when the user gives up waiting for CTS.
long send_text_file(std::string_view name, const UploadSettings& how);
// Alt-U: the questions, then the upload.
void text_upload();

// A line of progress over the status line on row 25, until the status line
// is drawn again; the terminal window and its cursor are kept.
void progress_line(std::string_view text);

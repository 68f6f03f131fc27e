// The user's terminal as the PC's screen: the one module that writes to
// it. Video memory is drawn with ncursesw, each cell's code as its code
// page 437 glyph with its attribute, and the cursor where the machine has
// it. Keyboard bytes are not read here (see key_decoder.h): the terminal is
// put in raw mode and its input fd is left to the real-time board.
#pragma once

#include <string>

namespace host {

// The terminal on stdin/stdout is taken: raw mode, alternate screen. False
// with a one-line reason when there is no usable terminal.
bool frontend_open(std::string* error);
bool frontend_is_open();
// The fd keyboard bytes come from.
int frontend_input_fd();
// Whether the terminal's input is UTF-8 (else high bytes are meta keys).
bool frontend_utf8();

// Draws what changed in video memory since the last draw, and the cursor.
// force draws every cell (after a resize or when the screen came back).
void frontend_draw(bool force);
// The terminal's size changed (SIGWINCH).
void frontend_resize();
// The bell: the PC's speaker starting a tone (a BEL, a note of ANSI
// music) rings the terminal's bell, unless it was made quiet (--quiet).
void frontend_bell();
void frontend_set_quiet(bool quiet);

// Gives the terminal back to the shell for a stop, and takes it again.
void frontend_suspend();
void frontend_resume();

// The terminal back as it was, then `message` (the program's own last
// words, in code page 437) written to stdout. Safe to call more than once.
void frontend_close(const char* message);

}  // namespace host

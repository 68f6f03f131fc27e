// Code page 437: the glyph of each of the 256 character codes of the PC's
// text mode, as a Unicode code point the user's terminal can show in one
// column, and the way back for typed characters.
#pragma once

#include <cstdint>

namespace host {

// The glyph for a character code. 00h shows as a blank; 01h-1Fh and 7Fh are
// the PC's graphic symbols, never control characters.
char32_t cp437_glyph(uint8_t code);

// The character code whose glyph is the code point, for typed text
// (printable ASCII and 80h-FFh); -1 when code page 437 has no such glyph.
int cp437_code(char32_t glyph);

}  // namespace host

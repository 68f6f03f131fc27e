// PC keyboard scan codes, as the BIOS puts them in the high byte of a key
// word: the one table the program, the host's key decoder and the
// simulator all use.
#pragma once

#include <cstdint>

namespace machine {

namespace scan {
constexpr uint8_t esc = 0x01, backspace = 0x0E, tab = 0x0F, enter = 0x1C;
constexpr uint8_t f1 = 0x3B, f10 = 0x44, f11 = 0x85, f12 = 0x86;
constexpr uint8_t home = 0x47, up = 0x48, pgup = 0x49, left = 0x4B, right = 0x4D;
constexpr uint8_t end = 0x4F, down = 0x50, pgdn = 0x51, ins = 0x52, del = 0x53;
constexpr uint8_t alt_1 = 0x78, alt_0 = 0x81;  // Alt with the digit row, 1 to 9 then 0
}  // namespace scan

// The scan code of a letter key (either case); 0 for anything else.
constexpr uint8_t letter_scan(char letter) {
    constexpr uint8_t scans[26] = {
        0x1E, 0x30, 0x2E, 0x20, 0x12, 0x21, 0x22, 0x23, 0x17, 0x24, 0x25, 0x26, 0x32,  // a-m
        0x31, 0x18, 0x19, 0x10, 0x13, 0x1F, 0x14, 0x16, 0x2F, 0x11, 0x2D, 0x15, 0x2C,  // n-z
    };
    if (letter >= 'a' && letter <= 'z') return scans[letter - 'a'];
    if (letter >= 'A' && letter <= 'Z') return scans[letter - 'A'];
    return 0;
}

}  // namespace machine

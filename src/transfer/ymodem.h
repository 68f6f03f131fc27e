// Ymodem batch and Xmodem-1K: Xmodem's blocks, 1 KiB ones behind STX with
// CRC-16 beside the 128-byte ones, and for Ymodem a block 0 before each
// file with its name, size and time (the size ends the padding: the file
// keeps its true length), and an empty block 0 that ends the batch.
#pragma once

#include <cstdint>

constexpr uint8_t STX = 0x02;
constexpr int long_block = 1024;

// What a block 0 says: the name (up to its NUL) and the size, -1 when
// it gives none, the time of last change (seconds since 1970, 0 when not
// said), and how many files and bytes follow, 0 when not said. An empty
// name ends the batch.
struct FileInfo {
    int16_t name_length = 0;
    long size = -1;
    long time = 0;
    long files_left = 0;
};
FileInfo parse_block0(const uint8_t* data, int length);
// Writes a block 0's data (`length` bytes, zero-filled): name, NUL, then
// size, time (octal seconds since 1970, 0: not known), mode, serial,
// files and bytes left. Returns false when the information does not fit.
bool make_block0(uint8_t* data, int length, const char* name, int name_length, long size, long time,
                 long files_left, long bytes_left);

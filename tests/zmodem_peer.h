// Zmodem frames as a peer puts them on the line, written here from the
// protocol (bit-wise CRCs, the escape table of the protocol), for the
// tests that play lrzsz's part.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "crc_bitwise.h"

namespace zpeer {

// CRC-32 bit by bit, independent of the program's table.
inline uint32_t crc32_bitwise(std::string_view data) {
    uint32_t crc = 0xFFFFFFFFu;
    for (unsigned char c : data) {
        crc ^= c;
        for (int i = 0; i < 8; i++) crc = (crc & 1) ? (crc >> 1) ^ 0xEDB88320u : crc >> 1;
    }
    return ~crc;
}

// A peer's frames, written here from the protocol: every byte that is
// ZDLE, DLE, XON or XOFF (either parity) escaped as ZDLE, byte ^ 0x40.
inline std::string escaped(std::string_view data) {
    std::string out;
    for (unsigned char c : data) {
        const unsigned char low = c & 0x7F;
        if (c == 0x18 || low == 0x10 || low == 0x11 || low == 0x13 || c == 0x98) {
            out += char(0x18);
            out += char(c ^ 0x40);
        } else {
            out += char(c);
        }
    }
    return out;
}

inline std::string header_bytes(int type, uint32_t p) {
    std::string h(1, char(type));
    for (int i = 0; i < 4; i++) h += char(p >> (8 * i));
    return h;
}

inline std::string hex_header(int type, uint32_t p, bool upper = false) {
    const std::string h = header_bytes(type, p);
    const uint16_t crc = fixture::crc_bitwise(h);
    const std::string raw = h + char(crc >> 8) + char(crc & 0xFF);
    std::string out = "**\x18" "B";
    const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
    for (unsigned char c : raw) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out + "\r\x8a\x11";
}

inline std::string bin16_header(int type, uint32_t p) {
    const std::string h = header_bytes(type, p);
    const uint16_t crc = fixture::crc_bitwise(h);
    return std::string("*\x18" "A") + escaped(h + char(crc >> 8) + char(crc & 0xFF));
}

inline std::string bin32_header(int type, uint32_t p) {
    const std::string h = header_bytes(type, p);
    const uint32_t crc = crc32_bitwise(h);
    std::string c;
    for (int i = 0; i < 4; i++) c += char(crc >> (8 * i));
    return std::string("*\x18" "C") + escaped(h + c);
}

inline std::string subpacket16(std::string_view data, char end) {
    const uint16_t crc = fixture::crc_bitwise(std::string(data) + end);
    return escaped(data) + "\x18" + end + escaped(std::string{char(crc >> 8), char(crc & 0xFF)});
}

inline std::string subpacket32(std::string_view data, char end) {
    const uint32_t crc = crc32_bitwise(std::string(data) + end);
    std::string c;
    for (int i = 0; i < 4; i++) c += char(crc >> (8 * i));
    return escaped(data) + "\x18" + end + escaped(c);
}

}  // namespace zpeer

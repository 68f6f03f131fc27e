// CRC-16/XMODEM bit by bit, independent of the program's table: the one
// the tests, the test peers and the benchmarks check blocks with.
#pragma once

#include <cstdint>
#include <string_view>

namespace fixture {

inline uint16_t crc_bitwise_update(uint16_t crc, uint8_t byte) {
    crc ^= uint16_t(byte << 8);
    for (int i = 0; i < 8; i++) crc = (crc & 0x8000) ? uint16_t((crc << 1) ^ 0x1021) : uint16_t(crc << 1);
    return crc;
}

inline uint16_t crc_bitwise(std::string_view data) {
    uint16_t crc = 0;
    for (unsigned char c : data) crc = crc_bitwise_update(crc, c);
    return crc;
}

}  // namespace fixture

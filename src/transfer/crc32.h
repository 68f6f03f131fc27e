// The CRC-32 of Zmodem's 32-bit frames (the Ethernet polynomial, reflected):
// start from 0xFFFFFFFF; a frame whose check bytes (low byte first, the
// complement of the CRC) are run through it too leaves crc32_residue.
#pragma once

#include <cstdint>

constexpr uint32_t crc32_start = 0xFFFFFFFFu;
constexpr uint32_t crc32_residue = 0xDEBB20E3u;

uint32_t crc32_update(uint32_t crc, uint8_t byte);

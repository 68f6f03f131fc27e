#include "transfer/crc32.h"

namespace {

struct Crc32Table {
    uint32_t entries[256];
};

constexpr Crc32Table make_table() {
    Crc32Table t{};
    for (uint32_t n = 0; n < 256; ++n) {
        uint32_t c = n;
        for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
        t.entries[n] = c;
    }
    return t;
}

constexpr Crc32Table table = make_table();

}  // namespace

uint32_t crc32_update(uint32_t crc, uint8_t byte) { return table.entries[(crc ^ byte) & 0xFF] ^ (crc >> 8); }

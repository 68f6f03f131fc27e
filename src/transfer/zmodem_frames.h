// Zmodem on the line: the headers (hex, binary with CRC-16 or CRC-32), the
// ZDLE escape and the data subpackets. The reader is byte-fed and keeps its
// state in one record, so what it is given may be cut anywhere; the writers
// put a frame into a fixed buffer that the caller sends.
#pragma once

#include <cstdint>

namespace zm {

constexpr uint8_t ZPAD = '*';
constexpr uint8_t ZDLE = 0x18;  // also CAN: five in a row cancel
constexpr uint8_t ZBIN = 'A';
constexpr uint8_t ZHEX = 'B';
constexpr uint8_t ZBIN32 = 'C';

// Frame types.
enum Type : uint8_t {
    ZRQINIT = 0, ZRINIT, ZSINIT, ZACK, ZFILE, ZSKIP, ZNAK, ZABORT, ZFIN, ZRPOS, ZDATA, ZEOF,
    ZFERR, ZCRC, ZCHALLENGE, ZCOMPL, ZCAN, ZFREECNT, ZCOMMAND, ZSTDERR,
};
constexpr int type_count = ZSTDERR + 1;

// What ends a data subpacket (after a ZDLE): the frame goes on (G), goes on
// and wants a ZACK (Q), ends and wants a ZACK (W), or ends (E).
constexpr uint8_t ZCRCE = 'h';
constexpr uint8_t ZCRCG = 'i';
constexpr uint8_t ZCRCQ = 'j';
constexpr uint8_t ZCRCW = 'k';
constexpr uint8_t ZRUB0 = 'l';  // 0x7F
constexpr uint8_t ZRUB1 = 'm';  // 0xFF

// ZRINIT's ZF0: what the receiver can do.
constexpr uint8_t CANFDX = 0x01;   // full duplex
constexpr uint8_t CANOVIO = 0x02;  // receives while it writes
constexpr uint8_t CANBRK = 0x04;
constexpr uint8_t CANFC32 = 0x20;  // 32-bit frames
constexpr uint8_t ESCCTL = 0x40;   // every control byte escaped
constexpr uint8_t ESC8 = 0x80;
// ZFILE's ZF0 (conversion) and ZF1 (management).
constexpr uint8_t ZCBIN = 1;
constexpr uint8_t ZCRESUM = 3;
constexpr uint8_t ZMSKNOLOC = 0x80;

// The four bytes of a header: a position, low byte first (p[0] is ZP0), or
// flags, ZF0 last (p[3] is ZF0).
struct Header {
    uint8_t type = 0;
    uint8_t p[4] = {};
    uint8_t format = 0;  // ZHEX, ZBIN or ZBIN32: how it came
};
constexpr uint32_t position_of(const Header& h) {
    return uint32_t(h.p[0]) | uint32_t(h.p[1]) << 8 | uint32_t(h.p[2]) << 16 | uint32_t(h.p[3]) << 24;
}
Header make_header(uint8_t type, uint32_t position);
Header make_flags(uint8_t type, uint8_t zf0, uint8_t zf1 = 0, uint8_t zf2 = 0, uint8_t zf3 = 0);

// lrzsz's largest subpacket (its -8 option); ours never exceeds it.
constexpr int max_subpacket = 8192;

enum class Event : uint8_t {
    none,           // more bytes wanted
    header,         // `header` holds a good one
    bad_header,     // a header start whose bytes or check were wrong
    subpacket,      // `data`/`length`/`frame_end` hold a good one
    bad_subpacket,  // a wrong check, a bad escape or one too long
    cancelled,      // five CANs in a row
};

struct Reader {
    enum class Stage : uint8_t { hunt, pad, pad_dle, hex, bin, data, crc } stage = Stage::hunt;
    bool escaped = false;   // a ZDLE came: the next byte is decoded
    bool crc32 = false;     // of the header being read or the data expected
    bool want_data = false; // what follows the header ends is a subpacket
    bool data_crc32 = false;
    uint8_t cans = 0;
    uint8_t count = 0;      // header bytes or hex digits, check bytes
    uint8_t raw[10] = {};   // a header's bytes with their check
    uint8_t check[4] = {};
    uint8_t hex_high = 0;
    uint16_t crc16 = 0;
    uint32_t crc = 0;
    Header header;
    uint8_t frame_end = 0;
    int16_t length = 0;
    uint8_t data[max_subpacket] = {};
};

// A fresh reader hunting for a header.
void reset(Reader& r);
// After a header: the next bytes are a data subpacket with the check of
// that header's format (CRC-32 for ZBIN32).
void expect_data(Reader& r);
// Back to hunting for a header (a subpacket refused, a time-out).
void expect_header(Reader& r);
Event feed(Reader& r, uint8_t byte);

// Frames going out. A subpacket holds at most 1024 bytes of data here.
constexpr int max_sent_subpacket = 1024;
struct Output {
    uint8_t bytes[2 * max_sent_subpacket + 32] = {};
    int16_t length = 0;
};
// How the other side wants bytes escaped: always ZDLE, DLE, XON, XOFF
// with or without the high bit, and a CR after '@'; every control byte
// too with ESCCTL.
struct Escaping {
    bool control = false;
    uint8_t last = 0;  // the byte last sent, for the CR after '@'
};
void hex_header(Output& out, const Header& h);
void binary_header(Output& out, const Header& h, bool crc32, Escaping& e);
// Appends a subpacket: the data, ZDLE, its end and its check.
void subpacket(Output& out, const uint8_t* data, int length, uint8_t frame_end, bool crc32, Escaping& e);

}  // namespace zm

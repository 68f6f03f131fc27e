#include "transfer/zmodem_frames.h"

#include "transfer/crc32.h"
#include "transfer/line_coding.h"

namespace zm {

namespace {

bool is_flow_byte(uint8_t b) { return (b & 0x7F) == XON || (b & 0x7F) == XOFF; }

int hex_value(uint8_t c) {
    c &= 0x7F;
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

constexpr char hex_digits[] = "0123456789abcdef";

// What a ZDLE-escaped byte stands for: a byte, a frame end (256 + the end)
// or -1 (no escape we know).
int unescape(uint8_t b) {
    if (b == ZCRCE || b == ZCRCG || b == ZCRCQ || b == ZCRCW) return 256 + b;
    if (b == ZRUB0) return 0x7F;
    if (b == ZRUB1) return 0xFF;
    if ((b & 0x60) == 0x40) return b ^ 0x40;
    return -1;
}

void start_data(Reader& r) {
    r.stage = Reader::Stage::data;
    r.escaped = false;
    r.length = 0;
    r.count = 0;
    r.crc16 = 0;
    r.crc = crc32_start;
}

void add_check(Reader& r, uint8_t b) {
    if (r.crc32) r.crc = crc32_update(r.crc, b);
    else r.crc16 = crc16_update(r.crc16, b);
}

Event header_bytes_done(Reader& r) {
    r.stage = Reader::Stage::hunt;
    bool good;
    if (r.crc32) {
        uint32_t crc = crc32_start;
        for (int i = 0; i < 9; ++i) crc = crc32_update(crc, r.raw[i]);
        good = crc == crc32_residue;
    } else {
        uint16_t crc = 0;
        for (int i = 0; i < 7; ++i) crc = crc16_update(crc, r.raw[i]);
        good = crc == 0;
    }
    if (!good) return Event::bad_header;
    r.header.type = r.raw[0];
    for (int i = 0; i < 4; ++i) r.header.p[i] = r.raw[1 + i];
    return Event::header;
}

// A byte of a binary header, a subpacket or its check, after the ZDLE
// escape is undone: 0..255, 256 + a frame end, or -1 for a bad escape;
// -2 when there is nothing yet (an escape prefix, a flow control byte).
int decoded(Reader& r, uint8_t b) {
    if (r.escaped) {
        if (is_flow_byte(b)) return -2;  // a modem's XON inside an escape
        r.escaped = false;
        return unescape(b);
    }
    if (b == ZDLE) {
        r.escaped = true;
        return -2;
    }
    if (is_flow_byte(b)) return -2;
    return b;
}

}  // namespace

Header make_header(uint8_t type, uint32_t position) {
    Header h;
    h.type = type;
    for (int i = 0; i < 4; ++i) h.p[i] = static_cast<uint8_t>(position >> (8 * i));
    return h;
}

Header make_flags(uint8_t type, uint8_t zf0, uint8_t zf1, uint8_t zf2, uint8_t zf3) {
    Header h;
    h.type = type;
    h.p[3] = zf0;
    h.p[2] = zf1;
    h.p[1] = zf2;
    h.p[0] = zf3;
    return h;
}

void reset(Reader& r) {
    r.stage = Reader::Stage::hunt;
    r.escaped = false;
    r.crc32 = false;
    r.want_data = false;
    r.data_crc32 = false;
    r.cans = 0;
    r.count = 0;
    r.length = 0;
    r.header = Header{};
}

void expect_data(Reader& r) {
    r.crc32 = r.header.format == ZBIN32;
    start_data(r);
    // A hex header ends with CR LF (and XON): that is no data.
    r.want_data = r.header.format == ZHEX;
}

void expect_header(Reader& r) {
    r.stage = Reader::Stage::hunt;
    r.escaped = false;
}

Event feed(Reader& r, uint8_t b) {
    using Stage = Reader::Stage;
    if (b == ZDLE) {
        if (++r.cans >= 5) {
            reset(r);
            return Event::cancelled;
        }
    } else {
        r.cans = 0;
    }
    switch (r.stage) {
        case Stage::hunt:
            if ((b & 0x7F) == ZPAD) r.stage = Stage::pad;
            return Event::none;
        case Stage::pad:
            if ((b & 0x7F) == ZPAD) return Event::none;
            r.stage = b == ZDLE ? Stage::pad_dle : Stage::hunt;
            return Event::none;
        case Stage::pad_dle: {
            const uint8_t c = b & 0x7F;
            if (is_flow_byte(b)) return Event::none;
            r.count = 0;
            r.escaped = false;
            r.hex_high = 0;
            if (c == ZHEX) {
                r.stage = Stage::hex;
                r.crc32 = false;
                r.header.format = ZHEX;
            } else if (c == ZBIN || c == ZBIN32) {
                r.stage = Stage::bin;
                r.crc32 = c == ZBIN32;
                r.header.format = c;
            } else {
                r.stage = (c == ZPAD) ? Stage::pad : Stage::hunt;
            }
            return Event::none;
        }
        case Stage::hex: {
            const int v = hex_value(b);
            if (v < 0) {
                r.stage = (b & 0x7F) == ZPAD ? Stage::pad : Stage::hunt;
                return Event::bad_header;
            }
            if (r.count % 2 == 0) {
                r.hex_high = static_cast<uint8_t>(v);
            } else {
                r.raw[r.count / 2] = static_cast<uint8_t>(r.hex_high << 4 | v);
            }
            if (++r.count < 14) return Event::none;
            return header_bytes_done(r);
        }
        case Stage::bin: {
            const int d = decoded(r, b);
            if (d == -2) return Event::none;
            if (d < 0 || d > 255) {
                r.stage = Stage::hunt;
                return Event::bad_header;
            }
            r.raw[r.count++] = static_cast<uint8_t>(d);
            if (r.count < (r.crc32 ? 9 : 7)) return Event::none;
            return header_bytes_done(r);
        }
        case Stage::data: {
            if (r.count == 0xFF) {
                r.count = 0;
                r.length = 0;
            }
            if (r.want_data) {
                // The line end of a hex header, before the data.
                if ((b & 0x7F) == '\r' || (b & 0x7F) == '\n' || is_flow_byte(b)) return Event::none;
                r.want_data = false;
            }
            const int d = decoded(r, b);
            if (d == -2) return Event::none;
            if (d < 0) {
                r.stage = Stage::hunt;
                return Event::bad_subpacket;
            }
            if (d > 255) {
                r.frame_end = static_cast<uint8_t>(d - 256);
                add_check(r, r.frame_end);
                r.stage = Stage::crc;
                r.count = 0;
                return Event::none;
            }
            if (r.length >= max_subpacket) {
                r.stage = Stage::hunt;
                return Event::bad_subpacket;
            }
            r.data[r.length++] = static_cast<uint8_t>(d);
            add_check(r, static_cast<uint8_t>(d));
            return Event::none;
        }
        case Stage::crc: {
            const int d = decoded(r, b);
            if (d == -2) return Event::none;
            if (d < 0 || d > 255) {
                r.stage = Stage::hunt;
                return Event::bad_subpacket;
            }
            add_check(r, static_cast<uint8_t>(d));
            if (++r.count < (r.crc32 ? 4 : 2)) return Event::none;
            const bool good = r.crc32 ? r.crc == crc32_residue : r.crc16 == 0;
            if (!good) {
                r.stage = Stage::hunt;
                return Event::bad_subpacket;
            }
            // The data stays readable until the next byte is fed.
            if (r.frame_end == ZCRCG || r.frame_end == ZCRCQ) {
                const int16_t length = r.length;
                start_data(r);
                r.length = length;
                r.count = 0xFF;  // the next byte begins the next subpacket
            } else {
                r.stage = Stage::hunt;
            }
            return Event::subpacket;
        }
    }
    return Event::none;
}

namespace {

void put_raw(Output& out, uint8_t b) {
    if (out.length < static_cast<int16_t>(sizeof out.bytes)) out.bytes[out.length++] = b;
}

void put(Output& out, uint8_t c, Escaping& e) {
    bool escape;
    switch (c) {
        case ZDLE: case 0x10: case 0x11: case 0x13: case 0x90: case 0x91: case 0x93: case 0x98:
            escape = true;
            break;
        case 0x0D: case 0x8D:
            // A telnet link's "@ CR" is its escape to command mode.
            escape = e.control || (e.last & 0x7F) == '@';
            break;
        default:
            escape = e.control && (c & 0x60) == 0;
            break;
    }
    if (escape) {
        put_raw(out, ZDLE);
        put_raw(out, c ^ 0x40);
    } else {
        put_raw(out, c);
    }
    e.last = c;
}

void put_hex(Output& out, uint8_t b) {
    put_raw(out, static_cast<uint8_t>(hex_digits[b >> 4]));
    put_raw(out, static_cast<uint8_t>(hex_digits[b & 15]));
}

}  // namespace

void hex_header(Output& out, const Header& h) {
    put_raw(out, ZPAD);
    put_raw(out, ZPAD);
    put_raw(out, ZDLE);
    put_raw(out, ZHEX);
    uint16_t crc = crc16_update(0, h.type);
    put_hex(out, h.type);
    for (uint8_t b : h.p) {
        crc = crc16_update(crc, b);
        put_hex(out, b);
    }
    put_hex(out, static_cast<uint8_t>(crc >> 8));
    put_hex(out, static_cast<uint8_t>(crc));
    put_raw(out, '\r');
    put_raw(out, '\n' | 0x80);
    // The XON undoes an XOFF a line noise hit made; not after the last
    // frames, whose answer is "OO" or nothing.
    if (h.type != ZFIN && h.type != ZACK) put_raw(out, XON);
}

void binary_header(Output& out, const Header& h, bool crc32, Escaping& e) {
    put_raw(out, ZPAD);
    put_raw(out, ZDLE);
    put_raw(out, crc32 ? ZBIN32 : ZBIN);
    if (crc32) {
        uint32_t crc = crc32_update(crc32_start, h.type);
        put(out, h.type, e);
        for (uint8_t b : h.p) {
            crc = crc32_update(crc, b);
            put(out, b, e);
        }
        crc = ~crc;
        for (int i = 0; i < 4; ++i) put(out, static_cast<uint8_t>(crc >> (8 * i)), e);
    } else {
        uint16_t crc = crc16_update(0, h.type);
        put(out, h.type, e);
        for (uint8_t b : h.p) {
            crc = crc16_update(crc, b);
            put(out, b, e);
        }
        put(out, static_cast<uint8_t>(crc >> 8), e);
        put(out, static_cast<uint8_t>(crc), e);
    }
}

void subpacket(Output& out, const uint8_t* data, int length, uint8_t frame_end, bool crc32, Escaping& e) {
    if (crc32) {
        uint32_t crc = crc32_start;
        for (int i = 0; i < length; ++i) {
            crc = crc32_update(crc, data[i]);
            put(out, data[i], e);
        }
        put_raw(out, ZDLE);
        put_raw(out, frame_end);
        crc = ~crc32_update(crc, frame_end);
        for (int i = 0; i < 4; ++i) put(out, static_cast<uint8_t>(crc >> (8 * i)), e);
    } else {
        uint16_t crc = 0;
        for (int i = 0; i < length; ++i) {
            crc = crc16_update(crc, data[i]);
            put(out, data[i], e);
        }
        put_raw(out, ZDLE);
        put_raw(out, frame_end);
        crc = crc16_update(crc, frame_end);
        put(out, static_cast<uint8_t>(crc >> 8), e);
        put(out, static_cast<uint8_t>(crc), e);
    }
    if (frame_end == ZCRCW) put_raw(out, XON);
}

}  // namespace zm

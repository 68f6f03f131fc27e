// The Zmodem frame reader, byte by byte, as the receiver feeds it: after a
// header that carries data it expects a subpacket. Checks:
// - a subpacket never holds more than the reader's room;
// - a header it reports, written again by our writers (hex, binary with
//   CRC-16 and with CRC-32), reads back as the same header;
// - a subpacket it reports, written again with its end and the header's
//   check, reads back as the same data and end, escaped as the other side
//   asked or not.
#include <cstring>

#include "fuzz_common.h"
#include "transfer/zmodem_frames.h"

namespace {

zm::Reader reader, again;
zm::Output out;

bool carries_data(uint8_t type) {
    return type == zm::ZFILE || type == zm::ZDATA || type == zm::ZSINIT || type == zm::ZCOMMAND;
}

// The first header or subpacket `again` reads from out.
zm::Event first_event(bool data_after_header) {
    zm::reset(again);
    for (int16_t i = 0; i < out.length; i++) {
        const zm::Event e = zm::feed(again, out.bytes[i]);
        if (e == zm::Event::header && data_after_header) {
            zm::expect_data(again);
            continue;
        }
        if (e != zm::Event::none) return e;
    }
    return zm::Event::none;
}

void check_header(const zm::Header& h) {
    for (int form = 0; form < 3; form++) {
        out.length = 0;
        zm::Escaping e;
        if (form == 0) zm::hex_header(out, h);
        else zm::binary_header(out, h, form == 2, e);
        FUZZ_CHECK(first_event(false) == zm::Event::header, "header %d written as form %d not read back", h.type, form);
        FUZZ_CHECK(again.header.type == h.type && std::memcmp(again.header.p, h.p, 4) == 0,
                   "header %d read back as %d", h.type, again.header.type);
    }
}

void check_subpacket(const zm::Reader& r, bool control) {
    if (r.length > zm::max_sent_subpacket) return;  // ours are never that long
    out.length = 0;
    zm::Escaping e;
    e.control = control;
    const bool crc32 = r.header.format == zm::ZBIN32;
    zm::Header h = zm::make_header(zm::ZDATA, 0);
    zm::binary_header(out, h, crc32, e);
    zm::subpacket(out, r.data, r.length, r.frame_end, crc32, e);
    FUZZ_CHECK(first_event(true) == zm::Event::subpacket, "subpacket of %d not read back", r.length);
    FUZZ_CHECK(again.length == r.length && again.frame_end == r.frame_end &&
                   std::memcmp(again.data, r.data, size_t(r.length)) == 0,
               "subpacket of %d read back as %d", r.length, again.length);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    zm::reset(reader);
    for (size_t i = 0; i < size; i++) {
        const zm::Event e = zm::feed(reader, data[i]);
        FUZZ_CHECK(reader.length >= 0 && reader.length <= zm::max_subpacket, "length %d", reader.length);
        if (e == zm::Event::header) {
            const zm::Header h = reader.header;
            check_header(h);
            if (carries_data(h.type)) zm::expect_data(reader);
        } else if (e == zm::Event::subpacket) {
            check_subpacket(reader, (data[i] & 1) != 0);
        }
    }
    return 0;
}

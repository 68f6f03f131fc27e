/*
 * Coroutine peers that play either end of a one-file batch transfer over Ymodem or Zmodem. Each
 * peer's procedure() is the whole conversation in order, and it ends by calling finish() with a
 * verdict and a reason. The Ymodem peers read bytes straight from the line, while the Zmodem peers
 * feed the bytes of ring_ to a ZReader, which turns them into headers, subpackets and errors.
 * Waits are deadlines on now_, so noise does not stretch a wait for an answer. Retries are counted
 * against one shared limit, and two CANs (Ymodem) or five (Zmodem) end the session from the other
 * side.
 */
#include "fault/strict_batch_peers.h"

#include <algorithm>
#include <cstdio>

#include "crc_bitwise.h"
#include "zmodem_peer.h"

namespace fault {

namespace {

constexpr uint8_t STX = 0x02;
constexpr int64_t char_wait_ms = 1000;    // within a block
constexpr int64_t answer_wait_ms = 10'000;
// Where a transfer makes progress the count goes back to 0, so a long file may meet more errors
// than this in total, but not this many in a row without getting further.
constexpr int max_errors = 10;

// The number goes out modulo 256 with its complement after it, so block 257 starts 01 FE. The CRC
// covers the data alone and goes high byte first. Nothing in the block tells its length but the
// start byte, so the caller must pad data to exactly 128 bytes for SOH or 1024 for STX.
std::string crc16_block(uint8_t start, int number, const std::string& data) {
    std::string b{char(start), char(number & 0xFF), char(~number & 0xFF)};
    b += data;
    const uint16_t crc = fixture::crc_bitwise(data);
    b += char(crc >> 8);
    b += char(crc & 0xFF);
    return b;
}

// Zmodem's frame types, subpacket ends and ZRINIT's capabilities.
enum : int {
    ZRQINIT = 0, ZRINIT = 1, ZSINIT = 2, ZACK = 3, ZFILE = 4, ZSKIP = 5, ZNAK = 6, ZABORT = 7, ZFIN = 8,
    ZRPOS = 9, ZDATA = 10, ZEOF = 11, ZFERR = 12, ZCRC = 13, ZCAN = 16,
};
// How a subpacket ends decides what follows: after ZCRCG and ZCRCQ the next subpacket comes at
// once, after ZCRCE and ZCRCW a new header. ZCRCQ and ZCRCW ask for a ZACK, the other two do not.
constexpr uint8_t ZPAD = '*', ZDLE = 0x18, ZCRCE = 'h', ZCRCG = 'i', ZCRCQ = 'j', ZCRCW = 'k';
constexpr uint32_t CANFDX = 0x01, CANOVIO = 0x02, CANFC32 = 0x20;
// Goes in the top byte of a header's 32-bit position field, which is the last of its four bytes on
// the line.
constexpr uint32_t ZCBIN = 1;

// "**" ZDLE 'B', type, position and CRC-16 in lower-case hex, CR LF, and
// XON but after ZACK and ZFIN.
std::string hex_header(int type, uint32_t p) {
    std::string out = zpeer::hex_header(type, p);
    // Just one byte is taken off, so this relies on zpeer::hex_header ending in XON for these two
    // types as well.
    if (type == ZACK || type == ZFIN) out.pop_back();
    return out;
}

uint32_t crc32_of(const std::string& s) { return zpeer::crc32_bitwise(s); }

// Upper-case digits are refused, so a header that holds one is a damaged header to ZReader.
bool is_hex_digit(uint8_t c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }
// Right only for bytes that passed is_hex_digit: '7' gives 7 and 'b' gives 11.
int hex_value(uint8_t c) { return c <= '9' ? c - '0' : c - 'a' + 10; }

// A decimal number at `at` in text, -1 if none.
long number_after(const std::string& text, size_t at) {
    while (at < text.size() && text[at] == ' ') ++at;
    if (at >= text.size() || text[at] < '0' || text[at] > '9') return -1;
    // Reading stops at the first byte that is no digit, so "2500 147" gives 2500 and the fields
    // after the size do no harm.
    long n = 0;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9') n = n * 10 + (text[at++] - '0');
    return n;
}

}  // namespace

// ---------------------------------------------------------------- Ymodem sender

YmodemSender::YmodemSender(std::string data) : data_(std::move(data)) {}

// The next byte from the receiver, -1 when wait_ms runs out, or -2 for two CANs in a row. One CAN
// may be line noise, so it is dropped together with the byte read after it and the wait goes on to
// the same deadline.
Task<int> YmodemSender::answer(int64_t wait_ms) {
    const int64_t end = now_ + wait_ms * ms;
    for (;;) {
        int b = co_await Read{this, end};
        if (b != CAN) co_return b;
        const int next = co_await Read{this, now_ + char_wait_ms * ms};
        if (next == CAN) co_return -2;
    }
}

// Returns when the last byte has left, so that a wait started afterwards measures the receiver's
// time and not the time the block took on the line.
Task<> YmodemSender::send_all(std::string bytes) {
    send(bytes);
    co_await all_sent();
}

// A block until it is ACKed: a NAK, a 'C' or a quiet line sends it again.
// What came before its last byte left is no answer to it.
Task<bool> YmodemSender::send_until_acked(std::string block) {
    for (int tries = 0; tries < max_errors; tries++) {
        co_await send_all(block);
        flush_input();
        const int64_t end = now_ + answer_wait_ms * ms;
        for (;;) {
            // Counted anew from one fixed deadline, so stray bytes cannot stretch the wait. Less
            // than a millisecond rounds down to 0, which leaves a at -1 and sends the block again.
            const int64_t left = (end - now_) / ms;
            int a = -1;
            if (left > 0) a = co_await answer(left);
            if (a == ACK) co_return true;
            // A cancel and ten failed tries both give false; the callers report either as a block
            // not acknowledged.
            if (a == -2) co_return false;
            if (a == NAK || a == 'C' || a == -1) break;
        }
    }
    co_return false;
}

// The order is fixed: the receiver's 'C', block 0 with name and size, a second 'C', the data
// blocks from number 1, EOT, a third 'C', and an empty block 0 that closes the batch. Each step
// needs its answer before the next one starts.
Task<> YmodemSender::procedure() {
    // The receiver's 'C'; other bytes (another protocol's requests) go by.
    auto wait_for_c = [this](int64_t wait_ms, bool nak_too) -> Task<int> {
        const int64_t end = now_ + wait_ms * ms;
        for (;;) {
            const int64_t left = (end - now_) / ms;
            if (left <= 0) co_return -1;
            const int b = co_await answer(left);
            if (b == 'C' || (nak_too && b == NAK) || b < 0) co_return b;
        }
    };
    int b = co_await wait_for_c(120'000, false);
    if (b < 0) {
        finish(false, b == -2 ? "cancelled before the start" : "no 'C'", now_);
        co_return;
    }
    std::string info = std::string(batch_file_name) + '\0' + std::to_string(data_.size()) + " 14727244420 100644";
    // The zeros fill block 0 up to its fixed length. resize would also cut a longer info, so name
    // and fields together must fit in 128 bytes.
    info.resize(128, '\0');
    bool acked = co_await send_until_acked(crc16_block(SOH, 0, info));
    if (!acked) {
        finish(false, "block 0 not acknowledged", now_);
        co_return;
    }
    // A NAK is taken here as well as a 'C': block 0 is already acknowledged, so either one asks
    // for the first data block.
    b = co_await wait_for_c(60'000, true);
    if (b < 0) {
        finish(false, b == -2 ? "cancelled after block 0" : "no 'C' after block 0", now_);
        co_return;
    }
    // 1 KiB blocks while a whole one is left, 128-byte ones for the rest.
    // (No fall-back to short blocks on errors: a long block whose ACKs were
    // lost would be taken twice, its number being a block's, not a place.)
    size_t at = 0;
    int number = 1;
    while (at < data_.size()) {
        // For 2500 bytes this gives two blocks of 1024, then four of 128 for the remaining 452.
        // The last of them holds 68 bytes of data and 60 of padding, and `at` ends at 2560, past
        // the size, which ends the loop. Empty data sends no block at all and goes straight to
        // EOT.
        const bool long_block = data_.size() - at >= 1024;
        const size_t n = long_block ? 1024 : 128;
        std::string chunk = data_.substr(at, n);
        // The receiver cannot tell this padding from data; it needs the size in block 0 to cut it
        // off.
        chunk.resize(n, '\x1A');
        std::string block = crc16_block(long_block ? STX : SOH, number, chunk);
        acked = co_await send_until_acked(std::move(block));
        if (!acked) {
            send(std::string(8, char(CAN)));
            finish(false, "block " + std::to_string(number) + " not acknowledged", now_);
            co_return;
        }
        at += n;
        ++number;
    }
    bool eot_acked = false;
    // A receiver may well NAK the first EOT to make sure that it is real, as YmodemReceiver does,
    // so a NAK is an ordinary step here. Any answer but ACK or a cancel, and silence too, sends
    // EOT again.
    for (int tries = 0; tries < max_errors && !eot_acked; tries++) {
        co_await send_all(std::string(1, char(EOT)));
        flush_input();
        const int a = co_await answer(answer_wait_ms);
        if (a == -2) break;
        eot_acked = a == ACK;
    }
    if (!eot_acked) {
        finish(false, "EOT not acknowledged", now_);
        co_return;
    }
    b = co_await wait_for_c(60'000, false);
    if (b < 0) {
        finish(false, "no 'C' for the end of the batch", now_);
        co_return;
    }
    // The first byte of this block is a NUL where the file name would start, and an empty name
    // means that no more files follow.
    acked = co_await send_until_acked(crc16_block(SOH, 0, std::string(128, '\0')));
    if (!acked) {
        finish(false, "the empty block 0 not acknowledged", now_);
        co_return;
    }
    finish(true, "batch done", now_);
}

// ---------------------------------------------------------------- Ymodem receiver

YmodemReceiver::YmodemReceiver() = default;

// Until the line has been quiet for a second.
Task<> YmodemReceiver::purge() {
    for (;;) {
        const int b = co_await Read{this, now_ + char_wait_ms * ms};
        if (b < 0) break;
    }
}

// first_wait_ms limits only the wait for the start of a packet; after that each byte has a second
// of its own. A bad packet is returned without reading what is left of it, so the caller must
// purge() before it sends a NAK, or the rest would be taken for new packets.
Task<YmodemReceiver::Packet> YmodemReceiver::read_packet(int64_t first_wait_ms) {
    const int64_t end = now_ + first_wait_ms * ms;
    int b;
    for (;;) {
        b = co_await Read{this, end};
        if (b < 0) co_return Packet{Got::timeout, 0, {}};
        if (b == EOT) co_return Packet{Got::eot, 0, {}};
        if (b == CAN) {
            const int next = co_await Read{this, now_ + char_wait_ms * ms};
            if (next == CAN) co_return Packet{Got::cancel, 0, {}};
            continue;
        }
        if (b == SOH || b == STX) break;
        // Anything else where a block begins is a damaged one: what is
        // left of it goes by before the NAK.
        co_return Packet{Got::bad, 0, {}};
    }
    const size_t length = b == STX ? 1024 : 128;
    std::string raw;
    // Number, complement, data and two CRC bytes: 132 bytes after SOH, 1028 after STX.
    while (raw.size() < length + 4) {
        const int c = co_await Read{this, now_ + char_wait_ms * ms};
        if (c < 0) co_return Packet{Got::bad, 0, {}};
        raw += char(c);
    }
    const int number = uint8_t(raw[0]);
    // A number and its complement differ in every bit, so the XOR is 0xFF, as for 05 and FA.
    if ((number ^ uint8_t(raw[1])) != 0xFF) co_return Packet{Got::bad, 0, {}};
    const std::string data = raw.substr(2, length);
    const uint16_t crc = fixture::crc_bitwise(data);
    if (uint8_t(raw[length + 2]) != (crc >> 8) || uint8_t(raw[length + 3]) != (crc & 0xFF)) co_return Packet{Got::bad, 0, {}};
    co_return Packet{Got::block, number, data};
}

Task<> YmodemReceiver::procedure() {
    auto give_up = [this](const std::string& why) {
        send(std::string(8, char(CAN)));
        finish(false, why, now_);
    };
    // One round for each file; the way out with success is a block 0 with an empty name. files
    // counts those whose EOT was acknowledged, and once it is above 0 a cancel or a silent sender
    // no longer makes the session a failure.
    for (int files = 0;; files++) {
        // Block 0: asked with 'C' until it comes.
        int errors = 0;
        uint8_t ask = 'C';
        Packet p{Got::timeout, 0, {}};
        for (;;) {
            if (ask) send_byte(ask);
            ask = 'C';
            p = co_await read_packet(answer_wait_ms);
            if (p.got == Got::block && p.number == 0) break;
            if (p.got == Got::cancel) {
                finish(files > 0, "cancelled by the sender", now_);
                co_return;
            }
            // The sender is still repeating its EOT. The ACK is followed by a fresh 'C' from the
            // top of the loop, and the round is not counted as an error.
            if (p.got == Got::eot && files > 0) {
                send_byte(ACK);  // the ACK of the last EOT was lost
                continue;
            }
            // A good block with a number other than 0 is treated like a damaged one, since without
            // the name and size there is no file to put it in.
            if (p.got == Got::bad || p.got == Got::block) {
                co_await purge();
                ask = NAK;
            }
            if (++errors >= max_errors) {
                // A file whose EOT was ACKed is in, whatever follows.
                if (files > 0) finish(true, "file in; the end of the batch never came", now_);
                else give_up("no block 0");
                co_return;
            }
        }
        send_byte(ACK);
        const size_t name_end = p.data.find('\0');
        if (name_end == 0) {
            finish(true, "end of batch after " + std::to_string(files) + " file(s)", now_);
            co_return;
        }
        // -1 stands for an unknown size, in which case the padding of the last block stays in the
        // file.
        const long size = name_end == std::string::npos ? -1 : number_after(p.data, name_end + 1);
        // The ACK above took block 0; this separate 'C' asks for the data, and the sender waits
        // for both.
        send_byte('C');
        std::string file;
        // expected is a running count that does not wrap; only its low byte is compared with the
        // line, so block 256 is expected as number 0.
        int expected = 1, eots = 0;
        errors = 0;
        for (;;) {
            p = co_await read_packet(answer_wait_ms);
            if (p.got == Got::block) {
                // Data after an EOT shows that the EOT was false, so the next one must be
                // confirmed from the start again.
                eots = 0;
                if (p.number == (expected & 0xFF)) {
                    file += p.data;
                    ++expected;
                    errors = 0;
                    send_byte(ACK);
                } else if (p.number == ((expected - 1) & 0xFF)) {
                    send_byte(ACK);  // a repeat: ours was lost
                    // The repeat is of block 0, so the 'C' that followed its ACK may be lost too,
                    // and the sender would wait for it in vain.
                    if (expected == 1) send_byte('C');
                } else {
                    // Any other number means that a block is missing or that the two sides have
                    // lost count. Ymodem has no way to ask for a certain block, so the session
                    // cannot be mended.
                    give_up("block " + std::to_string(p.number) + " out of sequence, " + std::to_string(expected) +
                            " expected");
                    co_return;
                }
                continue;
            }
            if (p.got == Got::cancel) {
                finish(false, "cancelled by the sender", now_);
                co_return;
            }
            if (p.got == Got::eot) {
                // The first EOT is NAKed once the line is quiet: a damaged
                // byte is not an end, nor is an EOT within a damaged block.
                if (eots++ == 0) {
                    co_await purge();
                    send_byte(NAK);
                    continue;
                }
                send_byte(ACK);
                break;
            }
            if (p.got == Got::bad) co_await purge();
            if (++errors >= max_errors) {
                give_up("too many errors");
                co_return;
            }
            // Before the first data block a silence may mean that the 'C' was lost, so it is sent
            // again; later, or after damage, a NAK asks for the current block.
            send_byte(p.got == Got::timeout && expected == 1 ? 'C' : NAK);
        }
        // Cuts the padding: 2560 bytes received for a size of 2500 become 2500. A file shorter
        // than its stated size is left as it is.
        if (size >= 0 && size_t(size) <= file.size()) file.resize(size_t(size));
        // Set only after the EOT was acknowledged, so a transfer that breaks off leaves file_
        // untouched.
        file_ = file;
    }
}

// ---------------------------------------------------------------- Zmodem frames

ZReader::Event ZReader::end_header() {
    // The reader goes back to looking for a header, even after one that announces data. A caller
    // that wants the subpackets must call expect_subpacket() before it feeds the next byte.
    state_ = seek;
    std::string h;
    if (format_ == 'B') {
        // Fourteen digits make seven bytes: the type, four of position and two of CRC.
        for (size_t i = 0; i < body_.size(); i += 2) h += char(hex_value(uint8_t(body_[i])) * 16 + hex_value(uint8_t(body_[i + 1])));
    } else {
        h = body_;
    }
    const std::string head = h.substr(0, 5);
    bool good;
    // The byte orders differ: CRC-32 comes low byte first, CRC-16 high byte first. Both cover the
    // type and the position.
    if (format_ == 'C') {
        const uint32_t crc = crc32_of(head);
        uint32_t got = 0;
        for (int i = 0; i < 4; i++) got |= uint32_t(uint8_t(h[5 + i])) << (8 * i);
        good = crc == got;
    } else {
        const uint16_t crc = fixture::crc_bitwise(head);
        good = uint8_t(h[5]) == (crc >> 8) && uint8_t(h[6]) == (crc & 0xFF);
    }
    if (!good) return bad_header;
    type = uint8_t(head[0]);
    position = 0;
    // Low byte first, so 00 04 00 00 is position 1024. Type and position are written only after
    // the CRC agreed, so a damaged header leaves the values of the one before.
    for (int i = 0; i < 4; i++) position |= uint32_t(uint8_t(head[1 + i])) << (8 * i);
    header_crc32 = format_ == 'C';
    return header;
}

// Takes one byte and returns none until a header or subpacket is complete or found damaged. The
// results lie in type, position, packet and frame_end until the next ones overwrite them, so a
// caller must use them before it feeds on.
ZReader::Event ZReader::feed(uint8_t b) {
    // Five CANs in a row end the session, whatever was being read.
    if (b == CAN) {
        // CAN and ZDLE are the same byte, so the first four also pass through the states below as
        // escapes. Sound data cannot add up to five, because an escaped ZDLE is sent as ZDLE and
        // 0x58.
        if (++cans_ >= 5) {
            cans_ = 0;
            state_ = seek;
            return cancelled;
        }
    } else {
        cans_ = 0;
    }
    const uint8_t low = b & 0x7F;
    switch (state_) {
    case seek:
        if (b == ZPAD) state_ = pad;
        return none;
    case pad:
        if (b == ZDLE) state_ = format;
        else if (b != ZPAD) state_ = seek;
        return none;
    case format:
        if (b == 'A' || b == 'B' || b == 'C') {
            format_ = b;
            body_.clear();
            escape_ = false;
            state_ = b == 'B' ? hex : binary;
        } else {
            // A '*' here may already be the padding of the next header, so it is not thrown away.
            state_ = b == ZPAD ? pad : seek;
        }
        return none;
    case hex:
        if (!is_hex_digit(b)) {
            state_ = seek;
            return bad_header;
        }
        body_ += char(b);
        return body_.size() == 14 ? end_header() : none;
    case binary:
    case data:
    case check: {
        // The parity bit is masked off, so 0x11 and 0x91 are both dropped. A sender that has such
        // a byte in its data must escape it, 0x11 as ZDLE 0x51.
        if (!escape_ && (low == XON || low == XOFF)) return none;  // flow control, not data
        if (!escape_ && b == ZDLE) {
            escape_ = true;
            return none;
        }
        uint8_t v = b;
        if (escape_) {
            escape_ = false;
            // These letters end a subpacket only in data; in a header or a CRC they are a broken
            // escape. body_ is emptied because it collects the CRC bytes next.
            if (state_ == data && (b == ZCRCE || b == ZCRCG || b == ZCRCQ || b == ZCRCW)) {
                frame_end = b;
                state_ = check;
                body_.clear();
                return none;
            }
            if (b == 'l') v = 0x7F;
            else if (b == 'm') v = 0xFF;
            else if ((b & 0x60) == 0x40) v = b ^ 0x40;
            else {
                const bool in_header = state_ == binary;
                state_ = seek;
                return in_header ? bad_header : bad_subpacket;
            }
        }
        if (state_ == binary) {
            body_ += char(v);
            return body_.size() == size_t(format_ == 'C' ? 9 : 7) ? end_header() : none;
        }
        if (state_ == data) {
            data_ += char(v);
            // If the end of a subpacket is damaged, the bytes after it would be gathered as data
            // without limit; this stops it and lets the caller ask again.
            if (data_.size() > 8192) {
                state_ = seek;
                return bad_subpacket;
            }
            return none;
        }
        body_ += char(v);
        if (body_.size() < size_t(crc32_ ? 4 : 2)) return none;
        // The CRC covers the end byte too, so a damaged one, which would change what is expected
        // next, is caught.
        const std::string covered = data_ + char(frame_end);
        bool good;
        if (crc32_) {
            uint32_t got = 0;
            for (int i = 0; i < 4; i++) got |= uint32_t(uint8_t(body_[i])) << (8 * i);
            good = crc32_of(covered) == got;
        } else {
            const uint16_t crc = fixture::crc_bitwise(covered);
            good = uint8_t(body_[0]) == (crc >> 8) && uint8_t(body_[1]) == (crc & 0xFF);
        }
        if (!good) {
            state_ = seek;
            return bad_subpacket;
        }
        packet = data_;
        data_.clear();
        // After ZCRCG and ZCRCQ the reader stays in the frame and takes the next subpacket with no
        // new call; after the others it looks for a header.
        state_ = frame_end == ZCRCG || frame_end == ZCRCQ ? data : seek;
        return subpacket;
    }
    }
    return none;
}

// ---------------------------------------------------------------- Zmodem sender

ZmodemSender::ZmodemSender(std::string data) : data_(std::move(data)) {}

std::string ZmodemSender::header(int type, uint32_t p) const {
    return crc32_ ? zpeer::bin32_header(type, p) : zpeer::bin16_header(type, p);
}

// Each byte waits for line_free(), so the data goes out at the line's pace and the sender can turn
// back soon after a ZRPOS instead of having the whole file queued.
Task<> ZmodemSender::write_all(std::string bytes) {
    for (char c : bytes) {
        co_await line_free();
        send_byte(uint8_t(c));
    }
}

// (Arguments of coroutines by value, and no temporaries of a conditional
// in a co_await: GCC 12 destroys those twice.)
Task<> ZmodemSender::send_subpacket(std::string data, uint8_t end) {
    std::string bytes;
    if (crc32_) bytes = zpeer::subpacket32(data, char(end));
    else bytes = zpeer::subpacket16(data, char(end));
    co_await write_all(std::move(bytes));
}

// The header's type, -1 on time-out or -2 on a cancel. Damaged headers are passed over without
// extending the deadline. Bytes after the header stay in ring_ for the next call, and bytes
// already there are read before the clock is looked at.
Task<int> ZmodemSender::next_header(int64_t wait_ms) {
    const int64_t end = now_ + wait_ms * ms;
    for (;;) {
        while (!ring_.empty()) {
            const uint8_t b = ring_.front();
            ring_.pop_front();
            const ZReader::Event e = reader_.feed(b);
            if (e == ZReader::header) co_return reader_.type;
            if (e == ZReader::cancelled) co_return -2;
        }
        if (now_ >= end) co_return -1;
        co_await Until{this, end, true};
    }
}

// Looks at what has arrived without waiting, so that the data keeps flowing. The caller sets *type
// to -1 first, and it stays so if no header came. A cancel wins over everything seen before it.
void ZmodemSender::drain(int* type) {
    while (!ring_.empty()) {
        const uint8_t b = ring_.front();
        ring_.pop_front();
        const ZReader::Event e = reader_.feed(b);
        if (e == ZReader::cancelled) {
            *type = -2;
            return;
        }
        // A ZRPOS is kept over a later ZACK: it is the one that matters.
        if (e == ZReader::header && !(*type == ZRPOS && reader_.type == ZACK)) *type = reader_.type;
    }
}

// ZRQINIT until ZRINIT, ZFILE until ZRPOS, data frames, ZEOF until the next ZRINIT, then ZFIN. The
// receiver decides where the data starts and may move it back at any time, so pos follows its
// ZRPOS.
Task<> ZmodemSender::procedure() {
    auto fail = [this](const std::string& why) { finish(false, why, now_); };
    int t = -1;
    for (int tries = 0;; tries++) {
        if (tries == max_errors) {
            fail("no ZRINIT");
            co_return;
        }
        co_await write_all(hex_header(ZRQINIT, 0));
        t = co_await next_header(answer_wait_ms);
        if (t == ZRINIT || t == -2) break;
    }
    if (t == -2) {
        fail("cancelled before the start");
        co_return;
    }
    // The capabilities lie in the top byte of the ZRINIT's position. This one choice sets the CRC
    // of all binary headers and subpackets from here on; the hex headers keep CRC-16.
    crc32_ = ((reader_.position >> 24) & CANFC32) != 0;

    const long size = long(data_.size());
    std::string info = std::string(batch_file_name) + '\0' + std::to_string(size) + " 14727244420 100644 0 1 " +
                       std::to_string(size);
    info += '\0';
    long pos = -1;
    for (int errors = 0; pos < 0;) {
        flush_input();  // ZRINITs of a receiver that asked more than once
        co_await write_all(header(ZFILE, ZCBIN << 24));
        co_await send_subpacket(info, ZCRCW);
        for (;;) {
            t = co_await next_header(answer_wait_ms);
            if (t != ZCRC) break;
            // The receiver has the start of the file: the CRC of that part.
            const uint32_t n = reader_.position;
            // A position of 0 asks for the CRC of the whole file. The answer does not count as an
            // error and ZFILE is not sent again; the loop just waits for the next header.
            std::string answer = hex_header(ZCRC, crc32_of(data_.substr(0, n == 0 ? data_.size() : n)));
            co_await write_all(std::move(answer));
        }
        if (t == ZRPOS) {
            pos = long(reader_.position);
        } else if (t == ZSKIP || t == -2 || t == ZABORT || t == ZFIN || t == ZCAN) {
            fail(t == ZSKIP ? "file skipped" : "cancelled at ZFILE");
            co_return;
        } else if (++errors >= max_errors) {
            fail("no ZRPOS for ZFILE");
            co_return;
        }
    }
    // Keeps size - pos from going negative. With pos at size, or an empty file, one empty
    // subpacket ending in ZCRCE goes out and then ZEOF.
    if (pos > size) pos = size;

    // The data: subpackets of 1 KiB, ZCRCQ on every eighth and ZCRCW on
    // every sixteenth, ZCRCE on the last; a ZRPOS takes it back.
    int errors = 0;
    long best_rpos = pos;
    bool file_done = false;
    while (!file_done) {
        // Every round opens a new frame at pos, after a ZCRCW as well as after a step back, and
        // the count of subpackets starts again at 0.
        co_await write_all(header(ZDATA, uint32_t(pos)));
        int sub = 0;
        bool again = false;
        for (;;) {
            const long n = std::min<long>(1024, size - pos);
            const bool last = pos + n >= size;
            // The order of the tests matters: the last subpacket is ZCRCE whatever its count, and
            // the sixteenth, sub 15, also fits the test for ZCRCQ. A frame thus holds at most 16
            // KiB before the sender stops for a ZACK.
            const uint8_t end = last ? ZCRCE : sub % 16 == 15 ? ZCRCW : sub % 8 == 7 ? ZCRCQ : ZCRCG;
            const long start = pos;
            co_await send_subpacket(data_.substr(size_t(pos), size_t(n)), end);
            pos += n;
            ++sub;
            int got = -1;
            drain(&got);
            if (end == ZCRCW && got != ZRPOS && got != -2) {
                co_await all_sent();
                for (;;) {
                    got = co_await next_header(answer_wait_ms);
                    // A ZACK with another position belongs to an earlier ZCRCQ and is passed over;
                    // any other header, or silence, ends the wait.
                    if (got != ZACK || reader_.position == uint32_t(pos)) break;
                }
                if (got == -1) {
                    // No answer came, so the last subpacket is sent again in a new frame, as it
                    // may not have arrived.
                    pos = start;
                    again = true;
                }
            }
            if (got == -2 || got == ZABORT || got == ZFIN || got == ZCAN || got == ZSKIP) {
                fail("cancelled in the data");
                co_return;
            }
            if (got == ZRPOS) {
                pos = std::min<long>(long(reader_.position), size);
                again = true;
            }
            if (again || end == ZCRCW) break;
            if (last) break;
        }
        if (again) {
            // Only a restart beyond the farthest one so far counts as progress. A receiver that
            // keeps asking for the same place uses up the errors instead of holding the sender for
            // ever.
            if (pos > best_rpos) {
                best_rpos = pos;
                errors = 0;
            } else if (++errors >= max_errors) {
                fail("too many ZRPOS");
                co_return;
            }
            continue;
        }
        if (pos < size) continue;  // after a ZCRCW: a new ZDATA
        // ZEOF until the ZRINIT that says the file is in.
        for (;;) {
            co_await write_all(header(ZEOF, uint32_t(size)));
            // ZACKs still on their way from the data say nothing about the end of the file, so
            // they do not cause another ZEOF.
            do t = co_await next_header(answer_wait_ms);
            while (t == ZACK);
            if (t == ZRINIT) {
                file_done = true;
                break;
            }
            if (t == -2 || t == ZABORT || t == ZCAN || t == ZFIN || t == ZSKIP) {
                fail("cancelled at ZEOF");
                co_return;
            }
            if (++errors >= max_errors) {
                fail("no ZRINIT for ZEOF");
                co_return;
            }
            if (t == ZRPOS) {
                // The receiver lacks the end of the file. file_done is still false, so the outer
                // loop sends the data again from here and then a new ZEOF.
                pos = std::min<long>(long(reader_.position), size);
                break;
            }
        }
    }
    for (int tries = 0; tries < max_errors; tries++) {
        co_await write_all(hex_header(ZFIN, 0));
        t = co_await next_header(answer_wait_ms);
        if (t == ZFIN) {
            co_await write_all("OO");
            co_await all_sent();
            finish(true, "session done", now_);
            co_return;
        }
        if (t == -2) break;
    }
    // The file was confirmed by its ZRINIT; only the goodbye was lost.
    finish(true, "file done, no ZFIN back", now_);
}

// ---------------------------------------------------------------- Zmodem receiver

ZmodemReceiver::ZmodemReceiver(std::string have) : file_(std::move(have)) {}

// Unlike the sender's next_header, this returns damaged headers and subpackets too, because the
// receiver must answer them with a ZNAK or ZRPOS. -1 means that the time ran out.
Task<int> ZmodemReceiver::next_event(int64_t wait_ms) {
    const int64_t end = now_ + wait_ms * ms;
    for (;;) {
        while (!ring_.empty()) {
            const uint8_t b = ring_.front();
            ring_.pop_front();
            const ZReader::Event e = reader_.feed(b);
            if (e != ZReader::none) co_return e;
        }
        if (now_ >= end) co_return -1;
        co_await Until{this, end, true};
    }
}

Task<> ZmodemReceiver::procedure() {
    const uint32_t flags = (CANFDX | CANOVIO | CANFC32) << 24;
    // The part already held is set aside, and file_ starts empty. From here on pos equals
    // file_.size(), so a ZRPOS with pos asks for exactly the next missing byte.
    const std::string have = file_;
    file_.clear();
    // A file whose ZEOF came at our place is in, whatever follows.
    auto give_up = [this](const std::string& why) {
        if (complete_) {
            finish(true, "file in; then " + why, now_);
            return;
        }
        send(std::string(8, char(CAN)) + std::string(8, '\b'));
        finish(false, why, now_);
    };
    const int64_t began = now_;
    long pos = 0;
    bool in_file = false;
    int errors = 0;
    bool eof_ignored = false;
    send(hex_header(ZRINIT, flags));
    for (;;) {
        // The error count goes back to 0 with each good subpacket, so it alone cannot end a
        // session that creeps on; this limit on the total time does.
        if (now_ - began > 2 * strict_give_up) {
            give_up("the session goes on for ever");
            co_return;
        }
        // An error may have left the reader in the middle of a subpacket, so each round starts
        // from the search for a header.
        reader_.expect_header();
        // After a ZEOF at another place, the ZRPOS of a time-out comes
        // sooner than the sender's next ZEOF.
        int e = co_await next_event(eof_ignored ? answer_wait_ms / 2 : answer_wait_ms);
        eof_ignored = false;
        if (e == ZReader::cancelled) {
            finish(complete_, "cancelled by the sender", now_);
            co_return;
        }
        if (e != ZReader::header) {
            if (++errors >= max_errors) {
                give_up("too many errors");
                co_return;
            }
            // Within the file the sender needs to know where to go on. Outside it, silence repeats
            // the invitation, while a damaged header is refused with ZNAK so that the sender
            // repeats it.
            if (in_file) send(hex_header(ZRPOS, uint32_t(pos)));
            else send(hex_header(e == -1 ? ZRINIT : ZNAK, e == -1 ? flags : 0));
            continue;
        }
        const int type = reader_.type;
        if (type == ZRQINIT) {
            send(hex_header(ZRINIT, flags));
        } else if (type == ZSINIT || type == ZFILE) {
            // Subpackets carry the same kind of CRC as the header before them, so this must be
            // taken from the header just read.
            reader_.expect_subpacket(reader_.header_crc32);
            e = co_await next_event(answer_wait_ms);
            if (e == ZReader::cancelled) {
                finish(complete_, "cancelled by the sender", now_);
                co_return;
            }
            if (e != ZReader::subpacket) {
                if (++errors >= max_errors) {
                    give_up("too many errors");
                    co_return;
                }
                send(hex_header(ZNAK, 0));
                continue;
            }
            if (type == ZSINIT) {
                send(hex_header(ZACK, 1));
                continue;
            }
            if (in_file || complete_) {
                // Our ZRPOS was lost (or the file is done and the ZRINIT was).
                send(complete_ ? hex_header(ZRINIT, flags) : hex_header(ZRPOS, uint32_t(pos)));
                continue;
            }
            const std::string info = reader_.packet;
            const size_t name_end = info.find('\0');
            const long size = name_end == std::string::npos ? -1 : number_after(info, name_end + 1);
            pos = 0;
            // Resuming makes sense only when the sender's file is longer than the part held here.
            // With an equal, smaller or unknown size the file is taken from the start.
            if (!have.empty() && size > long(have.size())) {
                // The part here is the start of the sender's file if the
                // CRCs agree; else it comes again whole.
                for (int tries = 0; tries < 3; tries++) {
                    send(hex_header(ZCRC, uint32_t(have.size())));
                    reader_.expect_header();
                    int h = co_await next_event(answer_wait_ms);
                    if (h == ZReader::cancelled) {
                        finish(complete_, "cancelled by the sender", now_);
                        co_return;
                    }
                    if (h == ZReader::header && reader_.type == ZCRC) {
                        // In an answer to ZCRC the position field holds the CRC. If it differs,
                        // file_ stays empty and pos 0, so the whole file is asked for; three
                        // failed tries end the same way.
                        if (reader_.position == crc32_of(have)) {
                            file_ = have;
                            pos = long(have.size());
                        }
                        break;
                    }
                }
            }
            in_file = true;
            send(hex_header(ZRPOS, uint32_t(pos)));
        } else if (type == ZDATA) {
            if (!in_file) {
                send(hex_header(ZRINIT, flags));
                continue;
            }
            if (long(reader_.position) != pos) {
                // Data at another place: ignored, asked for ours.
                if (++errors >= max_errors) {
                    give_up("too many errors");
                    co_return;
                }
                // The reader is not told to expect subpackets, so the data of this frame goes by
                // while it looks for the next header.
                send(hex_header(ZRPOS, uint32_t(pos)));
                continue;
            }
            reader_.expect_subpacket(reader_.header_crc32);
            for (;;) {
                e = co_await next_event(answer_wait_ms);
                if (e == ZReader::cancelled) {
                    finish(complete_, "cancelled by the sender", now_);
                    co_return;
                }
                if (e != ZReader::subpacket) {
                    if (++errors >= max_errors) {
                        give_up("too many errors");
                        co_return;
                    }
                    // Subpackets already on their way are skipped, since the outer loop takes data
                    // again only from a ZDATA at pos.
                    send(hex_header(ZRPOS, uint32_t(pos)));
                    break;
                }
                // Only subpackets with a good CRC come here, and both lines must change together
                // to keep pos equal to the size of file_.
                file_ += reader_.packet;
                pos += long(reader_.packet.size());
                errors = 0;
                const uint8_t end = reader_.frame_end;
                if (end == ZCRCW || end == ZCRCQ) send(hex_header(ZACK, uint32_t(pos)));
                if (end == ZCRCW || end == ZCRCE) break;
            }
        } else if (type == ZEOF) {
            // A ZEOF at another place than ours is ignored.
            if (in_file && long(reader_.position) == pos) {
                // The sender's end agrees with the bytes held, so nothing is missing. complete_ is
                // not taken back, and later failures are reported as a file that is in.
                in_file = false;
                complete_ = true;
            }
            eof_ignored = in_file;
            // Also answers a repeated ZEOF after the file is complete, when the first ZRINIT was
            // lost.
            if (complete_ && !in_file) send(hex_header(ZRINIT, flags));
        } else if (type == ZFIN) {
            send(hex_header(ZFIN, 0));
            // The sender's "OO", or a quiet line.
            int os = 0;
            // Each byte gets a new two seconds and bytes other than 'O' are passed over. The
            // verdict does not depend on them, since the sender may have left already.
            while (os < 2) {
                const int b = co_await Read{this, now_ + 2000 * ms};
                if (b < 0) break;
                if (b == 'O') ++os;
            }
            if (complete_) finish(true, "session done, " + std::to_string(file_.size()) + " bytes", now_);
            else finish(false, "session ended without the file", now_);
            co_return;
        }
        // Other headers (ZACK, ZNAK ...) need nothing here.
    }
}

}  // namespace fault

// Zmodem: the receiver answers with hex headers as lrzsz's rz does, takes
// 16- and 32-bit frames, and goes back with ZRPOS after a bad subpacket or
// a silence; the sender streams subpackets of up to 1 KiB as far as the
// receiver's ZRINIT and its ZACKs allow and goes back to where a ZRPOS
// says. Commands and the attention string a sender may give are read and
// never acted on.
#include "transfer/zmodem.h"

#include "platform/console.h"
#include "platform/files.h"
#include "serial/serial_port.h"
#include "serial/status_line.h"
#include "settings/settings.h"
#include "transfer/batch_files.h"
#include "transfer/batch_status.h"
#include "transfer/crc32.h"
#include "transfer/line_coding.h"
#include "transfer/zmodem_frames.h"

namespace {

using zm::Event;
using zm::Header;

// lrzsz's numbers: ten seconds for a header or a subpacket, ten tries
// (max_errors, as in the other protocols).
constexpr int header_wait_ms = 10'000;
// A damaged header and then quiet: the receiver has said its piece, and
// waits for us.
constexpr int damaged_answer_ms = 1'000;
// Keys are looked at every so many bytes of a stream, and every so many
// milliseconds of quiet.
constexpr int key_look_bytes = 512;
constexpr int key_look_ms = 32;
// What we can do: full duplex, receive while writing, 32-bit frames. The
// sender may stream no more than our buffer size before it waits for a
// ZACK: a line faster than we read (a pipe, a socket without pacing) would
// otherwise overrun the receive ring, and every data byte may come
// escaped, twice its size.
constexpr uint8_t our_capabilities = zm::CANFDX | zm::CANOVIO | zm::CANFC32;
constexpr uint16_t our_buffer = 1024;

zm::Reader reader;
zm::Output out;
zm::Escaping escaping;

// The wait for an event ended by the user (^X, or a give-up at the CTS wait).
bool user_cancelled = false;

Spotter terminal_spotter;
Spotter start_spotter;
// A receiver's ZRINIT shown in terminal mode (rz started before PgUp), and
// when; -1: none lately.
Spotter terminal_init_spotter;
int64_t init_shown_ms = -1;
// rz asks again every ten seconds, ten times.
constexpr int64_t receiver_patience_ms = 100'000;

void send_output() {
    for (int16_t i = 0; i < out.length; ++i) write_byte(out.bytes[i]);
    out.length = 0;
}

void send_hex(const Header& h) {
    out.length = 0;
    zm::hex_header(out, h);
    send_output();
}

void send_hex(uint8_t type, uint32_t position) { send_hex(zm::make_header(type, position)); }

bool ctrl_x_pressed() {
    if (line_given_up()) return true;
    if (!key_waiting()) return false;
    return read_transfer_key() == CTRL_X;
}

// Feeds the reader until it has something to say; Event::none after
// `wait_ms_left` of quiet, or `total_ms` in all (-1: no limit), or with
// user_cancelled set after ^X.
Event next_event(int wait_ms_left, long total_ms = -1) {
    int quiet = 0, bytes = 0;
    const int64_t began = clock_ms();
    for (;;) {
        const int16_t b = read_byte_timed(0);
        if (b >= 0) {
            quiet = 0;
            if (total_ms >= 0 && clock_ms() - began > total_ms) return Event::none;
            if (++bytes % key_look_bytes == 0 && ctrl_x_pressed()) {
                user_cancelled = true;
                return Event::none;
            }
            const Event e = zm::feed(reader, static_cast<uint8_t>(b));
            if (e != Event::none) return e;
            continue;
        }
        if (quiet % key_look_ms == 0 && ctrl_x_pressed()) {
            user_cancelled = true;
            return Event::none;
        }
        if (quiet >= wait_ms_left) return Event::none;
        // Up to the next byte, key or look at the keys, in one wait.
        int step = key_look_ms - quiet % key_look_ms;
        if (step > wait_ms_left - quiet) step = wait_ms_left - quiet;
        quiet += wait_ms_for_news(step);
    }
}

// The subpacket after a header, or what came instead. One that has not
// ended in the time its longest form takes at the set rate, and a header
// wait more, never will: its end was lost, and what trickles in after it
// (a sender's repeated headers) would hold it open until the sender gives up.
Event read_subpacket() {
    zm::expect_data(reader);
    const long rate = ActiveSettings.baud_rate > 0 ? ActiveSettings.baud_rate : 300;
    const long longest = 2L * zm::max_subpacket + 32;  // every byte escaped, the check too
    return next_event(header_wait_ms, longest * 10'000 / rate + header_wait_ms);
}

// The decimal number at `text[i]` in a file's information; -1 if none.
long number_at(const uint8_t* text, int length, int& i, int base) {
    while (i < length && text[i] == ' ') ++i;
    if (i >= length || text[i] < '0' || text[i] > '9') return -1;
    long value = 0;
    while (i < length && text[i] >= '0' && text[i] < '0' + base) {
        if (value < 0x7FFFFFF) value = value * base + (text[i] - '0');
        ++i;
    }
    return value;
}

}  // namespace

Spot spot_zmodem(Spotter& s, uint8_t type, uint8_t b) {
    const uint8_t c = b & 0x7F;
    switch (s.stage) {
        case 1:  // ZPAD seen
            if (c == zm::ZPAD) return Spot::no;
            if (b == zm::ZDLE) {
                s.stage = 2;
                return Spot::maybe;
            }
            break;
        case 2:  // ZPAD ZDLE
            if (c == zm::ZHEX) {
                s.stage = 3;
                return Spot::maybe;
            }
            if (c == zm::ZBIN || c == zm::ZBIN32) {
                s.stage = 5;
                s.format = c;
                return Spot::maybe;
            }
            break;
        case 3:  // hex: the type's high digit
            if (c == '0') {
                s.stage = 4;
                return Spot::maybe;
            }
            break;
        case 4:
            if (c == "0123456789abcdef"[type & 15]) {
                s.stage = 0;
                s.format = zm::ZHEX;
                return Spot::found;
            }
            break;
        case 5:  // binary: the type itself
            if (b == type) {
                s.stage = 0;
                return Spot::found;
            }
            break;
        default:
            break;
    }
    s.stage = c == zm::ZPAD ? 1 : 0;
    return Spot::no;
}

// ---- receiving

namespace {

struct Reception {
    bool in_file = false;
    long offset = 0;
    int16_t errors = 0;  // in a row, without progress
    int16_t files_received = 0;
    bool sender_cancelled = false;
    bool given_up = false;
    bool finished = false;
};
Reception zr;

void send_init() {
    Header h = zm::make_flags(zm::ZRINIT, our_capabilities);
    h.p[0] = static_cast<uint8_t>(our_buffer & 0xFF);
    h.p[1] = static_cast<uint8_t>(our_buffer >> 8);
    send_hex(h);
}

// Where the sender is to go on from: ZRPOS in a file, ZRINIT before one.
void ask_again() {
    if (zr.in_file) send_hex(zm::ZRPOS, static_cast<uint32_t>(zr.offset));
    else send_init();
}

// One more error in a row; true when that is too many.
bool receive_error(std::string_view why) {
    progress_error(why);
    if (++zr.errors < max_errors) return false;
    show_batch_status(batch_message_line, "Maximum errors exceeded.");
    zr.given_up = true;
    return true;
}

// The sender's CRC-32 of the first `bytes` bytes of its file, asked with
// ZCRC; -1 if it does not answer.
long sender_crc(long bytes) {
    for (int tries = 0; tries < 3; ++tries) {
        send_hex(zm::ZCRC, static_cast<uint32_t>(bytes));
        for (;;) {
            const Event e = next_event(header_wait_ms);
            if (user_cancelled || e == Event::cancelled || e == Event::none) {
                zr.sender_cancelled = e == Event::cancelled;
                if (e != Event::none || user_cancelled) return -2;
                break;
            }
            if (e != Event::header) continue;
            if (reader.header.type == zm::ZCRC) return static_cast<long>(zm::position_of(reader.header));
            if (reader.header.type == zm::ZFILE) {
                // The sender did not hear our ZCRC and offers the file
                // again: its data goes by, and we ask once more.
                read_subpacket();
            }
            break;
        }
    }
    return -1;
}

// The file information of a ZFILE: name, then size and the rest in
// decimal and octal. False when the batch is to end.
bool take_file(const zm::Reader& r) {
    Str<80> name;
    int i = 0;
    while (i < r.length && r.data[i] != 0) ++i;
    const bool named = name_from_sender(r.data, i, name);
    ++i;
    const long size = number_at(r.data, r.length, i, 10);
    const long seconds = number_at(r.data, r.length, i, 8);  // since 1970, 0: none
    number_at(r.data, r.length, i, 8);  // the mode
    number_at(r.data, r.length, i, 10); // the serial number
    const long files_left = number_at(r.data, r.length, i, 10);
    Progress& p = progress;
    ++p.file_number;
    if (files_left > 0 && files_left < 10000) p.file_total = static_cast<int16_t>(p.file_number + files_left - 1);
    progress_file(named ? name.view() : std::string_view("(no name)"), size, 0);
    if (!named) {
        progress_error("Name refused.");
        send_hex(zm::ZSKIP, 0);
        return true;
    }
    const long local = resume_allowed() ? local_file_size(name) : -1;
    if (local > 0 && size > local) {
        const long theirs = sender_crc(local);
        if (theirs == -2) return false;
        if (theirs >= 0 && static_cast<uint32_t>(theirs) == local_file_crc(name, local) &&
            open_incoming_to_resume(name, local)) {
            dos_time_of(seconds, incoming.date, incoming.time);
            show_batch_status(batch_message_line, "Resuming.");
            zr.in_file = true;
            zr.offset = local;
            progress_file(name.view(), size, local);
            send_hex(zm::ZRPOS, static_cast<uint32_t>(local));
            return true;
        }
    }
    switch (open_incoming(name)) {
        case Take::cancel:
            user_cancelled = true;
            return false;
        case Take::skip:
            progress_error("File skipped.");
            send_hex(zm::ZSKIP, 0);
            return true;
        case Take::write:
            break;
    }
    dos_time_of(seconds, incoming.date, incoming.time);
    zr.in_file = true;
    zr.offset = 0;
    progress_file(name.view(), size, 0);
    send_hex(zm::ZRPOS, 0);
    return true;
}

// The subpackets of a ZDATA at our offset. False when the batch is to end.
bool take_data() {
    Event e = read_subpacket();
    for (;;) {
        if (user_cancelled) return false;
        if (e == Event::cancelled) {
            zr.sender_cancelled = true;
            return false;
        }
        if (e == Event::none || e == Event::bad_subpacket) {
            if (receive_error(e == Event::none ? "Timeout." : "CRC error.")) return false;
            zm::expect_header(reader);
            send_hex(zm::ZRPOS, static_cast<uint32_t>(zr.offset));
            return true;
        }
        if (e != Event::subpacket) return true;
        if (!write_incoming(reader.data, reader.length)) {
            show_batch_status(batch_message_line, "Disk write error");
            zr.given_up = true;
            return false;
        }
        zr.offset += reader.length;
        zr.errors = 0;
        progress.done = zr.offset;
        show_progress(false);
        const uint8_t end = reader.frame_end;
        if (end == zm::ZCRCW || end == zm::ZCRCQ) send_hex(zm::ZACK, static_cast<uint32_t>(zr.offset));
        if (end == zm::ZCRCW || end == zm::ZCRCE) return true;
        e = next_event(header_wait_ms);
    }
}

// ZFIN answered: the sender's "OO" is read, or a second goes by.
void end_session() {
    send_hex(zm::ZFIN, 0);
    // The line end of the sender's ZFIN may still come before them.
    int os = 0;
    for (int i = 0; i < 6 && os < 2; ++i) {
        const int16_t b = read_within_ms(1000);
        if (b < 0) break;
        if (b == 'O') ++os;
    }
    zr.finished = true;
}

// Acts on a header; false when the batch is over.
bool take_header(const Header& h) {
    switch (h.type) {
        case zm::ZRQINIT:
            if (!zr.in_file) send_init();
            return true;
        case zm::ZSINIT: {
            // Its attention string is for a receiver that interrupts the
            // sender; ours never sends one.
            const Event e = read_subpacket();
            if (e == Event::subpacket) send_hex(zm::ZACK, 1);
            else send_hex(zm::ZNAK, 0);
            return e != Event::cancelled && !user_cancelled;
        }
        case zm::ZFILE: {
            const Event e = read_subpacket();
            if (user_cancelled) return false;
            if (e == Event::cancelled) {
                zr.sender_cancelled = true;
                return false;
            }
            if (e != Event::subpacket) {
                if (receive_error("Bad file header.")) return false;
                send_hex(zm::ZNAK, 0);
                return true;
            }
            // A ZFILE again: our answer was lost.
            if (zr.in_file) {
                send_hex(zm::ZRPOS, static_cast<uint32_t>(zr.offset));
                return true;
            }
            return take_file(reader);
        }
        case zm::ZDATA:
            if (!zr.in_file) return true;
            if (static_cast<long>(zm::position_of(h)) != zr.offset) {
                if (receive_error("Bad position.")) return false;
                send_hex(zm::ZRPOS, static_cast<uint32_t>(zr.offset));
                return true;
            }
            return take_data();
        case zm::ZEOF:
            if (!zr.in_file) {
                send_init();
                return true;
            }
            // An end at another place is an old one: the data is still coming.
            if (static_cast<long>(zm::position_of(h)) != zr.offset) return true;
            zr.in_file = false;
            if (!finish_incoming()) {
                show_batch_status(batch_message_line, "Disk write error at end of receive.");
                zr.given_up = true;
                return false;
            }
            ++zr.files_received;
            progress.done = zr.offset;
            show_progress(true);
            show_batch_status(batch_message_line, "File received.");
            send_init();
            return true;
        case zm::ZFIN:
            end_session();
            return false;
        case zm::ZCOMMAND: {
            // Never run: the sender is told it failed.
            const Event e = read_subpacket();
            if (e == Event::subpacket) send_hex(zm::ZCOMPL, 1);
            progress_error("Command refused.");
            return e != Event::cancelled && !user_cancelled;
        }
        case zm::ZCHALLENGE:
            send_hex(zm::ZACK, zm::position_of(h));
            return true;
        case zm::ZFREECNT:
            send_hex(zm::ZACK, 0);
            return true;
        case zm::ZABORT:
        case zm::ZFERR:
        case zm::ZCAN:
            zr.sender_cancelled = true;
            return false;
        default:
            ask_again();
            return true;
    }
}

}  // namespace

void zmodem_receive() {
    zr = Reception{};
    progress = Progress{};
    user_cancelled = false;
    zm::reset(reader);
    show_batch_status(batch_file_line, "");
    show_batch_status(batch_mode_line, "Zmodem receive.");
    show_batch_status(batch_message_line, "Press ^X to abort transfer.");
    send_init();
    for (;;) {
        const Event e = next_event(header_wait_ms);
        if (user_cancelled) break;
        if (e == Event::cancelled) {
            zr.sender_cancelled = true;
            break;
        }
        if (e == Event::none) {
            if (receive_error("Timeout.")) break;
            ask_again();
            continue;
        }
        if (e == Event::bad_header) {
            if (receive_error("Bad header.")) break;
            if (zr.in_file) send_hex(zm::ZRPOS, static_cast<uint32_t>(zr.offset));
            continue;
        }
        if (e != Event::header) continue;
        if (!take_header(reader.header)) break;
    }
    if (zr.in_file || incoming.open) drop_incoming();
    if (!zr.finished) {
        if (user_cancelled) {
            show_batch_status(batch_last_error_line, "^X entered.");
            send_cancel();
        } else if (zr.sender_cancelled) {
            show_batch_status(batch_last_error_line, "Cancel received.");
            hold_report();
        } else {
            send_cancel();
            hold_report();
        }
        drain_after_cancel();
    }
}

bool zmodem_autostart(uint8_t b) {
    if (spot_zmodem(terminal_init_spotter, zm::ZRINIT, b) == Spot::found) init_shown_ms = clock_ms();
    if (spot_zmodem(terminal_spotter, zm::ZRQINIT, b) != Spot::found) return false;
    if (!autostart_allowed()) return false;
    const int column = cursor_column();
    const int row = cursor_row();
    force_transfer_framing();
    transfer_line_begin();
    zmodem_receive();
    show_batch_status(batch_close_line, "");
    show_status_line();
    transfer_line_end();
    restore_transfer_framing();
    move_cursor(column, row);
    return true;
}

bool zmodem_sender_follows() {
    Spotter s;
    spot_zmodem(s, zm::ZRQINIT, zm::ZPAD);
    for (int i = 0; i < 8; ++i) {
        const int16_t b = read_within_ms(1000);
        if (b < 0) return false;
        const Spot spot = spot_zmodem(s, zm::ZRQINIT, static_cast<uint8_t>(b));
        if (spot == Spot::found) return true;
        if (spot == Spot::no && s.stage == 0) return false;
    }
    return false;
}

// ---- sending

namespace {

struct Send {
    bool crc32 = false;
    long window = 0;  // bytes the receiver takes before a ZACK; 0: no limit
    long position = 0;
    long acked = 0;
    long reached = 0;  // the furthest the receiver has asked for or taken
    // Subpackets shrink at every go-back and grow again after a clean run:
    // on a noisy line a shorter one gets through more often, and less goes
    // out after the damaged one before the receiver's ZRPOS arrives.
    int block = zm::max_sent_subpacket;
    long clean = 0;  // bytes taken since the last go-back
    long size = 0;
    int16_t errors = 0;
    bool receiver_cancelled = false;
    bool given_up = false;
    bool skip = false;
};
Send zs;
FileHandle send_file_handle;
uint8_t send_buffer[zm::max_sent_subpacket];

void send_binary(const Header& h) {
    out.length = 0;
    zm::binary_header(out, h, zs.crc32, escaping);
    send_output();
}

void send_subpacket(const uint8_t* data, int length, uint8_t end) {
    out.length = 0;
    zm::subpacket(out, data, length, end, zs.crc32, escaping);
    send_output();
}

bool send_error(std::string_view why) {
    progress_error(why);
    if (++zs.errors <= max_errors) return false;
    show_batch_status(batch_message_line, "Maximum errors exceeded.");
    zs.given_up = true;
    return true;
}

// The receiver's ZRINIT: how it wants the data. False on a cancel.
bool take_init(const Header& h) {
    const uint8_t flags = h.p[3];
    zs.crc32 = (flags & zm::CANFC32) != 0;
    escaping.control = (flags & zm::ESCCTL) != 0;
    zs.window = h.p[0] | h.p[1] << 8;
    // A receiver that cannot take bytes while it writes wants a ZACK
    // after each subpacket.
    if ((flags & zm::CANOVIO) == 0 || (flags & zm::CANFDX) == 0) zs.window = zm::max_sent_subpacket;
    return true;
}

// A header, ^X or a cancel; Event::none after the wait.
Event wait_header(int ms) {
    for (;;) {
        const Event e = next_event(ms);
        if (user_cancelled || e == Event::none || e == Event::header) return e;
        if (e == Event::cancelled) {
            zs.receiver_cancelled = true;
            return e;
        }
    }
}

// The last path component of a name typed here.
std::string_view base_name(std::string_view name) {
    size_t start = 0;
    for (size_t i = 0; i < name.size(); ++i) {
        if (name[i] == '\\' || name[i] == '/' || name[i] == ':') start = i + 1;
    }
    return name.substr(start);
}

void send_file_info(const Str<80>& name, int16_t files_left, long bytes_left) {
    Header h = zm::make_flags(zm::ZFILE, zm::ZCBIN);
    send_binary(h);
    uint8_t* info = send_buffer;
    int n = 0;
    for (char c : base_name(name.view())) info[n++] = static_cast<uint8_t>(c);
    info[n++] = 0;
    // Decimal size, octal time and mode, serial, files and bytes left.
    uint16_t date = 0, time = 0;
    file_time(send_file_handle, &date, &time);
    char rest[80];
    int r = 0;
    write_number_text(rest, r, 80, zs.size, 10);
    rest[r++] = ' ';
    write_number_text(rest, r, 80, seconds_of(date, time), 8);
    for (char c : std::string_view(" 0 0 ")) rest[r++] = c;
    write_number_text(rest, r, 80, files_left, 10);
    rest[r++] = ' ';
    write_number_text(rest, r, 80, bytes_left, 10);
    for (int k = 0; k < r; ++k) info[n++] = static_cast<uint8_t>(rest[k]);
    info[n++] = 0;
    send_subpacket(info, n, zm::ZCRCW);
}

long read_at(long position, int count) {
    file_seek(send_file_handle, position);
    io_check();
    int got = 0;
    file_read_records(send_file_handle, send_buffer, count, &got);
    io_check();
    return got;
}

// The CRC-32 of the first `bytes` bytes (0: all of them), for ZCRC.
uint32_t file_crc(long bytes) {
    if (bytes <= 0 || bytes > zs.size) bytes = zs.size;
    uint32_t crc = crc32_start;
    for (long at = 0; at < bytes;) {
        const int want = bytes - at < zm::max_sent_subpacket ? static_cast<int>(bytes - at) : zm::max_sent_subpacket;
        const long got = read_at(at, want);
        if (got <= 0) break;
        for (long i = 0; i < got; ++i) crc = crc32_update(crc, send_buffer[i]);
        at += got;
    }
    return ~crc;
}

enum class Answer : uint8_t { next_file, end };
enum class Back : uint8_t { go_on, repositioned, next_file, end };

constexpr int min_block = 64;
// Clean bytes, in subpackets of the present length, before it doubles.
constexpr int clean_blocks_to_grow = 8;

// How far the data may run ahead of the receiver's last ZACK when it names
// no buffer of its own: about two seconds of the line, less with shorter
// subpackets. Whatever goes out past a damaged subpacket is thrown away
// at the receiver's ZRPOS, and a line that queues (a modem's buffer, a
// pipe, a socket) would otherwise hold the rest of the file by the time
// that ZRPOS comes.
long ahead_limit() {
    const long two_seconds = (ActiveSettings.baud_rate > 0 ? ActiveSettings.baud_rate : 300) / 5;
    const long full = two_seconds > 2 * zm::max_sent_subpacket ? two_seconds : 2 * zm::max_sent_subpacket;
    return full / zm::max_sent_subpacket * zs.block;
}

void went_back() {
    if (zs.block > min_block) zs.block /= 2;
    zs.clean = 0;
}

// The receiver has all the data before `position`: the errors so far were
// no run of them.
void receiver_reached(long position) {
    if (position <= zs.reached) return;
    zs.reached = position;
    zs.errors = 0;
}

// What a header from the receiver means while a file's data goes out: a
// ZRPOS moves zs.position back (or on), a ZACK moves zs.acked.
Back take_back(const Header& h) {
    const long at = static_cast<long>(zm::position_of(h));
    switch (h.type) {
        case zm::ZRPOS:
            receiver_reached(at);
            if (send_error("ZRPOS.")) return Back::end;
            went_back();
            zs.position = zs.acked = at > zs.size ? zs.size : at;
            return Back::repositioned;
        case zm::ZACK:
            // One for data sent before the last ZRPOS says nothing new.
            if (at > zs.acked && at <= zs.position) {
                zs.clean += at - zs.acked;
                zs.acked = at;
                receiver_reached(at);
                if (zs.block < zm::max_sent_subpacket && zs.clean >= long(clean_blocks_to_grow) * zs.block) {
                    zs.block *= 2;
                    zs.clean = 0;
                }
            }
            return Back::go_on;
        case zm::ZSKIP:
            return Back::next_file;
        case zm::ZABORT:
        case zm::ZFIN:
        case zm::ZCAN:
            zs.receiver_cancelled = true;
            return Back::end;
        default:
            return Back::go_on;
    }
}

// Reads what the receiver says while data goes out, without waiting.
Back hear_back() {
    while (rx_ring.rx_count > 0) {
        const int16_t b = read_byte_timed(0);
        if (b < 0) break;
        const Event e = zm::feed(reader, static_cast<uint8_t>(b));
        if (e == Event::cancelled) {
            zs.receiver_cancelled = true;
            return Back::end;
        }
        if (e != Event::header) continue;
        const Back back = take_back(reader.header);
        if (back != Back::go_on) return back;
    }
    if (ctrl_x_pressed()) {
        user_cancelled = true;
        return Back::end;
    }
    return Back::go_on;
}

enum class Reply : uint8_t { header, silence, damaged, end };

// The receiver's next header while the sender waits. A silence, or a
// second's quiet after a header too damaged to read (the receiver has said
// its piece and waits for us), comes back as such; a cancel is the end.
Reply next_reply() {
    int wait = header_wait_ms;
    for (;;) {
        const Event e = next_event(wait);
        if (user_cancelled) return Reply::end;
        if (e == Event::cancelled) {
            zs.receiver_cancelled = true;
            return Reply::end;
        }
        if (e == Event::none) return wait == header_wait_ms ? Reply::silence : Reply::damaged;
        if (e == Event::bad_header) wait = damaged_answer_ms;
        if (e == Event::header) return Reply::header;
    }
}

// Waits for the receiver to take data up to `until` (a ZACK at least that
// far), or for what it says instead. A silence, or one after a header too
// damaged to read (a ZACK or a ZRPOS), sends the data again from the last
// ZACK: a receiver further on answers a ZDATA behind it with its ZRPOS.
Back wait_acked(long until) {
    while (zs.acked < until) {
        const Reply r = next_reply();
        if (r == Reply::end) return Back::end;
        if (r != Reply::header) {
            if (send_error(r == Reply::silence ? "No ZACK." : "Bad header.")) return Back::end;
            went_back();
            zs.position = zs.acked;
            return Back::repositioned;
        }
        const Back back = take_back(reader.header);
        if (back != Back::go_on) return back;
    }
    return Back::go_on;
}

// After the ZEOF: the receiver's ZRINIT (or ZSKIP) for the next file, or a
// ZRPOS back into this one. A silence, or one after an answer too damaged
// to read, sends the ZEOF again: a receiver that has the whole file
// answers again, one still short of it ignores a ZEOF at another place
// than its own.
Back end_of_file() {
    for (;;) {
        send_binary(zm::make_header(zm::ZEOF, static_cast<uint32_t>(zs.size)));
        for (;;) {
            const Reply r = next_reply();
            if (r == Reply::end) return Back::end;
            if (r != Reply::header) {
                if (send_error(r == Reply::silence ? "No answer to ZEOF." : "Bad header.")) return Back::end;
                break;
            }
            if (reader.header.type == zm::ZRINIT) return Back::next_file;
            const Back back = take_back(reader.header);
            if (back != Back::go_on) return back;
        }
    }
}

// The data from zs.position to the end and the ZEOF, again from wherever
// the receiver asks. Next file, or end.
Answer send_data() {
    for (;;) {
        // From the position: ZDATA, subpackets, ZEOF.
        send_binary(zm::make_header(zm::ZDATA, static_cast<uint32_t>(zs.position)));
        Back back = Back::go_on;
        for (;;) {
            const long left = zs.size - zs.position;
            const int count = left < zs.block ? static_cast<int>(left) : zs.block;
            const long got = count > 0 ? read_at(zs.position, count) : 0;
            const bool last = zs.position + got >= zs.size;
            const bool window_full = zs.window > 0 && zs.position + got - zs.acked >= zs.window;
            // A receiver without a buffer limit is asked for a ZACK at
            // every subpacket, which keeps our own limit moving.
            const uint8_t end = last ? zm::ZCRCE : window_full ? zm::ZCRCW : zs.window > 0 ? zm::ZCRCG : zm::ZCRCQ;
            send_subpacket(send_buffer, static_cast<int>(got), end);
            zs.position += got;
            progress.done = zs.position;
            show_progress(false);
            back = hear_back();
            if (back != Back::go_on || last) break;
            if (end == zm::ZCRCW) {
                back = wait_acked(zs.position);
                // ZCRCW ended the frame: the data goes on behind a new ZDATA.
                if (back == Back::go_on) back = Back::repositioned;
                break;
            }
            const long limit = ahead_limit();
            if (zs.window == 0 && zs.position - zs.acked >= limit) {
                back = wait_acked(zs.position - limit + 1);
                if (back != Back::go_on) break;
            }
        }
        if (back == Back::go_on) back = end_of_file();
        if (back == Back::end) return Answer::end;
        if (back == Back::next_file) return Answer::next_file;
    }
}

// One file: ZFILE until the receiver says where to start (or to skip it),
// then its data. Next file, or end.
Answer send_one(const Str<80>& name, int16_t files_left, long bytes_left) {
    for (int tries = 0;; ++tries) {
        send_file_info(name, files_left, bytes_left);
        for (;;) {
            const Event e = wait_header(header_wait_ms);
            if (user_cancelled || e == Event::cancelled) return Answer::end;
            if (e == Event::none) break;
            const Header& h = reader.header;
            if (h.type == zm::ZRPOS) {
                zs.position = zs.acked = static_cast<long>(zm::position_of(h));
                if (zs.position > zs.size) zs.position = zs.acked = zs.size;
                zs.reached = zs.position;
                zs.errors = 0;
                progress_file(name.view(), zs.size, zs.position);
                return send_data();
            }
            if (h.type == zm::ZSKIP) {
                show_batch_status(batch_message_line, "Skipped by the receiver.");
                return Answer::next_file;
            }
            if (h.type == zm::ZCRC) {
                send_hex(zm::ZCRC, file_crc(static_cast<long>(zm::position_of(h))));
                continue;
            }
            if (h.type == zm::ZABORT || h.type == zm::ZFIN || h.type == zm::ZCAN) {
                zs.receiver_cancelled = true;
                return Answer::end;
            }
            if (h.type == zm::ZRINIT) {
                // Sent before our ZFILE reached it: take its wishes, ask again.
                take_init(h);
                if (tries < max_errors) break;
            }
            if (h.type == zm::ZNAK) break;
        }
        if (send_error("No answer to ZFILE.")) return Answer::end;
    }
}

// The batch is over: ZFIN until the receiver's, then "OO".
void finish_session() {
    for (int tries = 0; tries < 3; ++tries) {
        send_hex(zm::ZFIN, 0);
        const Event e = wait_header(header_wait_ms / 2);
        if (user_cancelled || e == Event::cancelled) return;
        if (e == Event::header && reader.header.type == zm::ZFIN) break;
    }
    write_byte('O');
    write_byte('O');
}

}  // namespace

void zmodem_spot_reset() { start_spotter = Spotter{}; }

bool zmodem_receiver_waiting() {
    const bool waiting = init_shown_ms >= 0 && clock_ms() - init_shown_ms < receiver_patience_ms;
    init_shown_ms = -1;
    return waiting;
}

Spot zmodem_receiver_spot(uint8_t b) { return spot_zmodem(start_spotter, zm::ZRINIT, b); }

bool zmodem_send() {
    zs = Send{};
    user_cancelled = false;
    escaping = zm::Escaping{};
    progress = Progress{};
    progress.file_total = send_list.count;
    // The rest of the ZRINIT the spotter found: the reader goes on from
    // its type. A ZRINIT the terminal showed is asked for again.
    zm::reset(reader);
    reader.header.format = start_spotter.format;
    if (start_spotter.format == 0) {
        send_hex(zm::ZRQINIT, 0);
    } else if (start_spotter.format == zm::ZHEX) {
        reader.stage = zm::Reader::Stage::hex;
        reader.count = 2;
        reader.raw[0] = zm::ZRINIT;
    } else {
        reader.stage = zm::Reader::Stage::bin;
        reader.crc32 = start_spotter.format == zm::ZBIN32;
        reader.count = 1;
        reader.raw[0] = zm::ZRINIT;
    }
    show_batch_status(batch_file_line, "");
    show_batch_status(batch_mode_line, "Zmodem send.");
    show_batch_status(batch_message_line, "Press ^X to abort transfer.");
    bool have_init = false;
    for (int tries = 0; tries < max_errors && !have_init; ++tries) {
        const Event e = wait_header(header_wait_ms);
        if (user_cancelled || e == Event::cancelled) break;
        if (e == Event::header && reader.header.type == zm::ZRINIT) {
            have_init = take_init(reader.header);
        } else {
            send_hex(zm::ZRQINIT, 0);
        }
    }
    long bytes_left = 0;
    for (int16_t i = 0; i < send_list.count; ++i) {
        const long size = local_file_size(send_list.names[i]);
        if (size > 0) bytes_left += size;
    }
    bool ok = have_init;
    for (int16_t i = 0; ok && i < send_list.count; ++i) {
        const Str<80>& name = send_list.names[i];
        progress.file_number = static_cast<int16_t>(i + 1);
        file_assign(send_file_handle, name.view());
        file_open_existing(send_file_handle, 1);
        if (last_io_error() != 0) {
            progress_error("Could not open file.");
            continue;
        }
        zs.size = file_size(send_file_handle);
        io_check();
        progress_file(name.view(), zs.size, 0);
        const Answer a = send_one(name, static_cast<int16_t>(send_list.count - i), bytes_left);
        file_close(send_file_handle);
        last_io_error();
        bytes_left -= zs.size;
        ok = a != Answer::end;
    }
    if (ok) {
        finish_session();
        show_batch_status(batch_message_line, "Batch sent.");
    } else if (user_cancelled) {
        show_batch_status(batch_last_error_line, "Send Canceled...");
        send_cancel();
    } else if (zs.receiver_cancelled) {
        show_batch_status(batch_last_error_line, "Cancel received.");
        hold_report();
        drain_after_cancel();
    } else {
        if (!have_init) show_batch_status(batch_last_error_line, "No ZRINIT.");
        send_cancel();
        hold_report();
    }
    return ok && !user_cancelled;
}

void zmodem_power_on() {
    zm::reset(reader);
    out.length = 0;
    escaping = zm::Escaping{};
    user_cancelled = false;
    terminal_spotter = Spotter{};
    start_spotter = Spotter{};
    terminal_init_spotter = Spotter{};
    init_shown_ms = -1;
    zr = Reception{};
    zs = Send{};
    send_file_handle = FileHandle{};
}

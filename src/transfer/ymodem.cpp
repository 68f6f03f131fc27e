// Ymodem batch and Xmodem-1K in both directions, and the dispatch of the
// batch protocols from PgDn's start-up exchange and PgUp's prompt.
#include "transfer/ymodem.h"

#include "platform/console.h"
#include "platform/files.h"
#include "serial/serial_port.h"
#include "settings/settings.h"
#include "transfer/batch.h"
#include "transfer/batch_files.h"
#include "transfer/batch_status.h"
#include "transfer/line_coding.h"
#include "transfer/send_status.h"
#include "transfer/zmodem.h"

namespace {

// lrzsz's waits: ten seconds between blocks, a second or two inside one.
constexpr int between_blocks_ms = 10'000;
constexpr int in_block_ms = 2'000;
constexpr int16_t key_cancel = -3;
constexpr uint8_t fill_byte = 0x1A;

uint8_t block[long_block];

bool ctrl_x_pressed() {
    if (line_given_up()) return true;
    if (!key_waiting()) return false;
    return read_transfer_key() == CTRL_X;
}

// A byte within `ms`, -1, or key_cancel on ^X (looked at every 32 ms).
int16_t next_byte(int ms) {
    for (int waited = 0;; waited += 32) {
        const int16_t b = read_within_ms(32);
        if (b >= 0) return b;
        if (ctrl_x_pressed()) return key_cancel;
        if (waited >= ms) return -1;
    }
}

// Drops what the line still brings, until it has been quiet a moment.
void purge() {
    while (read_within_ms(characters_ms(40) > 200 ? characters_ms(40) : 200) >= 0) {
    }
}

}  // namespace

FileInfo parse_block0(const uint8_t* data, int length) {
    FileInfo info;
    int i = 0;
    while (i < length && data[i] != 0) ++i;
    info.name_length = static_cast<int16_t>(i);
    ++i;
    // Decimal size, then octal time and mode, serial, files and bytes left.
    long fields[6] = {-1, -1, -1, -1, -1, -1};
    for (int f = 0; f < 6 && i < length; ++f) {
        while (i < length && data[i] == ' ') ++i;
        if (i >= length || data[i] < '0' || data[i] > '9') break;
        const int base = f == 1 || f == 2 ? 8 : 10;
        long v = 0;
        while (i < length && data[i] >= '0' && data[i] < '0' + base) {
            if (v <= (0x7FFFFFFF - (base - 1)) / base) v = v * base + (data[i] - '0');
            ++i;
        }
        fields[f] = v;
    }
    info.size = fields[0];
    info.time = fields[1] > 0 ? fields[1] : 0;
    info.files_left = fields[4] > 0 ? fields[4] : 0;
    return info;
}

bool make_block0(uint8_t* data, int length, const char* name, int name_length, long size, long time,
                 long files_left, long bytes_left) {
    for (int i = 0; i < length; ++i) data[i] = 0;
    int n = 0;
    for (int i = 0; i < name_length && n < length; ++i) data[n++] = static_cast<uint8_t>(name[i]);
    ++n;  // the NUL
    char text[80];
    int t = 0;
    write_number_text(text, t, 80, size, 10);
    if (t < 80) text[t++] = ' ';
    write_number_text(text, t, 80, time > 0 ? time : 0, 8);
    // No mode or serial number: a DOS file has neither.
    const char fixed[] = " 0 0 ";
    for (int i = 0; fixed[i] != 0 && t < 80; ++i) text[t++] = fixed[i];
    write_number_text(text, t, 80, files_left, 10);
    if (t < 80) text[t++] = ' ';
    write_number_text(text, t, 80, bytes_left, 10);
    if (n + t >= length) return false;
    for (int i = 0; i < t; ++i) data[n++] = static_cast<uint8_t>(text[i]);
    return true;
}

// ---- receiving

namespace {

enum class Body : uint8_t { good, bad, timeout, key };

// The rest of a block after its first byte (and, when `header_read`, its
// sequence and complement): `size` data bytes into `block` and the check.
Body read_body(int size, bool header_read, int16_t& seq, bool crc_may_follow) {
    if (!header_read) {
        seq = next_byte(in_block_ms);
        if (seq < 0) return seq == key_cancel ? Body::key : Body::timeout;
        const int16_t c = next_byte(in_block_ms);
        if (c < 0) return c == key_cancel ? Body::key : Body::timeout;
        if ((c ^ 0xFF) != seq) return Body::bad;
    }
    uint16_t crc = 0;
    uint8_t sum = 0;
    for (int i = 0; i < size; ++i) {
        const int16_t b = next_byte(in_block_ms);
        if (b < 0) return b == key_cancel ? Body::key : Body::timeout;
        block[i] = static_cast<uint8_t>(b);
        crc = crc16_update(crc, block[i]);
        sum = static_cast<uint8_t>(sum + block[i]);
    }
    const int16_t c1 = next_byte(in_block_ms);
    if (c1 < 0) return c1 == key_cancel ? Body::key : Body::timeout;
    if (!TransferMode.use_crc) {
        if (c1 == sum) return Body::good;
        // A block 0 in checksum mode whose sender took a "C" of the
        // start-up and sends CRCs: the CRC's second byte follows at once.
        if (!crc_may_follow) return Body::bad;
        const int16_t c2 = read_within_ms(characters_ms(2));
        if (c2 < 0 || crc != (c1 << 8 | c2)) return Body::bad;
        TransferMode.use_crc = true;
        return Body::good;
    }
    const int16_t c2 = next_byte(in_block_ms);
    if (c2 < 0) return c2 == key_cancel ? Body::key : Body::timeout;
    return crc == (c1 << 8 | c2) ? Body::good : Body::bad;
}

struct YReceive {
    bool ymodem = true;
    bool in_file = false;
    bool writing = false;  // false: a refused file's data goes by
    long size = -1;
    long written = 0;
    int16_t expected = 1;  // the next data block's number
    int16_t errors = 0;
    bool user_cancelled = false;
    bool sender_cancelled = false;
    bool finished = false;
};
YReceive yr;

uint8_t start_request() { return TransferMode.use_crc ? CRC_REQUEST : NAK; }

bool receive_error(std::string_view why) {
    progress_error(why);
    return ++yr.errors >= max_errors;
}

// A block 0 taken whole: the next file, or the end of the batch.
void take_block0(int size) {
    const FileInfo info = parse_block0(block, size);
    write_byte(ACK);
    yr.errors = 0;
    if (info.name_length == 0) {
        yr.finished = true;
        return;
    }
    Progress& p = progress;
    ++p.file_number;
    if (info.files_left > 0 && info.files_left < 10000) {
        p.file_total = static_cast<int16_t>(p.file_number + info.files_left - 1);
    }
    Str<80> name;
    const bool named = name_from_sender(block, info.name_length, name);
    progress_file(named ? name.view() : std::string_view("(no name)"), info.size, 0);
    yr.in_file = true;
    yr.size = info.size;
    yr.written = 0;
    yr.expected = 1;
    yr.writing = false;
    if (!named) {
        // Ymodem cannot skip a file: its data goes by unwritten.
        progress_error("Name refused.");
    } else {
        const Take take = open_incoming(name);
        if (take == Take::cancel) {
            yr.user_cancelled = true;
            return;
        }
        yr.writing = take == Take::write;
        if (yr.writing) dos_time_of(info.time, incoming.date, incoming.time);
        if (!yr.writing) progress_error("File skipped.");
    }
    // The sender waits for the request before the first data block.
    purge();
    write_byte(start_request());
}

// A good data block of `size` bytes: into the file, as far as the size
// block 0 gave.
bool take_data(int size) {
    long keep = size;
    if (yr.size >= 0 && yr.written + keep > yr.size) keep = yr.size - yr.written;
    if (keep < 0) keep = 0;
    if (yr.writing && !write_incoming(block, static_cast<int>(keep))) {
        show_batch_status(batch_message_line, "Disk write error");
        return false;
    }
    yr.written += keep;
    progress.done = yr.written;
    show_progress(false);
    write_byte(ACK);
    yr.errors = 0;
    yr.expected = static_cast<int16_t>((yr.expected + 1) & 0x7FFF);
    return true;
}

// The file's EOT, acknowledged: the file is complete. Unless it has fewer
// bytes than its block 0 gave: a block went missing (an ACK that came
// twice let the sender go on past it), and the file is not kept.
bool end_file() {
    if (yr.ymodem && yr.size >= 0 && yr.written < yr.size) {
        progress_error("Short file.");
        return false;
    }
    write_byte(ACK);
    yr.in_file = false;
    if (yr.writing && !finish_incoming()) {
        show_batch_status(batch_message_line, "Disk write error at end of receive.");
        return false;
    }
    yr.writing = false;
    show_progress(true);
    show_batch_status(batch_message_line, "File received.");
    if (!yr.ymodem) {
        yr.finished = true;
        return true;
    }
    write_byte(start_request());
    return true;
}

void receive_blocks(BatchSender kind) {
    // The block whose start the exchange read.
    int16_t seq = kind == BatchSender::xmodem_1k ? 1 : 0;
    int pending_size = kind == BatchSender::ymodem ? block_size : long_block;
    bool header_read = true;
    bool first = true;
    bool eot_seen = false;
    while (!yr.finished) {
        int size = pending_size;
        if (!first) {
            const int16_t b = next_byte(between_blocks_ms);
            if (b == key_cancel) {
                yr.user_cancelled = true;
                return;
            }
            if (b == -1) {
                if (receive_error("Timeout.")) return;
                write_byte(yr.in_file || !yr.ymodem ? NAK : start_request());
                continue;
            }
            if (b == CAN) {
                const int16_t next = next_byte(1000);
                if (next == CAN || next == -1) {
                    yr.sender_cancelled = true;
                    return;
                }
                continue;
            }
            if (b == EOT && (yr.in_file || !yr.ymodem)) {
                // The first EOT is asked again once the line is quiet: a
                // data byte 0x04 (one in a block whose start was damaged,
                // too) has more of the block behind it.
                if (!eot_seen) {
                    eot_seen = true;
                    purge();
                    write_byte(NAK);
                    continue;
                }
                eot_seen = false;
                if (!end_file()) return;
                continue;
            }
            if (b == EOT && yr.ymodem && progress.file_number > 0) {
                // The last file's EOT again: our ACK was lost.
                write_byte(ACK);
                write_byte(start_request());
                continue;
            }
            if (b != SOH && b != STX) continue;  // noise between blocks
            size = b == STX ? long_block : block_size;
            header_read = false;
        }
        first = false;
        eot_seen = false;
        const Body body = read_body(size, header_read, seq, yr.ymodem && !yr.in_file);
        if (body == Body::key) {
            yr.user_cancelled = true;
            return;
        }
        if (body != Body::good) {
            if (receive_error(body == Body::timeout ? "Short block error." : "CRC/Checksum error")) return;
            purge();
            write_byte(yr.in_file || !yr.ymodem ? NAK : start_request());
            continue;
        }
        if (!yr.in_file && yr.ymodem) {
            if (seq != 0) {
                // A data block before its file's block 0: the sender went on
                // without our ACK; ask for block 0 again.
                if (receive_error("Out of sequence.")) return;
                write_byte(NAK);
                continue;
            }
            take_block0(size);
            if (yr.user_cancelled) return;
            continue;
        }
        if (seq == ((yr.expected - 1) & 0xFF)) {
            write_byte(ACK);  // a repeat: our ACK was lost
            continue;
        }
        if (seq != (yr.expected & 0xFF)) {
            if (receive_error("Out of sequence.")) return;
            write_byte(NAK);
            continue;
        }
        if (!take_data(size)) return;
    }
}

}  // namespace

BatchSender batch_sender_answer(int16_t b) {
    if (b == 0x2A) return zmodem_sender_follows() ? BatchSender::zmodem : BatchSender::none;
    if (b != STX) return BatchSender::none;
    const int16_t s = read_within_ms(in_block_ms);
    const int16_t c = read_within_ms(in_block_ms);
    if (s < 0 || c < 0 || (c ^ 0xFF) != s) return BatchSender::none;
    if (s == 0) return BatchSender::ymodem_stx;
    if (s == 1) return BatchSender::xmodem_1k;
    return BatchSender::none;
}

void receive_batch(BatchSender kind) {
    if (kind == BatchSender::zmodem) {
        zmodem_receive();
        return;
    }
    yr = YReceive{};
    progress = Progress{};
    yr.ymodem = kind != BatchSender::xmodem_1k;
    // Behind STX the blocks always carry a CRC.
    if (kind != BatchSender::ymodem) TransferMode.use_crc = true;
    show_batch_status(batch_file_line, "");
    show_batch_status(batch_mode_line, yr.ymodem ? "Ymodem receive." : "Xmodem-1K receive.");
    show_batch_status(batch_message_line, "Press ^X to abort transfer.");
    if (!yr.ymodem) {
        // The file named at the prompt, whose overwrite was agreed there.
        progress.file_number = 1;
        progress.file_total = 1;
        progress_file(transfer_file_name.view(), -1, 0);
        yr.in_file = true;
        yr.writing = open_incoming(transfer_file_name, true) == Take::write;
        if (!yr.writing) {
            show_batch_status(batch_message_line, "GANNET --- cannot open file.");
            send_cancel();
            hold_report();
            return;
        }
    }
    receive_blocks(kind);
    if (incoming.open) drop_incoming();
    if (yr.finished) return;
    if (yr.user_cancelled) {
        show_batch_status(batch_last_error_line, "^X entered.");
        send_cancel();
        drain_after_cancel();
        return;
    }
    if (yr.sender_cancelled) {
        show_batch_status(batch_last_error_line, "Cancel received.");
    } else {
        if (yr.errors >= max_errors) show_batch_status(batch_message_line, "Maximum errors exceeded.");
        send_cancel();
    }
    hold_report();
    drain_after_cancel();
}

// ---- sending

namespace {

struct YSend {
    bool one_k = true;
    bool ymodem = true;
    int16_t errors = 0;
    bool user_cancelled = false;
    bool receiver_cancelled = false;
};
YSend ys;
FileHandle send_handle;

bool send_error(std::string_view why) {
    progress_error(why);
    if (++ys.errors <= max_errors) return false;
    show_batch_status(batch_message_line, "Maximum errors exceeded.");
    return true;
}

void send_block(uint8_t seq, int size) {
    write_byte(size == long_block ? STX : SOH);
    write_byte(seq);
    write_byte(static_cast<uint8_t>(seq ^ 0xFF));
    uint16_t crc = 0;
    uint8_t sum = 0;
    for (int i = 0; i < size; ++i) {
        write_byte(block[i]);
        crc = crc16_update(crc, block[i]);
        sum = static_cast<uint8_t>(sum + block[i]);
    }
    if (TransferMode.use_crc) {
        write_byte(static_cast<uint8_t>(crc >> 8));
        write_byte(static_cast<uint8_t>(crc));
    } else {
        write_byte(sum);
    }
}

enum class Reply : uint8_t { ack, nak, request, timeout, cancelled, key };

// The receiver's answer: ACK, NAK, a start request, silence or a cancel
// (two CANs).
Reply await_reply(int ms) {
    bool can = false;
    for (;;) {
        const int16_t b = next_byte(ms);
        if (b == key_cancel) return Reply::key;
        if (b == -1) return can ? Reply::cancelled : Reply::timeout;
        if (b == CAN) {
            if (can) return Reply::cancelled;
            can = true;
            continue;
        }
        can = false;
        if (b == ACK) return Reply::ack;
        if (b == NAK) return Reply::nak;
        if (b == CRC_REQUEST) return Reply::request;
    }
}

// Sends a block until it is acknowledged; false when the send ends. A
// start request is taken as a NAK: the receiver missed the block.
// ^X at the keyboard or the receiver's CANs end the send; noted for the end.
bool ends_the_send(Reply r) {
    if (r == Reply::key) ys.user_cancelled = true;
    if (r == Reply::cancelled) ys.receiver_cancelled = true;
    return r == Reply::key || r == Reply::cancelled;
}

// What came while a block went out is no answer to it: the answer comes
// after its last byte. (Answers a stalled line hands over in a heap would
// otherwise ACK blocks the receiver never saw.)
bool send_until_acked(uint8_t seq, int size) {
    for (;;) {
        send_block(seq, size);
        flush_input();
        const Reply r = await_reply(between_blocks_ms);
        if (r == Reply::ack) {
            ys.errors = 0;
            return true;
        }
        if (ends_the_send(r)) return false;
        if (send_error(r == Reply::timeout ? "Timeout for ack." : "NAK received.")) return false;
    }
}

// The receiver's request to go on (after block 0 and before the next).
bool await_request() {
    for (;;) {
        const Reply r = await_reply(60'000);
        if (r == Reply::request || r == Reply::nak) return true;
        if (ends_the_send(r)) return false;
        if (r == Reply::timeout) {
            progress_error("No request.");
            return false;
        }
    }
}

std::string_view base_name(std::string_view name) {
    size_t start = 0;
    for (size_t i = 0; i < name.size(); ++i) {
        if (name[i] == '\\' || name[i] == '/' || name[i] == ':') start = i + 1;
    }
    return name.substr(start);
}

bool send_file_data(long size) {
    uint8_t seq = 1;
    for (long at = 0; at < size;) {
        const long left = size - at;
        const int n = ys.one_k && left > 896 ? long_block : block_size;
        int got = 0;
        file_read_records(send_handle, block, left < n ? static_cast<int>(left) : n, &got);
        io_check();
        if (got <= 0) break;
        for (int i = got; i < n; ++i) block[i] = fill_byte;
        if (!send_until_acked(seq, n)) return false;
        at += got;
        ++seq;
        progress.done = at;
        show_progress(false);
    }
    for (;;) {
        write_byte(EOT);
        flush_input();
        const Reply r = await_reply(between_blocks_ms);
        if (r == Reply::ack) break;
        if (ends_the_send(r)) return false;
        // The first NAK is the usual answer to the first EOT.
        if (r != Reply::nak && send_error("ACK not received at EOT.")) return false;
    }
    show_progress(true);
    return true;
}

bool send_files() {
    long bytes_left = 0;
    for (int16_t i = 0; i < send_list.count; ++i) {
        const long size = local_file_size(send_list.names[i]);
        if (size > 0) bytes_left += size;
    }
    for (int16_t i = 0; i < send_list.count; ++i) {
        const Str<80>& name = send_list.names[i];
        file_assign(send_handle, name.view());
        file_open_existing(send_handle, 1);
        if (last_io_error() != 0) {
            progress_error("Could not open file.");
            continue;
        }
        const long size = file_size(send_handle);
        io_check();
        uint16_t date = 0, time = 0;
        file_time(send_handle, &date, &time);
        progress.file_number = static_cast<int16_t>(i + 1);
        progress_file(name.view(), size, 0);
        bool ok = true;
        if (ys.ymodem) {
            const std::string_view base = base_name(name.view());
            make_block0(block, block_size, base.data(), static_cast<int>(base.size()), size, seconds_of(date, time),
                        send_list.count - i, bytes_left);
            ok = send_until_acked(0, block_size) && await_request();
        }
        ok = ok && send_file_data(size);
        file_close(send_handle);
        last_io_error();
        bytes_left -= size;
        if (!ok) return false;
        show_batch_status(batch_message_line, "File sent.");
        if (ys.ymodem && i + 1 < send_list.count && !await_request()) return false;
    }
    if (!ys.ymodem) return true;
    // The empty block 0 ends the batch, once the receiver asks for it.
    if (send_list.count > 0 && !await_request()) return false;
    for (int i = 0; i < block_size; ++i) block[i] = 0;
    return send_until_acked(0, block_size);
}

}  // namespace

void send_plain_by_zmodem() {
    // The send panel reaches below the batch panel: it goes first.
    show_send_status(send_close_line, "");
    parse_send_list(transfer_file_name.view());
    zmodem_send();
}

void send_batch() {
    parse_send_list(transfer_file_name.view());
    ys = YSend{};
    progress = Progress{};
    const SendKind kind = send_list.kind;
    show_batch_status(batch_file_line, send_list.names[0].view());
    show_batch_status(batch_mode_line, kind == SendKind::xmodem_1k ? "Xmodem-1K send." : "Batch send.");
    show_batch_status(batch_message_line, "Press ^X to abort transfer.");
    show_batch_status(batch_last_error_line, "Waiting for the receiver.");
    progress.file_total = send_list.count;
    // The receiver's request: "C" for CRC, NAK for checksum, or a ZRINIT.
    zmodem_spot_reset();
    if (zmodem_receiver_waiting()) {
        zmodem_send();
        return;
    }
    bool can = false;
    for (int quiet_s = 0;;) {
        const int16_t b = next_byte(1000);
        if (b == key_cancel) {
            ys.user_cancelled = true;
            break;
        }
        if (b == -1) {
            if (can) {
                ys.receiver_cancelled = true;
                break;
            }
            // A receiver asks again every few seconds.
            if (++quiet_s > 120) {
                show_batch_status(batch_last_error_line, "Could not start: no request.");
                hold_report();
                return;
            }
            continue;
        }
        quiet_s = 0;
        const Spot z = zmodem_receiver_spot(static_cast<uint8_t>(b));
        if (z == Spot::found) {
            zmodem_send();
            return;
        }
        if (z == Spot::maybe) continue;
        if (b == CAN) {
            if (can) {
                ys.receiver_cancelled = true;
                break;
            }
            can = true;
            continue;
        }
        can = false;
        if (b == CRC_REQUEST || b == NAK) {
            TransferMode.use_crc = b == CRC_REQUEST;
            TransferMode.windowed = false;
            break;
        }
    }
    if (!ys.user_cancelled && !ys.receiver_cancelled) {
        ys.ymodem = kind != SendKind::xmodem_1k;
        // 1 KiB blocks want the CRC; a checksum receiver gets 128 bytes.
        ys.one_k = TransferMode.use_crc;
        show_batch_status(batch_mode_line, ys.ymodem ? "Ymodem send." : ys.one_k ? "Xmodem-1K send." : "Checksum Xmodem Send.");
        show_batch_status(batch_last_error_line, "");
        if (send_files()) {
            show_batch_status(batch_message_line, "Batch sent.");
            return;
        }
    }
    if (ys.user_cancelled) {
        show_batch_status(batch_last_error_line, "Send Canceled...");
        send_cancel();
    } else if (ys.receiver_cancelled) {
        show_batch_status(batch_last_error_line, "Cancel received.");
        flush_input();
        hold_report();
    } else {
        send_cancel();
        hold_report();
    }
}

void batch_power_on() {
    yr = YReceive{};
    ys = YSend{};
    send_handle = FileHandle{};
    zmodem_power_on();
    batch_files_power_on();
}

// One file reception: the name prompt, the start-up exchange that picks
// Ravelin, CRC Xmodem or checksum Xmodem, the block loop and its end.
//
// The blocks go into a temporary file beside the target, which replaces the
// target only once the whole file is on the medium: a failed reception must
// not cost the user the file they agreed to overwrite.
#include "transfer/receiver.h"

#include "panels/panels.h"
#include "platform/console.h"
#include "platform/files.h"
#include "serial/serial_port.h"
#include "serial/status_line.h"
#include "settings/settings.h"
#include "transfer/batch.h"
#include "transfer/line_coding.h"

namespace {

constexpr int16_t byte_wait = 15;  // seconds, inside a block and between blocks
// A read result besides a byte, -1 and -2: ^X was pressed while it waited.
constexpr int16_t key_cancel = -3;
constexpr int16_t backspace = 0x08;  // some senders follow their CANs with them
// At a block boundary a 0x04 with this much quiet behind it is an EOT: a
// data byte has the rest of its block right behind it. Ten characters, and
// never less than 100 ms, for a line that delivers in bursts.
constexpr int eot_quiet_characters = 10;
constexpr int eot_quiet_least_ms = 100;
// The rest of an Xmodem block rejected at its header ends where the
// sender stops: after the block's length, or when the line has been quiet
// this long (the header was noise, or bytes were lost).
constexpr int16_t rest_quiet = 1;  // seconds
// Off a block boundary a CAN run the line goes quiet after is a sender's
// cancel only this long (senders send six or more): a shorter one is data
// of a block a stalled line has held.
constexpr int16_t cancel_run_in_a_block = 5;
// Ours: a byte this close behind another came with it (a block's data is
// sent back to back).
constexpr int right_behind_characters = 2;
// The start-up exchange: each protocol's request, how many seconds apart
// and how many times, before the next protocol is tried.
struct Stage {
    uint8_t request;
    int16_t seconds, tries;
    uint8_t frame_start;
};
constexpr Stage ravelin_stage{RAVELIN_REQUEST, 12, 3, SYN};
constexpr Stage crc_stage{CRC_REQUEST, 4, 3, SOH};
constexpr Stage checksum_stage{NAK, 10, 4, SOH};

// The name prompt panel has three rows, the prompt in the middle one.
constexpr int prompt_edge = frame_edge(name_prompt_panel);

struct Reception {
    FileHandle file;           // the temporary file while blocks come in
    Str<80> temp_name;
    int16_t blocks_received;
    int16_t last_sequence;
    int16_t receive_errors;
    int16_t skip_count;
    int16_t next_slot;
    int16_t prev_byte;
    int16_t cur_byte;
    bool eot_acknowledged;
    uint8_t last_key_read;
    int16_t request_tries;
    // The last block was taken whole and good: what follows starts at a
    // block boundary. After a rejected or skipped block the rest of it may
    // still be on its way, and a lone EOT with silence after it proves
    // nothing (the line may have stalled or been cut after a data byte 0x04).
    bool settled;
    // The highest block number the sender has shown to exist, by a good
    // header: its EOT is refused until every block up to it is in.
    int16_t blocks_seen;
    // The start-up stage the user chose to begin at: 0 Ravelin (as the
    // exchange always begins), 1 CRC Xmodem, 2 checksum Xmodem.
    int16_t first_stage;
    // A header already read (while the rest of a rejected block was
    // dropped) for the block the loop reads next; -1: none.
    int16_t held_sequence;
    int16_t held_complement;
    // A batch protocol's sender answered the start-up exchange.
    BatchSender batch;
    // The start-up ran out of tries without a frame's start, and no block
    // has come since: a batch sender whose first answers were lost may
    // still be the one on the line.
    bool sender_unknown;
};
Reception reception;

void reset_reception() {
    reception = Reception{};
    reception.next_slot = 1;
    reception.prev_byte = -1;
    reception.cur_byte = -1;
    reception.settled = true;
    reception.held_sequence = -1;
    reception.held_complement = -1;
    transfer_file_open = false;
}

int eot_quiet_ms() {
    const int rate = ActiveSettings.baud_rate > 0 ? ActiveSettings.baud_rate : 300;
    const int ms = eot_quiet_characters * 10000 / rate;
    return ms > eot_quiet_least_ms ? ms : eot_quiet_least_ms;
}

void write_blanks(int count) {
    for (int i = 0; i < count; ++i) write_char(' ');
}

bool is_ctrl_x_pressed() {
    // A give-up at the CTS wait is the user's way out as much as ^X.
    if (line_given_up()) {
        reception.last_key_read = CTRL_X;
        return true;
    }
    if (!key_waiting()) return false;
    reception.last_key_read = read_transfer_key();
    return reception.last_key_read == CTRL_X;
}

void status_number(int16_t line, long value, int width) {
    show_receive_status(line, number_text(value, width).view());
}

// A byte within `seconds` x 1024 ms, the keyboard looked at every second
// so that ^X ends a wait on a dead line too: a byte, -1, or key_cancel.
int16_t read_watching_keys(int16_t seconds) {
    for (int16_t i = 0; i < seconds; ++i) {
        int16_t b = read_byte_timed(1);
        if (b != -1) return b;
        if (is_ctrl_x_pressed()) return key_cancel;
    }
    return -1;
}

// A byte of a block, decoded as read_coded_byte does, watching the keys.
int16_t read_block_byte() {
    int16_t b = read_watching_keys(byte_wait);
    if (!TransferMode.windowed || b < 0) return b;
    if (b == SYN) return -2;
    if (b != DLE) return b;
    b = read_watching_keys(byte_wait);
    return b < 0 ? b : static_cast<int16_t>(b ^ 0x40);
}

// ---- the name

void write_prompt() {
    move_cursor(3, 2);
    write_text("Enter filename or <cr> abort:");
}

// Ours: a switch after the name starts at that protocol's stage at once,
// for a sender that is already waiting (the stages before it take 37 s to
// CRC, 49 s to checksum). Told on the panel's lower edge.
constexpr std::string_view crc_switch = " /C", checksum_switch = " /X";
void write_switches() {
    move_cursor(3, 3);
    write_text(" NAME /C: CRC Xmodem at once, /X: checksum ");
}

// Takes a protocol switch off the end of the name.
void take_switch(Str<80>& name) {
    for (std::string_view sw : {crc_switch, checksum_switch}) {
        const std::string_view v = name.view();
        if (v.size() < sw.size() || v.substr(v.size() - sw.size()) != sw) continue;
        reception.first_stage = sw == crc_switch ? 1 : 2;
        name.length = static_cast<uint8_t>(v.size() - sw.size());
        while (name.length > 0 && name[name.length - 1] == ' ') --name.length;
        return;
    }
}

// The overwrite question stands on the prompt row itself: row 4 lies
// outside the three-row panel.
bool overwrite_agreed() {
    move_cursor(2, 2);
    write_blanks(prompt_edge - 2);
    move_cursor(3, 2);
    std::string_view question = " Exists. OK to overwrite it(Y/N)?";
    int room = prompt_edge - 3 - static_cast<int>(question.size());
    write_text(fitted_text(transfer_file_name.view(), room).view());
    write_text(question);
    for (;;) {
        char k = upcase_char(static_cast<char>(read_transfer_key()));
        if (k == 'Y') return true;
        if (k == 'N') return false;
    }
}

// Returns false when the user gave no name.
bool ask_file_name() {
    draw_frame(name_prompt_panel, false);
    for (;;) {
        write_switches();
        write_prompt();
        transfer_file_name = read_line(80, room_to_frame(name_prompt_panel));
        upcase_string(transfer_file_name);
        take_switch(transfer_file_name);
        if (str_empty(transfer_file_name)) break;
        if (!file_exists(transfer_file_name.view())) break;
        if (overwrite_agreed()) break;
        // The question took the prompt row; start the panel afresh.
        draw_frame(name_prompt_panel, false);
    }
    close_panel_window();
    return !str_empty(transfer_file_name);
}

// ---- the file

constexpr int name_max = 79;  // what a file handle binds

// What answers to a name: nothing, a file, or something that is not one
// (a directory, a device, a FIFO) or that cannot be looked at.
// Whether anything answers to the name, also a file that cannot be written.
bool name_taken(const Str<80>& name) { return entry_at(name.view()) != Entry::absent; }

// A name longer than a handle binds would be cut to another file's name;
// wildcards would make a file literally so named.
bool usable_target_name(const Str<80>& name) {
    if (name.length > name_max) return false;
    for (int i = 0; i < name.length; ++i) {
        if (name[i] == '*' || name[i] == '?') return false;
    }
    return true;
}

bool same_name(const Str<80>& a, const Str<80>& b) {
    if (a.length != b.length) return false;
    for (int i = 0; i < a.length; ++i) {
        if (upcase_char(a[i]) != upcase_char(b[i])) return false;
    }
    return true;
}

// A free name GANNETnn.TMP in the target's directory.
bool choose_temp_name() {
    const Str<80>& target = transfer_file_name;
    int dir_length = 0;
    for (int i = 0; i < target.length; ++i) {
        char c = target[i];
        if (c == '\\' || c == '/' || c == ':') dir_length = i + 1;
    }
    if (dir_length + 12 > name_max) return false;
    for (int n = 0; n < 100; ++n) {
        Str<80>& temp = reception.temp_name;
        str_assign(temp, target.view().substr(0, dir_length));
        str_append(temp, "GANNET");
        str_append(temp, static_cast<char>('0' + n / 10));
        str_append(temp, static_cast<char>('0' + n % 10));
        str_append(temp, ".TMP");
        if (!same_name(temp, target) && !name_taken(temp)) return true;
    }
    return false;
}

// The target must be a name we can write and, if it exists, a file that is
// writable now, or it could not be replaced at the end; nothing is sent
// before this is known.
bool open_reception_file() {
    FileHandle& f = reception.file;
    if (!usable_target_name(transfer_file_name)) return false;
    const Entry target = entry_at(transfer_file_name.view());
    if (target == Entry::other) return false;
    if (target == Entry::file) {
        file_assign(f, transfer_file_name.view());
        file_open_existing(f, block_size);
        if (last_io_error() != 0) return false;
        file_close(f);
        if (last_io_error() != 0) return false;
    }
    if (!choose_temp_name()) return false;
    file_assign(f, reception.temp_name.view());
    file_create(f, block_size);
    if (last_io_error() != 0) return false;
    transfer_file_open = true;
    return true;
}

// A failed end holds its report as the sender does, and drops meanwhile
// what the sender still sends (the rest of its cancel, a block in flight),
// which would otherwise show on the terminal: the panel goes once the hold
// is over and the line has been quiet for a second, ten seconds at most.
constexpr int quiet_ms = 1024, drain_limit_ms = 10 * 1024;
void hold_report_draining() {
    int quiet = 0;
    for (int waited = 0; waited < drain_limit_ms;) {
        if (rx_ring.rx_count > 0) {
            flush_input();
            quiet = 0;
        }
        if (quiet >= quiet_ms && (waited >= report_hold_ms || key_waiting())) break;
        // Up to the next point where the answer above can change, unless
        // a byte or a key comes first.
        int step = drain_limit_ms - waited;
        if (quiet < quiet_ms && quiet_ms - quiet < step) step = quiet_ms - quiet;
        if (quiet >= quiet_ms && report_hold_ms - waited < step) step = report_hold_ms - waited;
        const int passed = wait_ms_for_news(step);
        quiet += passed;
        waited += passed;
    }
    if (key_waiting()) read_transfer_key();
}

void show_cannot_open() {
    write_char(13);
    write_char(10);
    write_text("GANNET --- cannot open file.");
    write_line();
    // The end clears the terminal window; let the message be read first.
    hold_report();
}

// Returns false when too few records went to the file.
bool write_slots(int16_t count) {
    int written = 0;
    file_write_records(reception.file, DiskBuffer, count, &written);
    io_check();
    return written >= count;
}

// Puts the complete file on the medium and under the target's name.
bool replace_target() {
    FileHandle& f = reception.file;
    file_commit(f);
    bool ok = last_io_error() == 0;
    file_close(f);
    ok = last_io_error() == 0 && ok;
    if (!ok) return false;
    file_rename(f, transfer_file_name.view());
    return last_io_error() == 0;
}

void erase_temp_file() {
    FileHandle& f = reception.file;
    if (f.open) {
        file_close(f);
        last_io_error();
    }
    // Bound afresh: a failed rename must not leave the target's name here.
    file_assign(f, reception.temp_name.view());
    file_erase(f);
    last_io_error();
    transfer_file_open = false;
}

// ---- the start-up exchange

// Returns false on ^X.
bool run_stage(const Stage& stage) {
    Reception& r = reception;
    do {
        write_byte(stage.request);
        r.cur_byte = read_watching_keys(stage.seconds);
        if (r.cur_byte == key_cancel || is_ctrl_x_pressed()) return false;
        r.batch = batch_sender_answer(r.cur_byte);
        if (r.batch != BatchSender::none) return true;
        ++r.request_tries;
    } while (r.cur_byte != CAN && r.cur_byte != stage.frame_start && r.request_tries < stage.tries);
    return true;
}

// Returns false when the reception is to end (^X, or a CAN from the sender).
bool start_up_exchange() {
    Reception& r = reception;
    r.blocks_received = 0;
    r.last_sequence = 0;
    r.receive_errors = 0;
    TransferMode.windowed = true;
    TransferMode.use_crc = true;
    TransferMode.block_end = crc_block_end;
    r.skip_count = 0;
    r.request_tries = 0;
    flush_input();

    if (r.first_stage == 0) {
        show_receive_status(receive_message_line, "Trying Ravelin.");
        if (!run_stage(ravelin_stage)) return false;
        if (r.batch != BatchSender::none) return true;
        if (r.cur_byte == CAN) return false;
    }
    if (r.cur_byte != SYN) {
        TransferMode.windowed = false;
        r.request_tries = 0;
        if (r.first_stage <= 1) {
            show_receive_status(receive_message_line, "Trying CRC Xmodem.");
            if (!run_stage(crc_stage)) return false;
            if (r.batch != BatchSender::none) return true;
            if (r.cur_byte == CAN) return false;
        }
        if (r.cur_byte != SOH) {
            TransferMode.use_crc = false;
            TransferMode.block_end = checksum_block_end;
            r.request_tries = 0;
            show_receive_status(receive_last_error_line, "Trying Checksum Xmodem.");
            if (!run_stage(checksum_stage)) return false;
            if (r.batch != BatchSender::none) return true;
        }
    }

    if (TransferMode.windowed) {
        show_receive_status(receive_mode_line, "Ravelin.    ");
    } else if (TransferMode.use_crc) {
        show_receive_status(receive_mode_line, "CRC Xmodem. ");
    } else {
        show_receive_status(receive_mode_line, "CSUM Xmodem.");
    }
    show_receive_status(receive_message_line, "Press ^X to quit");
    // The SYN or SOH that ended the exchange. Any other last reply counts
    // as one byte, so that a lone EOT (noise, or a data byte of a block
    // sent before the protocol was agreed) does not read as EOT EOT.
    r.prev_byte = r.cur_byte == EOT ? -1 : r.cur_byte;
    r.settled = r.cur_byte == SYN || r.cur_byte == SOH;
    r.sender_unknown = !r.settled;
    return true;
}

// ---- the blocks

// Tells the sender the reception is over.
void cancel_sender() { send_cancel(); }

int16_t expected_sequence() {
    return static_cast<int16_t>((reception.last_sequence + 1) & 0xFF);
}

// Where a rejected block's rest is: read whole already, or still coming
// behind a header that was rejected.
enum class Rest { read, coming };

// The rest of an Xmodem block rejected at its header: block_end bytes that
// follow at once. Read and dropped, so that none of them is taken for a
// header (each would draw one more NAK, and a sender that resends on every
// NAK one more copy) or an end. A CAN run the line goes quiet after is
// still the sender's cancel. False on ^X.
bool drop_rest_of_block() {
    Reception& r = reception;
    int16_t cans = 0;
    bool quiet = false;
    for (int16_t left = TransferMode.block_end; left > 0 && !quiet; --left) {
        const int16_t b = read_watching_keys(rest_quiet);
        if (b == key_cancel) return false;
        quiet = b == -1;
        if (quiet) break;
        cans = b == CAN ? static_cast<int16_t>(cans + 1) : int16_t{0};
        if (b != SOH || left < 3) continue;
        // The block wanted, whole, may begin before the count is done (the
        // rejected header was noise, or bytes were lost): a good header of
        // it, or of the last block again, ends the rest.
        const int16_t s = read_watching_keys(rest_quiet);
        if (s < 0) return s != key_cancel;
        const int16_t c = read_watching_keys(rest_quiet);
        if (c < 0) return c != key_cancel;
        left = static_cast<int16_t>(left - 2);
        const bool wanted = s == expected_sequence() || (r.blocks_received > 0 && s == r.last_sequence);
        if ((c ^ 0xFF) == s && wanted) {
            r.held_sequence = s;
            r.held_complement = c;
            r.prev_byte = -1;
            r.cur_byte = SOH;
            return true;
        }
        cans = 0;
    }
    if (cans < cancel_run_in_a_block) return true;
    const int16_t next = quiet ? int16_t{-1} : read_watching_keys(rest_quiet);
    if (next == key_cancel) return false;
    r.prev_byte = next == -1 ? CAN : -1;
    r.cur_byte = next == -1 ? CAN : next;
    return true;
}

// False on ^X while the rest of the block is dropped.
bool block_error(std::string_view message, int16_t answer, Rest rest) {
    Reception& r = reception;
    show_receive_status(receive_last_error_line, message);
    status_number(receive_nak_line, r.blocks_received + 1L, 6);
    ++r.receive_errors;
    status_number(receive_errors_line, r.receive_errors, 3);
    // The rest of an Xmodem block is counted off the line instead of
    // flushed: a flush would take an unknown part of it, and the count
    // would then run into the block sent again.
    const bool count_rest = rest == Rest::coming && !TransferMode.windowed;
    if (!count_rest) flush_input();
    write_byte(NAK);
    if (TransferMode.windowed) {
        write_byte(static_cast<uint8_t>(answer));
        r.skip_count = ravelin_window;
    }
    if (count_rest) return drop_rest_of_block();
    if (rest == Rest::coming) flush_input();
    return true;
}


// A good header of the expected block, or of one the sender may have gone
// on to (the next in Xmodem, one within the window in Ravelin), shows that
// the sender has every block up to it. One further on is no header but
// bytes of a block that look like one.
void header_seen(int16_t s) {
    Reception& r = reception;
    const int ahead = (s - expected_sequence()) & 0xFF;
    if (ahead > (TransferMode.windowed ? ravelin_window : 1)) return;
    long n = r.blocks_received + 1L + ahead;
    if (n > 32767) n = 32767;
    if (n > r.blocks_seen) r.blocks_seen = static_cast<int16_t>(n);
}

bool all_blocks_in() { return reception.blocks_received >= reception.blocks_seen; }

// Returns false when the reception is to end: a short batch write or ^X.
bool read_block() {
    reception.sender_unknown = false;
    Reception& r = reception;
    r.prev_byte = -1;
    r.cur_byte = -1;
    const bool held = r.held_sequence >= 0;
    int16_t s = held ? r.held_sequence : read_block_byte();
    if (s == key_cancel) return false;
    int16_t c = held ? r.held_complement : read_block_byte();
    if (c == key_cancel) return false;
    r.held_sequence = r.held_complement = -1;
    if ((c ^ 0xFF) != s) {
        r.settled = false;
        return block_error("Sequence complement error.", sequence_answer(expected_sequence()), Rest::coming);
    }
    // Block 0 first: a Ymodem sender's file name; its data is still to come.
    if (s == 0 && r.blocks_received == 0 && !TransferMode.windowed) {
        r.batch = BatchSender::ymodem;
        return false;
    }
    // An Xmodem sender that lost the ACK of the last good block sends it
    // again and cannot go on until that block is acknowledged.
    const bool repeat = !TransferMode.windowed && r.blocks_received > 0 && s == r.last_sequence;
    if (s != expected_sequence() && !repeat) {
        r.settled = false;
        header_seen(s);
        if (r.skip_count > 0) {
            --r.skip_count;
            return true;
        }
        return block_error("Out of sequence.", sequence_answer(expected_sequence()), Rest::coming);
    }

    crc_accumulator = 0;
    checksum_accumulator = 0;
    // A repeat goes into the slot the next block will take, and stays unused.
    uint8_t* slot = DiskBuffer + (r.next_slot - 1) * block_size;
    int16_t j = 1;
    do {
        r.cur_byte = read_block_byte();
        if (r.cur_byte >= 0) {
            uint8_t b = static_cast<uint8_t>(r.cur_byte);
            if (j <= block_size) slot[j - 1] = b;
            if (TransferMode.use_crc) {
                crc_accumulator = crc16_update(crc_accumulator, b);
            } else if (j <= block_size) {
                checksum_accumulator = static_cast<uint16_t>((checksum_accumulator + b) & 0xFF);
            }
            ++j;
        }
    } while (r.cur_byte >= 0 && j <= TransferMode.block_end);
    if (r.cur_byte == key_cancel) return false;

    if (j <= TransferMode.block_end) {
        r.settled = false;
        if (!repeat) header_seen(s);
        // The gap was long: what comes now is no part of this block.
        return block_error("Short block error.", sequence_answer(s), Rest::read);
    }
    bool good = TransferMode.use_crc ? crc_accumulator == 0 : r.cur_byte == checksum_accumulator;
    if (!good) {
        r.settled = false;
        if (!repeat) header_seen(s);
        // The last check byte is no SOH: an Xmodem sender sends the block
        // again only after the NAK, and a block read as the next one would
        // be rejected at its header, a second NAK for one damaged block.
        r.cur_byte = -1;
        return block_error("CRC/Checksum error", sequence_answer(s), Rest::read);
    }

    r.cur_byte = -1;
    r.settled = true;
    if (repeat) {
        // Answered again and dropped. It counts as an error, so that a
        // sender that never hears the ACK is given up in the end.
        show_receive_status(receive_last_error_line, "Repeat of last block.");
        ++r.receive_errors;
        status_number(receive_errors_line, r.receive_errors, 3);
        write_byte(ACK);
        return true;
    }
    r.receive_errors = 0;
    r.last_sequence = s;
    ++r.blocks_received;
    write_byte(ACK);
    if (TransferMode.windowed) write_byte(sequence_answer(s));
    status_number(receive_count_line, r.blocks_received, 4);
    ++r.next_slot;
    if (r.next_slot > disk_slots) {
        r.next_slot = 1;
        if (!write_slots(disk_slots)) {
            show_receive_status(receive_message_line, "Disk write error");
            cancel_sender();
            return false;
        }
    }
    return true;
}

// An EOT while a block the sender has shown is still missing: it has lost
// count of what arrived. The expected block is asked for again.
void refuse_eot() {
    block_error("EOT before the last block.", sequence_answer(expected_sequence()), Rest::read);
    reception.cur_byte = -1;
}

// Returns false when the reception is to end: the sender cancelled or ^X.
bool step_between_blocks() {
    Reception& r = reception;
    if (r.prev_byte == EOT && r.cur_byte == EOT) {
        if (all_blocks_in()) {
            r.eot_acknowledged = true;
            write_byte(ACK);
            return true;
        }
        refuse_eot();
    }
    if (r.prev_byte == CAN && r.cur_byte == CAN) return false;
    if (r.cur_byte == EOT) {
        if (all_blocks_in()) {
            write_byte(NAK);
            show_receive_status(receive_last_error_line, " First EOT received.");
        } else {
            refuse_eot();
        }
    }
    // A Ravelin SOH without its SYN, with bytes right behind it, is a block
    // whose SYN went by before a stall held the rest back past a time-out:
    // its data follows, no longer at a block boundary (a CAN pair in it is
    // data). Other stray bytes are noise between blocks.
    const bool cut_off = TransferMode.windowed && r.cur_byte == SOH;
    r.prev_byte = r.cur_byte;
    r.cur_byte = cut_off ? read_within_ms(characters_ms(right_behind_characters)) : int16_t{-1};
    if (r.cur_byte != -1) r.settled = false;
    else r.cur_byte = read_watching_keys(byte_wait);
    if (r.sender_unknown && r.blocks_received == 0 && r.blocks_seen == 0) {
        // A Zmodem sender asks again with its ZRQINIT, a Ymodem one sends
        // its block 0 again: handed over as in the start-up.
        r.batch = batch_sender_answer(r.cur_byte);
        if (r.batch != BatchSender::none) return false;
    }
    // A data byte 0x04 is followed by the rest of its block at once, the
    // sender's EOT by silence while it waits for the answer. Off a block
    // boundary the same holds for CAN: the rest of a rejected block may
    // hold a run of them, a sender's cancel is a run the line goes quiet
    // after (or that backspaces follow).
    for (;;) {
        if (r.cur_byte == EOT) {
            // At a block boundary nothing but a frame may follow, and that
            // at once: a short quiet tells. Off one, the rest of a block
            // may come late behind a slow line.
            int16_t next = r.settled ? read_within_ms(eot_quiet_ms()) : read_watching_keys(1);
            if (next == -1) break;
            r.prev_byte = -1;  // the 0x04 was no control byte
            r.cur_byte = next;
        } else if (r.cur_byte == CAN && !r.settled) {
            int16_t run = 1, next;
            while ((next = read_watching_keys(1)) == CAN) ++run;
            if ((next == -1 && run >= cancel_run_in_a_block) || (next == backspace && run >= 2)) {
                r.prev_byte = CAN;
                break;
            }
            // A shorter run with quiet behind it is data of a block the
            // line has held (a stall): wait on for what follows.
            r.prev_byte = -1;
            r.cur_byte = next == -1 ? read_watching_keys(byte_wait) : next;
            if (r.cur_byte == -1 && run == 1) r.prev_byte = CAN;  // a lone CAN and silence: two
        } else {
            break;
        }
    }
    if (r.cur_byte == key_cancel) return false;
    if (r.cur_byte == -1) {
        if (r.prev_byte == CAN || (r.prev_byte == EOT && r.settled)) {
            // A lone EOT or CAN followed by silence counts as two.
            r.cur_byte = r.prev_byte;
        } else {
            show_receive_status(receive_last_error_line, "Timeout on start of packet.");
            status_number(receive_nak_line, r.blocks_received + 1L, 6);
            ++r.receive_errors;
            status_number(receive_errors_line, r.receive_errors, 3);
            write_byte(XON);
            write_byte(NAK);
            if (TransferMode.windowed) {
                write_byte(sequence_answer(expected_sequence()));
                r.skip_count = ravelin_window;
            }
        }
    }
    return !is_ctrl_x_pressed();
}

void receive_blocks() {
    Reception& r = reception;
    while (r.receive_errors < max_errors && !r.eot_acknowledged) {
        bool go_on;
        if (r.cur_byte == SOH && (!TransferMode.windowed || r.prev_byte == SYN)) {
            go_on = read_block();
        } else {
            go_on = step_between_blocks();
        }
        if (!go_on) return;
    }
}

void finish_file() {
    Reception& r = reception;
    if (r.next_slot > 1) {
        show_receive_status(receive_message_line, "Writing final blocks.");
        if (!write_slots(static_cast<int16_t>(r.next_slot - 1))) {
            show_receive_status(receive_message_line, "Disk write error at end of receive.");
            r.eot_acknowledged = false;
            return;
        }
    }
    if (!replace_target()) {
        show_receive_status(receive_message_line, "Disk write error at end of receive.");
        r.eot_acknowledged = false;
        return;
    }
    transfer_file_open = false;
}

void end_reception() {
    Reception& r = reception;
    if (!r.eot_acknowledged) {
        if (r.receive_errors >= max_errors) {
            show_receive_status(receive_message_line, "Maximum errors exceeded.");
            cancel_sender();
        } else if (r.last_key_read == CTRL_X) {
            show_receive_status(receive_last_error_line, "^X entered.");
            cancel_sender();
        }
        if (r.cur_byte == CAN) show_receive_status(receive_last_error_line, "Cancel received.");
        if (transfer_file_open) {
            erase_temp_file();
            // The panel goes with the end; let the user read why it failed.
            // After ^X they know, and the CAN bursts ran until the line was
            // quiet.
            if (r.last_key_read != CTRL_X) hold_report_draining();
        }
    }
    show_receive_status(receive_close_line, "");
    show_status_line();
    transfer_line_end();
    restore_transfer_framing();
}

}  // namespace

void receive_file() {
    force_transfer_framing();
    reset_reception();
    if (!ask_file_name()) {
        restore_transfer_framing();
        return;
    }
    transfer_line_begin();
    if (open_reception_file()) {
        show_receive_status(receive_file_line, transfer_file_name.view());
        if (start_up_exchange()) {
            if (reception.batch == BatchSender::none) receive_blocks();
            if (reception.batch != BatchSender::none) {
                // The sender names its own files (Xmodem-1K's is the one typed).
                erase_temp_file();
                receive_batch(reception.batch);
                reception.cur_byte = -1;
            }
        }
        if (reception.eot_acknowledged) finish_file();
    } else {
        show_cannot_open();
    }
    end_reception();
}

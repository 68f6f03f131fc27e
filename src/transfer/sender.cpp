// Sending one file: the name prompt, the start request that picks the
// protocol, the block loop with its window, the end of file and the
// clean-up that tells a cancelled receiver with bursts of CAN.
#include "transfer/sender.h"

#include "panels/panels.h"
#include "platform/console.h"
#include "platform/files.h"
#include "serial/serial_port.h"
#include "serial/status_line.h"
#include "settings/settings.h"
#include "transfer/acknowledgements.h"
#include "transfer/batch.h"
#include "transfer/batch_files.h"
#include "transfer/line_coding.h"
#include "transfer/zmodem.h"
#include "transfer/send_status.h"

namespace {

constexpr uint8_t fill_byte = 0x1A;  // CP/M end-of-file, the usual Xmodem pad
// Block numbers are 16-bit signed, and so is the last block of a batch
// (the first block + 63): the largest file keeps both in range.
constexpr long max_blocks = 32767 - (disk_slots - 1);
// The protocol's numbers: 2400 window passes of 50 ms before "Timeout for
// ack." (about two minutes), more than max_errors NAKs end the block loop
// and max_errors end the end phase, 15 s for EOT's answer and 250 ms after its NAK, and
// the time estimate's minutes per block and bit/s.
constexpr int16_t ack_wait_passes = 2400;
constexpr int16_t window_pass_ms = 50;
constexpr int16_t eot_answer_wait = 15;  // seconds
constexpr int eot_nak_pause_ms = 250;
constexpr double estimate_factor = 22.3333333;
// More than this many bytes that are no start request end the wait for one.
constexpr int16_t max_start_noise = 10;
// Ours: a receiver asks again every few seconds; after this many seconds
// of silence in the wait for its request it has gone.
constexpr int16_t start_patience = 300;
// Ours: a Ravelin ACK or NAK about a block has its sequence byte right
// behind it, well within this.
constexpr int sequence_byte_wait_ms = 250;

// Inside the prompt panel's frame.
constexpr int prompt_inside_first = first_inside, prompt_inside_last = frame_edge(name_prompt_panel) - 1;

FileHandle send_handle;
long file_bytes = 0;

void fill_row(int row, int first, int last, uint8_t c) {
    move_cursor(first, row);
    for (int col = first; col <= last; ++col) write_char(c);
}

// The prompt panel has one row inside its frame, so the not-found message
// takes the prompt row and its hint the bottom edge, until the next key.
void show_not_found() {
    fill_row(2, prompt_inside_first, prompt_inside_last, ' ');
    move_cursor(3, 2);
    write_text("Could not open file: ");
    constexpr int room = prompt_inside_last - 3 + 1 - 21;
    write_text(fitted_text(transfer_file_name.view(), room).view());
    move_cursor(4, 3);
    write_text("(Spelling or drive designation wrong?)");
    while (!key_waiting()) wait_ms_for_news(1000);
    fill_row(3, prompt_inside_first, prompt_inside_last, 0xCD);
}

// Asks for the name; false if the user gave none.
bool ask_file_name() {
    draw_frame(name_prompt_panel, false);
    show_send_prompt_hint();
    for (;;) {
        fill_row(2, prompt_inside_first, prompt_inside_last, ' ');
        move_cursor(3, 2);
        write_text("Enter filename <cr> to abort:");
        transfer_file_name = read_line(80, room_to_frame(name_prompt_panel));
        upcase_string(transfer_file_name);
        if (str_empty(transfer_file_name)) break;
        // A prefix or several names ask for a batch, even where "K:NAME"
        // would name a drive.
        if (is_batch_request(transfer_file_name.view())) {
            if (parse_send_list(transfer_file_name.view())) break;
        } else if (file_exists(transfer_file_name.view())) {
            break;
        }
        show_not_found();
    }
    close_panel_window();
    clear_send_prompt_hint();
    return !str_empty(transfer_file_name);
}

void show_number(int16_t line, long value, int width) {
    show_send_status(line, number_text(value, width).view());
}

void show_window(long value, std::string_view suffix) {
    Str<80> text = number_text(value, 0);
    str_append(text, suffix);
    show_send_status(send_window_line, text.view());
}

// A give-up at the CTS wait is the user's way out as much as ^X.
bool user_cancelled() { return SendWindow.last_key == CTRL_X || line_given_up(); }

void read_key_if_waiting() {
    if (key_waiting()) SendWindow.last_key = read_transfer_key();
}

// Brings block n into DiskBuffer; a batch holds the disk_slots blocks up
// to batch_end.
void load_block(int16_t n) {
    int16_t& batch_end = SendWindow.batch_end;
    if (n > batch_end - disk_slots && n <= batch_end) return;
    if (n != batch_end + 1) {
        file_seek(send_handle, n - 1);
        io_check();
    }
    int records = 0;
    file_read_records(send_handle, DiskBuffer, disk_slots, &records);
    io_check();
    batch_end = static_cast<int16_t>(n + disk_slots - 1);
    // Past the end of the file the buffer still holds an earlier batch, or
    // another transfer's data: pad with the end-of-file byte instead.
    long valid = file_bytes - static_cast<long>(n - 1) * block_size;
    if (valid < 0) valid = 0;
    for (long i = valid; i < static_cast<long>(sizeof DiskBuffer); ++i) DiskBuffer[i] = fill_byte;
}

// What the receiver said while an Xmodem block went out, read before its
// last byte: a NAK at a bad header counts, an ACK cannot be this block's.
void hear_during_block() {
    for (int16_t b = read_byte_timed(0); b != -1; b = read_byte_timed(0)) {
        show_ack_effects(apply_answer(SendWindow, Where::xmodem_block, static_cast<uint8_t>(b)));
    }
}

void send_block(int16_t n) {
    SendWindow.waited_ms = 0;
    load_block(n);
    crc_accumulator = 0;
    checksum_accumulator = 0;
    show_number(send_sent_line, n, 4);
    if (TransferMode.windowed) {
        if (SendWindow.xoff_received) {
            poll_acknowledgements(15);
            SendWindow.xoff_received = false;
            show_send_status(send_xoff_line, "No");
        }
        write_byte(SYN);
    }
    const uint8_t seq = static_cast<uint8_t>(n & 0xFF);
    send_coded_byte(SOH);
    send_coded_byte(seq);
    send_coded_byte(seq ^ 0xFF);
    const uint8_t* data = DiskBuffer + (n - SendWindow.batch_end + disk_slots - 1) * block_size;
    for (int j = 0; j < block_size; ++j) {
        const uint8_t b = data[j];
        if (TransferMode.use_crc) crc_accumulator = crc16_update(crc_accumulator, b);
        else checksum_accumulator = (checksum_accumulator + b) & 0xFF;
        send_coded_byte(b);
    }
    if (TransferMode.use_crc) send_coded_byte(crc_accumulator >> 8);
    if (!TransferMode.windowed) hear_during_block();
    if (TransferMode.use_crc) send_coded_byte(crc_accumulator & 0xFF);
    else write_byte(static_cast<uint8_t>(checksum_accumulator));
}

enum class Outcome { go_on, clean_up, zmodem };

bool is_start_request(Heard h) {
    return h == Heard::request_checksum || h == Heard::request_crc || h == Heard::request_ravelin;
}

// Up to `seconds` x 1024 ms for a byte, the keyboard looked at every
// second: -1 after the wait or on ^X.
int16_t read_watching_keys(int16_t seconds) {
    for (int16_t i = 0; i < seconds; ++i) {
        const int16_t b = read_byte_timed(1);
        if (b != -1) return b;
        read_key_if_waiting();
        if (user_cancelled()) return -1;
    }
    return -1;
}

// The sender ends the transfer: the reason stays up a moment, then the
// clean-up tells the receiver with CAN bursts.
void give_up(std::string_view why) {
    show_send_status(send_last_error_line, why);
    hold_report();
    SendWindow.cancel_requested = true;
}

// A CAN while the sender waits for the start request: the first is kept
// for good, the second ends the send.
bool second_cancel() {
    if (SendWindow.cancel_requested) return true;
    SendWindow.cancel_requested = true;
    return false;
}

// The protocol the receiver's request asks for.
Outcome start_with(Heard request) {
    Window& w = SendWindow;
    TransferMode.use_crc = request != Heard::request_checksum;
    TransferMode.windowed = request == Heard::request_ravelin;
    w.window_setting = TransferMode.windowed ? sequence_mask : 0;
    if (request == Heard::request_checksum) show_send_status(send_mode_line, "Checksum Xmodem Send.");
    else if (request == Heard::request_crc) show_send_status(send_mode_line, "CRC Xmodem Send.");
    else {
        show_send_status(send_mode_line, "Ravelin Send.");
        show_number(send_window_line, w.window_setting + 1, 0);
    }
    w.window_allowance = w.window_setting;
    w.error_count = 0;
    return Outcome::go_on;
}

// Waits for the receiver's start request; go_on once a protocol is chosen.
Outcome await_start_request() {
    Window& w = SendWindow;
    // What queued up while the user typed the name came with no times. A
    // receiver that moved on to another protocol meanwhile ends it with its
    // newest requests: the last one chooses. Otherwise noise came after
    // the requests, and the first request chooses, as it would have had it
    // been read at once. Before the first request bytes count as the wait
    // counts them; after it they are what the block loop would have read
    // as answers, where only two CANs in a row mean a cancel.
    Heard first = Heard::other, last = Heard::other;
    bool last_at_end = false;
    zmodem_spot_reset();
    if (zmodem_receiver_waiting()) return Outcome::zmodem;
    int16_t cans = 0;
    for (int16_t left = rx_ring.rx_count; left > 0; --left) {
        const int16_t b = read_byte_timed(0);
        if (b == -1) break;
        // A Zmodem receiver's ZRINIT: its ZDLE is no CAN.
        const Spot zmodem = zmodem_receiver_spot(static_cast<uint8_t>(b));
        if (zmodem == Spot::found) return Outcome::zmodem;
        if (zmodem == Spot::maybe) continue;
        const Heard h = hear(Where::start, static_cast<uint8_t>(b));
        last_at_end = is_start_request(h);
        if (is_start_request(h)) {
            if (!is_start_request(first)) first = h;
            last = h;
            cans = 0;
        } else if (is_start_request(first)) {
            cans = h == Heard::cancel ? static_cast<int16_t>(cans + 1) : int16_t{0};
            if (cans >= 2) w.cancel_requested = true;
        } else {
            ++w.start_bytes;
            if (h == Heard::cancel && second_cancel()) return Outcome::clean_up;
        }
    }
    if (is_start_request(first)) return start_with(last_at_end ? last : first);
    int16_t silent_seconds = 0;
    for (;;) {
        int16_t b = read_byte_timed(1);
        silent_seconds = b == -1 ? static_cast<int16_t>(silent_seconds + 1) : int16_t{0};
        if (silent_seconds > start_patience) {
            // A receiver that asks nothing for minutes has gone.
            show_send_status(send_errors_line, "Could not start: no request.");
            hold_report();
            return Outcome::clean_up;
        }
        const Spot zmodem = b == -1 ? Spot::no : zmodem_receiver_spot(static_cast<uint8_t>(b));
        if (zmodem == Spot::found) return Outcome::zmodem;
        if (b != -1 && zmodem == Spot::no) {
            ++w.start_bytes;
            // Requests that come back to back: the newest counts. Read
            // later, the older ones would count as NAKs of block 1. A
            // receiver waits in quiet for the answer, so a request with
            // other bytes right behind it (within a character time and a
            // little) is noise.
            const Heard heard = hear(Where::start, static_cast<uint8_t>(b));
            Heard newest = heard;
            if (is_start_request(heard)) {
                const int quiet_ms = characters_ms(1);
                for (int16_t more = read_within_ms(quiet_ms); more != -1; more = read_within_ms(quiet_ms)) {
                    newest = hear(Where::start, static_cast<uint8_t>(more));
                    if (is_start_request(newest)) continue;
                    ++w.start_bytes;
                    if (newest == Heard::cancel && second_cancel()) return Outcome::clean_up;
                }
            }
            if (is_start_request(newest)) return start_with(newest);
            if (heard == Heard::cancel && second_cancel()) return Outcome::clean_up;
        }
        read_key_if_waiting();
        if (user_cancelled()) return Outcome::clean_up;
        if (w.start_bytes > max_start_noise) {
            w.last_key = 0;
            show_send_status(send_errors_line, "Could not start: cancelled.");
            flush_input();
            hold_report();
            return Outcome::clean_up;
        }
    }
}

// Waits while the window is closed; clean_up on a cancel, a time-out past
// the last block, or a second ack time-out without an acknowledgement.
Outcome await_window() {
    Window& w = SendWindow;
    w.wait_passes = 0;
    while (w.highest_sent - w.blocks_acked > w.window_allowance) {
        ++w.wait_passes;
        if (w.wait_passes == 1) show_window(w.window_allowance + 1, " Closed.");
        window_wait_pass(window_pass_ms);
        if (w.cancel_requested) return Outcome::clean_up;
        read_key_if_waiting();
        if (user_cancelled()) return Outcome::clean_up;
        // Only while the window is still closed: an ACK read in this pass
        // must not make an unsent block count as sent.
        if (w.wait_passes > ack_wait_passes && w.highest_sent - w.blocks_acked > w.window_allowance) {
            show_send_status(send_last_error_line, "Timeout for ack.");
            // Two minutes of silence twice over: the receiver has gone.
            if (w.ack_timeouts > 0 && w.acked_at_timeout == w.blocks_acked) {
                give_up("Timeout for ack.");
                return Outcome::clean_up;
            }
            w.ack_timeouts = 1;
            w.acked_at_timeout = w.blocks_acked;
            w.wait_passes = 0;
            if (TransferMode.windowed) {
                w.highest_sent = static_cast<int16_t>(w.blocks_acked + 1);
                if (w.highest_sent > w.block_count) return Outcome::clean_up;
            } else {
                // Xmodem sends the block again: the receiver's NAKs, if it
                // sent any, were lost for two minutes.
                w.highest_sent = w.blocks_acked;
            }
        }
        if (w.highest_sent - w.blocks_acked <= w.window_allowance) {
            show_window(w.window_allowance + 1, "");
        }
    }
    return Outcome::go_on;
}

Outcome send_blocks() {
    Window& w = SendWindow;
    while (w.error_count <= max_errors && w.blocks_acked < w.block_count) {
        if (await_window() == Outcome::clean_up) return Outcome::clean_up;
        if (w.highest_sent >= w.block_count) {
            if (TransferMode.windowed) {
                w.window_allowance = static_cast<int16_t>(w.highest_sent - w.blocks_acked - 1);
                show_window(w.window_allowance, " -- Closing");
            }
            continue;
        }
        w.window_allowance = w.window_setting;
        ++w.highest_sent;
        w.sending_copy = w.highest_sent <= w.highest_ever_sent;
        if (!w.sending_copy) w.highest_ever_sent = w.highest_sent;
        w.copy_answered_early = false;
        send_block(w.highest_sent);
        w.sending_copy = false;
        // What came while it went came before any answer to it.
        w.waited_ms = 0;
        w.last_byte_waited_ms = 0;
        w.lone_candidate_ms = -1;
        w.lone_noise = false;
        w.last_was_noise = false;
        if (w.cancel_requested) return Outcome::clean_up;
    }
    return Outcome::go_on;
}

// True once error_count has reached the end phase's limit.
bool eot_error() {
    Window& w = SendWindow;
    ++w.error_count;
    // A receiver answers the first EOT with NAK as a rule: no error to show.
    if (w.error_count > 1) show_number(send_errors_line, w.error_count, 3);
    if (w.error_count < max_errors) return false;
    show_send_status(send_last_error_line, "ACK not received at EOT.");
    hold_report();
    return true;
}

// A Ravelin NAK with a sequence byte after EOT names the block the
// receiver expects: the block after the last, or one of the three before
// it when the sender took a block for acknowledged that never arrived.
// Returns true when that block is to be sent again.
bool block_asked_again(uint8_t s) {
    Window& w = SendWindow;
    const int16_t after = static_cast<int16_t>(w.block_count + 1);
    const int16_t named = static_cast<int16_t>(after - ((after - s) & sequence_mask));
    if (named > w.block_count || named < 1) return false;
    w.highest_sent = static_cast<int16_t>(named - 1);
    w.blocks_acked = w.highest_sent;
    w.window_allowance = w.window_setting;
    ++w.error_count;
    show_number(send_nak_line, named, 4);
    show_number(send_sent_line, w.highest_sent, 4);
    show_number(send_acked_line, w.blocks_acked, 4);
    show_number(send_errors_line, w.error_count, 3);
    return true;
}

enum class EndOutcome { over, send_again };

// EOT until the receiver answers it with a plain ACK. In Ravelin an ACK
// or NAK followed by a sequence byte is about a block, not the EOT.
EndOutcome end_of_file() {
    Window& w = SendWindow;
    const Where where = TransferMode.windowed ? Where::ravelin_eot : Where::xmodem_eot;
    int16_t ahead = -1;  // a byte read after an ACK or NAK, not yet looked at
    w.last_control = -1;
    for (;;) {
        write_byte(EOT);
        w.last_key = 0;
        for (;;) {
            const int16_t b = ahead != -1 ? ahead : read_watching_keys(eot_answer_wait);
            ahead = -1;
            read_key_if_waiting();
            if (user_cancelled()) return EndOutcome::over;
            if (b == -1) {
                // The EOT or its answer was lost.
                if (eot_error()) return EndOutcome::over;
                break;
            }
            const Heard heard = hear(where, static_cast<uint8_t>(b));
            if (heard == Heard::cancel) {
                if (w.last_control == CAN) {
                    w.cancel_requested = true;
                    return EndOutcome::over;
                }
                w.last_control = CAN;
                continue;
            }
            if (heard == Heard::flow) continue;
            w.last_control = -1;
            if (heard != Heard::ack && heard != Heard::nak) break;  // noise: EOT again
            if (TransferMode.windowed) {
                const int16_t next = read_within_ms(sequence_byte_wait_ms);
                if (next != -1 && hear(where, static_cast<uint8_t>(next)) == Heard::sequence) {
                    if (heard == Heard::ack) continue;  // a late ACK of a block
                    if (block_asked_again(static_cast<uint8_t>(next))) return EndOutcome::send_again;
                    // The receiver has every block, and no EOT yet.
                    if (eot_error()) return EndOutcome::over;
                    break;
                }
                ahead = next;
            }
            if (heard == Heard::ack) return EndOutcome::over;
            if (eot_error()) return EndOutcome::over;
            if (!TransferMode.windowed) wait_ms(eot_nak_pause_ms);
            break;
        }
    }
}

void show_estimate() {
    const int32_t rate = ActiveSettings.baud_rate;
    const double minutes = rate > 0 ? SendWindow.block_count * estimate_factor / rate : 0.0;
    show_send_status(send_time_line, fixed_text(minutes, 6, 2).view());
    show_number(send_total_line, SendWindow.block_count, 4);
    show_send_status(send_hint_line, "Press ^X to abort transfer.");
}

// Opens, sizes and sends; every way out returns to the clean-up.
void run_send() {
    if (is_batch_request(transfer_file_name.view())) {
        send_batch();
        return;
    }
    file_assign(send_handle, transfer_file_name.view());
    file_open_existing(send_handle, 1);
    if (last_io_error() != 0) return;
    transfer_file_open = true;
    show_send_status(send_file_line, transfer_file_name.view());
    file_bytes = file_size(send_handle);
    io_check();
    const long blocks = file_bytes / block_size + (file_bytes % block_size != 0 ? 1 : 0);
    file_close(send_handle);
    if (last_io_error() != 0) return;
    file_open_existing(send_handle, block_size);
    io_check();
    if (blocks > max_blocks) {
        // Refused before anything goes out.
        show_send_status(send_last_error_line, "Too large: >32704 blocks.");
        hold_report();
        return;
    }
    SendWindow.block_count = static_cast<int16_t>(blocks);
    show_estimate();
    const Outcome start = await_start_request();
    if (start == Outcome::zmodem) {
        // It tells the receiver of its own cancel.
        send_plain_by_zmodem();
        SendWindow.cancel_requested = false;
        SendWindow.last_key = 0;
        return;
    }
    if (start == Outcome::clean_up) return;
    do {
        if (send_blocks() == Outcome::clean_up) return;
        if (SendWindow.error_count > max_errors) {
            // An EOT now would let the receiver keep a cut file as
            // complete: cancel instead.
            give_up("Too many errors.");
            return;
        }
        // Every block is acknowledged: the end phase counts its own NAKs.
        SendWindow.error_count = 0;
    } while (end_of_file() == EndOutcome::send_again);
}

void clean_up() {
    if (transfer_file_open) {
        file_close(send_handle);
        last_io_error();
        transfer_file_open = false;
    }
    if (user_cancelled() || SendWindow.cancel_requested) {
        show_send_status(send_last_error_line, "Send Canceled...");
        send_cancel();
    }
    show_send_status(send_close_line, " ");
    show_status_line();
}

}  // namespace

void send_file() {
    force_transfer_framing();
    transfer_file_open = false;
    if (!ask_file_name()) {
        restore_transfer_framing();
        return;
    }
    // Nothing of an earlier send may leak into this one: not its cancel,
    // not a Ravelin XON flag that would make a NAK say every block arrived.
    SendWindow = Window{};
    transfer_line_begin();
    run_send();
    clean_up();
    transfer_line_end();
    restore_transfer_framing();
}

void sender_power_on() {
    SendWindow = Window{};
    send_handle = FileHandle{};
    file_bytes = 0;
}

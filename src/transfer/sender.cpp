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
#include "transfer/line_coding.h"
#include "transfer/send_status.h"

namespace {

constexpr uint8_t fill_byte = 0x1A;  // CP/M end-of-file, the usual Xmodem pad
// Block numbers are 16-bit signed, and so is the last block of a batch
// (the first block + 63): the largest file keeps both in range.
constexpr long max_blocks = 32767 - 63;
constexpr int16_t ack_wait_passes = 2400;
constexpr int16_t max_errors = 10;
constexpr int16_t eot_answer_wait = 15;  // seconds
// A Ravelin ACK or NAK about a block has its sequence byte right behind it.
constexpr int sequence_byte_wait_ms = 250;

// Inside the prompt panel's frame.
constexpr int prompt_inside_first = first_inside, prompt_inside_last = frame_edge(name_prompt_panel) - 1;

FileHandle send_handle;
long file_bytes = 0;
int16_t block_count = 0;
int16_t batch_end = 0;
int16_t start_bytes = 0;
int16_t wait_passes = 0;
// Ack time-outs in a row without an acknowledgement between them.
int16_t ack_timeouts = 0;
int16_t acked_at_timeout = 0;
// Last blocks sent again for a byte right behind their ACK: a receiver
// that always says something more after it still gets its EOT.
constexpr int16_t max_noisy_ends = 3;
int16_t noisy_ends = 0;
// Xmodem: every copy of a block draws an answer, so after a block went
// again the answers of earlier copies may still be on their way and would
// be taken for a later block's. For a few blocks after it, an answer that
// comes sooner than half the quickest answer seen is one of those.
constexpr int16_t wary_after_resend = 4;
int16_t quickest_answer_ms = -1;  // none seen yet
int16_t wary_blocks = 0;

// The time `count` characters take on the line, and a little: bytes sent
// back to back come closer than that.
int16_t characters_ms(int count) {
    const int rate = ActiveSettings.baud_rate > 0 ? ActiveSettings.baud_rate : 300;
    return static_cast<int16_t>(count * 10000 / rate + 2);
}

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
    while (!key_waiting()) wait_ms(1);
    fill_row(3, prompt_inside_first, prompt_inside_last, 0xCD);
}

// Asks for the name; false if the user gave none.
bool ask_file_name() {
    draw_frame(name_prompt_panel, false);
    for (;;) {
        fill_row(2, prompt_inside_first, prompt_inside_last, ' ');
        move_cursor(3, 2);
        write_text("Enter filename <cr> to abort:");
        transfer_file_name = read_line(80, room_to_frame(name_prompt_panel));
        upcase_string(transfer_file_name);
        if (str_empty(transfer_file_name)) break;
        if (file_exists(transfer_file_name.view())) break;
        show_not_found();
    }
    close_panel_window();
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

// Brings block n into DiskBuffer; a batch holds blocks batch_end - 63 to
// batch_end.
void load_block(int16_t n) {
    if (n > batch_end - 64 && n <= batch_end) return;
    if (n != batch_end + 1) {
        file_seek(send_handle, n - 1);
        io_check();
    }
    int records = 0;
    file_read_records(send_handle, DiskBuffer, disk_slots, &records);
    io_check();
    batch_end = static_cast<int16_t>(n + 63);
    // Past the end of the file the buffer still holds an earlier batch, or
    // another transfer's data: pad with the end-of-file byte instead.
    long valid = file_bytes - static_cast<long>(n - 1) * block_size;
    if (valid < 0) valid = 0;
    for (long i = valid; i < static_cast<long>(sizeof DiskBuffer); ++i) DiskBuffer[i] = fill_byte;
}

// An Xmodem ACK or NAK names no block, and none can answer a block before
// its last byte is out: one that came before it (a doubled ACK, answers
// a stalled line let through at once) would be taken for this block's.
// Cancels still count.
void drop_early_answers() {
    for (int16_t b = read_byte_timed(0); b != -1; b = read_byte_timed(0)) {
        if (b != ACK && b != NAK && b != CRC_REQUEST) {
            show_ack_effects(apply_ack_byte(SendWindow, false, static_cast<uint8_t>(b)));
        }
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
    const uint8_t* data = DiskBuffer + (n - batch_end + 63) * block_size;
    for (int j = 0; j < block_size; ++j) {
        const uint8_t b = data[j];
        if (TransferMode.use_crc) crc_accumulator = crc16_update(crc_accumulator, b);
        else checksum_accumulator = (checksum_accumulator + b) & 0xFF;
        send_coded_byte(b);
    }
    if (TransferMode.use_crc) send_coded_byte(crc_accumulator >> 8);
    if (!TransferMode.windowed) drop_early_answers();
    if (TransferMode.use_crc) send_coded_byte(crc_accumulator & 0xFF);
    else write_byte(static_cast<uint8_t>(checksum_accumulator));
}

enum class Outcome { go_on, clean_up };

bool is_start_request(int16_t b) { return b == NAK || b == CRC_REQUEST || b == RAVELIN_REQUEST; }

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

// Waits for the receiver's start request; go_on once a protocol is chosen.
Outcome await_start_request() {
    Window& w = SendWindow;
    w.last_control = -1;
    w.highest_sent = 0;
    w.highest_ever_sent = 0;
    w.nak_past_top = 0;
    w.blocks_acked = 0;
    w.error_count = 0;
    w.cancel_requested = false;
    w.xoff_received = false;
    w.last_key = 0;
    batch_end = 0;
    start_bytes = 0;
    ack_timeouts = 0;
    acked_at_timeout = 0;
    noisy_ends = 0;
    quickest_answer_ms = -1;
    wary_blocks = 0;
    w.waited_ms = 0;
    w.early_ms = 0;
    w.noise_since_block = false;
    for (;;) {
        int16_t b = read_byte_timed(1);
        if (b != -1) {
            ++start_bytes;
            // While the user typed the name the receiver may have moved on
            // to another protocol: its newest request counts. Read later,
            // the older ones would count as NAKs of block 1. Those arriving
            // back to back are read too, until the line has been quiet for
            // a character time and a little; a receiver waits in quiet for the
            // answer, so a request with other bytes after it is noise.
            int16_t last = b;
            if (is_start_request(b)) {
                const int quiet_ms = characters_ms(1);
                for (int16_t more = read_within_ms(quiet_ms); more != -1; more = read_within_ms(quiet_ms)) {
                    last = more;
                    if (is_start_request(more)) continue;
                    ++start_bytes;
                    if (more == CAN) {
                        if (w.cancel_requested) return Outcome::clean_up;
                        w.cancel_requested = true;
                    }
                }
            }
            if (is_start_request(last)) {
                b = last;
                TransferMode.use_crc = b != NAK;
                TransferMode.windowed = b == RAVELIN_REQUEST;
                w.window_setting = TransferMode.windowed ? sequence_mask : 0;
                if (b == NAK) show_send_status(send_mode_line, "Checksum Xmodem Send.");
                else if (b == CRC_REQUEST) show_send_status(send_mode_line, "CRC Xmodem Send.");
                else {
                    show_send_status(send_mode_line, "Ravelin Send.");
                    show_number(send_window_line, w.window_setting + 1, 0);
                }
                break;
            }
            if (b == CAN) {
                if (w.cancel_requested) return Outcome::clean_up;
                w.cancel_requested = true;
            }
        }
        read_key_if_waiting();
        if (user_cancelled()) return Outcome::clean_up;
        if (start_bytes > 10) {
            w.last_key = 0;
            show_send_status(send_errors_line, "Could not start: cancelled.");
            flush_input();
            hold_report();
            return Outcome::clean_up;
        }
    }
    w.window_allowance = w.window_setting;
    w.error_count = 0;
    return Outcome::go_on;
}

// Waits while the window is closed; clean_up on a cancel, a time-out past
// the last block, or a second ack time-out without an acknowledgement.
Outcome await_window() {
    Window& w = SendWindow;
    wait_passes = 0;
    while (w.highest_sent - w.blocks_acked > w.window_allowance) {
        ++wait_passes;
        if (wait_passes == 1) show_window(w.window_allowance + 1, " Closed.");
        const int16_t acked_before = w.blocks_acked;
        window_wait_pass(50);
        if (!TransferMode.windowed && w.blocks_acked != acked_before &&
            (quickest_answer_ms < 0 || w.waited_ms < quickest_answer_ms)) {
            quickest_answer_ms = w.waited_ms;
        }
        if (w.cancel_requested) return Outcome::clean_up;
        read_key_if_waiting();
        if (user_cancelled()) return Outcome::clean_up;
        // Only while the window is still closed: an ACK read in this pass
        // must not make an unsent block count as sent.
        if (wait_passes > ack_wait_passes && w.highest_sent - w.blocks_acked > w.window_allowance) {
            show_send_status(send_last_error_line, "Timeout for ack.");
            // Two minutes of silence twice over: the receiver has gone.
            if (ack_timeouts > 0 && acked_at_timeout == w.blocks_acked) {
                give_up("Timeout for ack.");
                return Outcome::clean_up;
            }
            ack_timeouts = 1;
            acked_at_timeout = w.blocks_acked;
            wait_passes = 0;
            if (TransferMode.windowed) {
                w.highest_sent = static_cast<int16_t>(w.blocks_acked + 1);
                if (w.highest_sent > block_count) return Outcome::clean_up;
            } else {
                // Xmodem sends the block again: a receiver that has it
                // answers the repeat with ACK. The line may have become
                // quicker: trust the answer times less.
                w.highest_sent = w.blocks_acked;
                quickest_answer_ms = static_cast<int16_t>(quickest_answer_ms / 2);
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
    while (w.error_count <= max_errors && w.blocks_acked < block_count) {
        if (await_window() == Outcome::clean_up) return Outcome::clean_up;
        if (w.highest_sent >= block_count) {
            if (TransferMode.windowed) {
                w.window_allowance = static_cast<int16_t>(w.highest_sent - w.blocks_acked - 1);
                show_window(w.window_allowance, " -- Closing");
            }
            continue;
        }
        w.window_allowance = w.window_setting;
        ++w.highest_sent;
        const bool again = w.highest_sent <= w.highest_ever_sent;
        if (!again) w.highest_ever_sent = w.highest_sent;
        send_block(w.highest_sent);
        if (!TransferMode.windowed) {
            if (again) wary_blocks = wary_after_resend;
            else if (wary_blocks > 0) --wary_blocks;
            w.waited_ms = 0;
            // Noise while the block went out came before any answer to it.
            w.noise_since_block = false;
            w.early_ms = wary_blocks > 0 && quickest_answer_ms > 0 ? static_cast<int16_t>(quickest_answer_ms / 2) : 0;
        }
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
    const int16_t after = static_cast<int16_t>(block_count + 1);
    const int16_t named = static_cast<int16_t>(after - ((after - s) & sequence_mask));
    if (named > block_count || named < 1) return false;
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
    int16_t ahead = -1;  // a byte read after an ACK or NAK, not yet looked at
    w.last_control = -1;
    if (!TransferMode.windowed && block_count > 0 && noisy_ends < max_noisy_ends) {
        // A receiver says nothing after the last block's ACK until the EOT:
        // a byte right behind that ACK makes it part of a burst of noise,
        // and the last block goes again rather than an EOT the receiver
        // could take for the end of a file it lacks a block of.
        const int16_t next = read_within_ms(characters_ms(2));
        if (next != -1) {
            ++noisy_ends;
            if (next == CAN) w.last_control = CAN;
            w.highest_sent = static_cast<int16_t>(block_count - 1);
            w.blocks_acked = w.highest_sent;
            ++w.error_count;
            show_number(send_acked_line, w.blocks_acked, 4);
            show_number(send_errors_line, w.error_count, 3);
            return EndOutcome::send_again;
        }
    }
    for (;;) {
        if (!TransferMode.windowed) {
            drop_early_answers();
            if (w.cancel_requested) return EndOutcome::over;
        }
        write_byte(EOT);
        w.last_key = 0;
        if (!TransferMode.windowed && wary_blocks > 0) {
            for (int16_t ms = 0; ms < w.early_ms && !w.cancel_requested; ++ms) {
                wait_ms(1);
                drop_early_answers();
            }
            if (w.cancel_requested) return EndOutcome::over;
        }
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
            if (b == CAN) {
                if (w.last_control == CAN) {
                    w.cancel_requested = true;
                    return EndOutcome::over;
                }
                w.last_control = CAN;
                continue;
            }
            if (b == XON || b == XOFF) continue;
            w.last_control = -1;
            if (b != ACK && b != NAK) break;  // noise: EOT again
            if (TransferMode.windowed) {
                const int16_t next = read_within_ms(sequence_byte_wait_ms);
                if (next >= 0 && next <= sequence_mask) {
                    if (b == ACK) continue;  // a late ACK of a block
                    if (block_asked_again(static_cast<uint8_t>(next))) return EndOutcome::send_again;
                    // The receiver has every block, and no EOT yet.
                    if (eot_error()) return EndOutcome::over;
                    break;
                }
                ahead = next;
            }
            if (b == ACK) return EndOutcome::over;
            if (eot_error()) return EndOutcome::over;
            if (!TransferMode.windowed) wait_ms(250);
            break;
        }
    }
}

void show_estimate() {
    const int16_t rate = ActiveSettings.baud_rate;
    const double minutes = rate > 0 ? block_count * 22.3333333 / rate : 0.0;
    show_send_status(send_time_line, fixed_text(minutes, 6, 2).view());
    show_number(send_total_line, block_count, 4);
    show_send_status(send_hint_line, "Press ^X to abort transfer.");
}

// Opens, sizes and sends; every way out returns to the clean-up.
void run_send() {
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
    block_count = static_cast<int16_t>(blocks);
    show_estimate();
    if (await_start_request() == Outcome::clean_up) return;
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
        do {
            for (int i = 0; i < 6; ++i) write_byte(CAN);
            flush_input();
        } while (read_byte_timed(1) != -1);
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
    // The cancel state of an earlier transfer must not leak into the
    // clean-up of one that fails to open.
    SendWindow.cancel_requested = false;
    SendWindow.last_key = 0;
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
    block_count = 0;
    batch_end = 0;
    start_bytes = 0;
    wait_passes = 0;
    ack_timeouts = 0;
    acked_at_timeout = 0;
    noisy_ends = 0;
    quickest_answer_ms = -1;
    wary_blocks = 0;
}

// The sender's view of the receiver's answers: ACK, NAK, their Ravelin
// sequence bytes, CAN, and XON/XOFF flow control.
#include "transfer/acknowledgements.h"

#include "platform/console.h"
#include "serial/serial_port.h"
#include "transfer/line_coding.h"
#include "transfer/send_status.h"

Window SendWindow;

namespace {

constexpr int16_t none = -1;
constexpr int xoff_hold_passes = 10000;
constexpr int report_column = 3, report_row = 12;  // in the send status panel
// A receiver that got no good first block asks again with its start
// request; one that comes this long after block 1 went is no leftover.
constexpr int16_t request_again_ms = 1000;

void add(AckEffects& e, int16_t line, std::string_view text) {
    StatusWrite& w = e.writes[e.count++];
    w.line = line;
    str_assign(w.text, text);
}

void add_number(AckEffects& e, int16_t line, long value, int width) {
    add(e, line, number_text(value, width).view());
}

void sequence_byte(Window& w, uint8_t s, AckEffects& e) {
    if (w.last_control != ACK && w.last_control != NAK) return;  // dropped
    w.seq_distance = static_cast<int16_t>(s - (w.blocks_acked & w.window_setting));
    if (w.seq_distance <= 0) w.seq_distance += ravelin_window;
    w.seq_block = static_cast<int16_t>(w.blocks_acked + w.seq_distance);
    const int16_t top = w.highest_sent > w.highest_ever_sent ? w.highest_sent : w.highest_ever_sent;
    if (w.last_control == ACK) {
        if (w.seq_block <= top) {
            w.blocks_acked = w.seq_block;
            w.nak_past_top = 0;
            // A block sent before a go-back: no need to send it again.
            if (w.highest_sent < w.seq_block) w.highest_sent = w.seq_block;
            add_number(e, send_acked_line, w.blocks_acked, 4);
            if (w.error_count != 0) {
                w.error_count = 0;
                add(e, send_errors_line, "0");
            }
        }
    } else if (w.seq_block > top + 1) {
        Str<80> report;
        str_assign(report, "Invalid NAK seq ");
        str_append(report, number_text(w.seq_block, 4).view());
        str_append(report, number_text(w.seq_distance, 4).view());
        str_append(report, number_text(s, 3).view());
        add(e, 0, report.view());
    } else if (w.seq_block > w.highest_sent &&
               (w.seq_distance == ravelin_window ||
                (w.seq_block > top && !w.nak_after_xon && w.nak_past_top != w.seq_block))) {
        // Four on, the byte names blocks_acked as well: an ACK before it may
        // have been a hit sequence byte. And only a receiver that timed out
        // (XON, NAK) asks for a block never sent; after a rejected block
        // the byte is hit, unless the receiver says so again after the
        // blocks went again (it had them, and these were out of sequence).
        // Nothing counts as received; the blocks after blocks_acked go again.
        if (w.seq_block > top) w.nak_past_top = w.seq_block;
        w.highest_sent = w.blocks_acked;
        ++w.error_count;
        add_number(e, send_nak_line, w.seq_block, 4);
        add_number(e, send_sent_line, w.highest_sent, 4);
        add_number(e, send_errors_line, w.error_count, 3);
    } else if (w.seq_block > w.highest_sent) {
        // The receiver asks for a block not sent since: it has every block
        // before it (it timed out waiting, or the ACK of the last was lost).
        w.highest_sent = static_cast<int16_t>(w.seq_block - 1);
        w.blocks_acked = w.highest_sent;
        ++w.error_count;
        add_number(e, send_nak_line, w.seq_block, 4);
        add_number(e, send_sent_line, w.highest_sent, 4);
        add_number(e, send_acked_line, w.blocks_acked, 4);
        add_number(e, send_errors_line, w.error_count, 3);
    } else {
        w.highest_sent = static_cast<int16_t>(w.seq_block - 1);
        if (w.highest_sent - w.blocks_acked <= 2) w.blocks_acked = w.highest_sent;
        ++w.error_count;
        add_number(e, send_nak_line, w.seq_block, 4);
        add_number(e, send_sent_line, w.highest_sent, 4);
        add_number(e, send_errors_line, w.error_count, 3);
    }
    w.last_control = none;
}

void windowed_byte(Window& w, uint8_t b, AckEffects& e) {
    const bool xon_before = w.xon_last;
    w.xon_last = b == XON;
    switch (b) {
    case XOFF:
        w.xoff_received = true;
        add(e, send_xoff_line, "Received - waiting.");
        break;
    case XON:
        w.xoff_received = false;
        add(e, send_xoff_line, "No");
        break;
    case ACK:
    case NAK:
        w.last_control = b;
        w.nak_after_xon = b == NAK && xon_before;
        break;
    case CAN:
        if (w.last_control == CAN) w.cancel_requested = true;
        w.last_control = CAN;
        break;
    default:
        if (b <= sequence_mask) sequence_byte(w, b, e);
        else w.last_control = none;
    }
}

void plain_byte(Window& w, uint8_t b) {
    switch (b) {
    case ACK:
        // An Xmodem ACK is one unchecked byte, and noise makes one now and
        // then: a receiver says nothing but its answer, so after noise an
        // ACK may be noise too, and the block goes again as after a NAK.
        // A receiver that had it answers the repeat with ACK.
        if (w.noise_since_block) {
            if (w.highest_sent > w.blocks_acked) --w.highest_sent;
            ++w.error_count;
            break;
        }
        // An ACK with nothing outstanding would count an unsent block as
        // received and end the file early.
        if (w.blocks_acked < w.highest_sent) {
            ++w.blocks_acked;
            w.error_count = 0;
        }
        break;
    case CRC_REQUEST:
        if (w.blocks_acked != 0 || w.highest_sent != 1 || w.waited_ms < request_again_ms) {
            w.last_control = b;
            break;
        }
        [[fallthrough]];  // block 1 did not arrive whole
    case NAK:
        // Start requests that queued up before block 1 read as NAKs here;
        // they must not take the sender back before the acknowledged block.
        if (w.highest_sent > w.blocks_acked) --w.highest_sent;
        ++w.error_count;
        break;
    case CAN:
        if (w.last_control == CAN) w.cancel_requested = true;
        w.last_control = CAN;
        break;
    default:
        w.last_control = b;
        if (b != XON && b != XOFF) w.noise_since_block = true;
    }
}

}  // namespace

AckEffects apply_ack_byte(Window& window, bool windowed, uint8_t byte) {
    AckEffects effects;
    if (windowed) windowed_byte(window, byte, effects);
    else plain_byte(window, byte);
    return effects;
}

void show_ack_effects(const AckEffects& effects) {
    for (int i = 0; i < effects.count; ++i) {
        const StatusWrite& w = effects.writes[i];
        if (w.line != 0) {
            show_send_status(w.line, w.text.view());
            continue;
        }
        // The report takes the "Last Error -" row from column 3.
        move_cursor(report_column, report_row);
        write_text(w.text.view());
        write_line();
    }
}

namespace {

bool window_open(const Window& w) { return w.highest_sent - w.blocks_acked <= w.window_allowance; }

void poll(int16_t idle_budget, bool until_open) {
    int16_t b;
    do {
        b = read_byte_timed(0);
        if (b != -1) {
            const bool early = !TransferMode.windowed && (b == ACK || b == NAK) &&
                               SendWindow.waited_ms < SendWindow.early_ms;
            if (!early) {
                show_ack_effects(apply_ack_byte(SendWindow, TransferMode.windowed, static_cast<uint8_t>(b)));
            }
            // The rest waits in the ring: the next block's polls take it.
            if (until_open && (SendWindow.cancel_requested || window_open(SendWindow))) return;
        } else if (idle_budget > 0) {
            wait_ms(1);
            --idle_budget;
            if (SendWindow.waited_ms < INT16_MAX) ++SendWindow.waited_ms;
        }
        if (key_waiting()) {
            SendWindow.last_key = read_transfer_key();
            if (SendWindow.last_key == CTRL_X) {
                SendWindow.cancel_requested = true;
                idle_budget = 0;
                b = -1;
                SendWindow.xoff_received = false;
                flush_input();
            }
        }
    } while (!(b == -1 && idle_budget <= 0));
}

}  // namespace

void poll_acknowledgements(int16_t idle_budget) { poll(idle_budget, false); }

void window_wait_pass(int16_t idle_budget) { poll(idle_budget, true); }

void send_coded_byte(uint16_t value) {
    const uint8_t byte = static_cast<uint8_t>(value & 0xFF);
    if (TransferMode.windowed) {
        if (rx_ring.rx_count > 0) poll_acknowledgements(0);
        if (SendWindow.xoff_received) {
            for (int pass = 0; pass < xoff_hold_passes && SendWindow.xoff_received; ++pass) {
                poll_acknowledgements(0);
                if (SendWindow.xoff_received) wait_ms(1);
            }
            if (SendWindow.xoff_received) {
                show_send_status(send_xoff_line, "No - Timed Out.");
                SendWindow.xoff_received = false;
            }
        }
        if (needs_escape(byte)) {
            write_byte(DLE);
            write_byte(byte ^ 0x40);
            return;
        }
    }
    write_byte(byte);
}

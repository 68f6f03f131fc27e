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
// Ours: the quiet, in characters, that tells the end of what came with an
// Xmodem answer.
constexpr int answer_quiet_characters = 2;

bool asks_for_block_one_again(const Window& w) {
    return w.blocks_acked == 0 && w.highest_sent == 1 && w.waited_ms >= request_again_ms;
}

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
        // Named one, two or three on, the blocks before the NAKed one arrived.
        if (w.highest_sent - w.blocks_acked <= ravelin_window - 2) w.blocks_acked = w.highest_sent;
        ++w.error_count;
        add_number(e, send_nak_line, w.seq_block, 4);
        add_number(e, send_sent_line, w.highest_sent, 4);
        add_number(e, send_errors_line, w.error_count, 3);
    }
    w.last_control = none;
}

// Where x byte -> meaning; the first row that holds the byte counts, a byte
// no row holds is Heard::other.
struct AnswerRule {
    Where where;
    uint8_t first, last;
    Heard heard;
};
constexpr AnswerRule answer_rules[] = {
    // The receiver's request picks the protocol; two CANs give up.
    {Where::start, NAK, NAK, Heard::request_checksum},
    {Where::start, CRC_REQUEST, CRC_REQUEST, Heard::request_crc},
    {Where::start, RAVELIN_REQUEST, RAVELIN_REQUEST, Heard::request_ravelin},
    {Where::start, CAN, CAN, Heard::cancel},
    // An Xmodem ACK names no block, and none can answer a block before its
    // last byte is out: one that comes sooner (a doubled ACK, answers a
    // stalled line lets through at once) would be taken for this block's.
    // A NAK can: a receiver rejects a block at a bad header. So can start
    // requests queued up before block 1 only once it has gone.
    {Where::xmodem_block, ACK, ACK, Heard::before_its_time},
    {Where::xmodem_block, CRC_REQUEST, CRC_REQUEST, Heard::before_its_time},
    {Where::xmodem_block, NAK, NAK, Heard::nak},
    {Where::xmodem_block, CAN, CAN, Heard::cancel},
    {Where::xmodem_wait, ACK, ACK, Heard::ack},
    {Where::xmodem_wait, NAK, NAK, Heard::nak},
    {Where::xmodem_wait, CRC_REQUEST, CRC_REQUEST, Heard::request_again},
    {Where::xmodem_wait, CAN, CAN, Heard::cancel},
    {Where::ravelin, XOFF, XOFF, Heard::xoff},
    {Where::ravelin, XON, XON, Heard::xon},
    {Where::ravelin, ACK, ACK, Heard::ack},
    {Where::ravelin, NAK, NAK, Heard::nak},
    {Where::ravelin, CAN, CAN, Heard::cancel},
    {Where::ravelin, 0, sequence_mask, Heard::sequence},
    // EOT's answer is a plain ACK or NAK; in Ravelin a sequence byte behind
    // one makes it an answer about a block.
    {Where::xmodem_eot, ACK, ACK, Heard::ack},
    {Where::xmodem_eot, NAK, NAK, Heard::nak},
    {Where::xmodem_eot, CAN, CAN, Heard::cancel},
    {Where::xmodem_eot, XON, XON, Heard::flow},
    {Where::xmodem_eot, XOFF, XOFF, Heard::flow},
    {Where::ravelin_eot, ACK, ACK, Heard::ack},
    {Where::ravelin_eot, NAK, NAK, Heard::nak},
    {Where::ravelin_eot, CAN, CAN, Heard::cancel},
    {Where::ravelin_eot, XON, XON, Heard::flow},
    {Where::ravelin_eot, XOFF, XOFF, Heard::flow},
    {Where::ravelin_eot, 0, sequence_mask, Heard::sequence},
};

void windowed_byte(Window& w, Heard heard, uint8_t b, AckEffects& e) {
    const bool xon_before = w.xon_last;
    w.xon_last = heard == Heard::xon;
    switch (heard) {
    case Heard::xoff:
        w.xoff_received = true;
        add(e, send_xoff_line, "Received - waiting.");
        break;
    case Heard::xon:
        w.xoff_received = false;
        add(e, send_xoff_line, "No");
        break;
    case Heard::ack:
    case Heard::nak:
        w.last_control = b;
        w.nak_after_xon = heard == Heard::nak && xon_before;
        break;
    case Heard::cancel:
        if (w.last_control == CAN) w.cancel_requested = true;
        w.last_control = CAN;
        break;
    case Heard::sequence: sequence_byte(w, b, e); break;
    default: w.last_control = none;
    }
}

// A byte that answers nothing and came alone, with quiet line before and
// after it, after an Xmodem block went: a receiver's request or answer hit
// by noise (a burst of noise, or noise that came with an answer, is bytes
// back to back). Looked at for every byte of the window wait.
void watch_for_lone_noise(Window& w, Heard heard, uint8_t b) {
    const int quiet = characters_ms(answer_quiet_characters);
    const bool quiet_before = w.waited_ms - w.last_byte_waited_ms > quiet;
    if (w.lone_candidate_ms >= 0 && quiet_before) w.lone_noise = true;
    w.lone_candidate_ms = -1;
    const bool noise = heard == Heard::other && b != XON && b != XOFF;
    if (noise && quiet_before) w.lone_candidate_ms = w.waited_ms;
    w.last_byte_waited_ms = w.waited_ms;
    w.last_was_noise = noise;
}

void plain_byte(Window& w, Heard heard, uint8_t b) {
    if (heard == Heard::before_its_time && b == ACK && w.sending_copy) {
        // While a block goes again, an ACK is the answer to the copy before,
        // late behind a line that is slow or was held: that copy arrived.
        // What this copy draws (an ACK of a repeat, or a strict receiver's
        // NAK of one) is no answer to the next block.
        w.copy_answered_early = true;
        return;
    }
    if (w.copy_answered_early && (heard == Heard::ack || heard == Heard::nak)) {
        w.copy_answered_early = false;
        if (w.blocks_acked < w.highest_sent) ++w.blocks_acked;
        w.error_count = 0;
        return;
    }
    switch (heard) {
    case Heard::ack:
        // An Xmodem ACK is one unchecked byte. After a receiver's byte hit
        // by noise it is still asking, and this ACK is one more hit byte:
        // the block goes again, as after a NAK.
        if (w.lone_noise) {
            w.lone_noise = false;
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
    case Heard::request_again:
        if (!asks_for_block_one_again(w)) {
            w.last_control = b;
            break;
        }
        [[fallthrough]];  // block 1 did not arrive whole
    case Heard::nak:
        // Start requests that queued up before block 1 read as NAKs here;
        // they must not take the sender back before the acknowledged block.
        if (w.highest_sent > w.blocks_acked) --w.highest_sent;
        ++w.error_count;
        break;
    case Heard::cancel:
        if (w.last_control == CAN) w.cancel_requested = true;
        w.last_control = CAN;
        break;
    case Heard::before_its_time: break;
    default: w.last_control = b;
    }
}

}  // namespace

Heard hear(Where where, uint8_t byte) {
    for (const AnswerRule& r : answer_rules) {
        if (r.where == where && byte >= r.first && byte <= r.last) return r.heard;
    }
    return Heard::other;
}

AckEffects apply_answer(Window& window, Where where, uint8_t byte) {
    AckEffects effects;
    const Heard heard = hear(where, byte);
    if (where == Where::ravelin) {
        windowed_byte(window, heard, byte, effects);
        return effects;
    }
    if (where == Where::xmodem_wait) watch_for_lone_noise(window, heard, byte);
    plain_byte(window, heard, byte);
    return effects;
}

AckEffects apply_ack_byte(Window& window, bool windowed, uint8_t byte) {
    return apply_answer(window, windowed ? Where::ravelin : Where::xmodem_wait, byte);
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
    const Where where = TransferMode.windowed ? Where::ravelin : Where::xmodem_wait;
    int16_t b;
    do {
        b = read_byte_timed(0);
        if (b != -1 && !TransferMode.windowed && b == ACK && SendWindow.last_was_noise &&
            SendWindow.waited_ms - SendWindow.last_byte_waited_ms <= characters_ms(answer_quiet_characters)) {
            // An ACK with noise right before it is an answer when the line
            // is quiet behind it, as a receiver is after its answer; with
            // noise right behind it too it is a byte of a burst.
            const int16_t next = read_within_ms(characters_ms(answer_quiet_characters));
            if (next != -1 && hear(where, static_cast<uint8_t>(next)) == Heard::other) {
                show_ack_effects(apply_answer(SendWindow, where, static_cast<uint8_t>(next)));
                continue;
            }
            show_ack_effects(apply_answer(SendWindow, where, ACK));
            if (next == -1 && until_open && (SendWindow.cancel_requested || window_open(SendWindow))) return;
            b = next;
        }
        while (b != -1 && hear(where, static_cast<uint8_t>(b)) == Heard::request_again &&
               asks_for_block_one_again(SendWindow)) {
            // Requests that a stall held back come with the answer to
            // block 1 right behind them (a block's time at most): only the
            // one the line goes quiet after asks for block 1 again.
            const int16_t next = read_within_ms(characters_ms(TransferMode.block_end + 3));
            if (next == -1) break;
            SendWindow.last_control = b;
            b = next;
        }
        if (b != -1) {
            show_ack_effects(apply_answer(SendWindow, where, static_cast<uint8_t>(b)));
            if (until_open && (SendWindow.cancel_requested || window_open(SendWindow))) {
                // Bytes right behind the answer that opened the window (a
                // doubled NAK, the time-out NAKs a stalled line lets
                // through with the ACKs) are no answer to the next block:
                // they are taken now, where the rules tell them apart, and
                // not while it goes, where they would send it again.
                for (int16_t more = read_within_characters(answer_quiet_characters); more != -1;
                     more = read_within_characters(answer_quiet_characters)) {
                    show_ack_effects(apply_answer(SendWindow, where, static_cast<uint8_t>(more)));
                }
                idle_budget = 0;
            }
        } else if (idle_budget > 0) {
            // The budget's milliseconds up to the next byte or key, in one wait.
            const int waited = wait_ms_for_news(idle_budget);
            idle_budget = static_cast<int16_t>(idle_budget - waited);
            const int total = SendWindow.waited_ms + waited;
            SendWindow.waited_ms = static_cast<int16_t>(total < INT16_MAX ? total : INT16_MAX);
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
            // A pass a millisecond; those without news pass in one wait.
            for (int pass = 0; pass < xoff_hold_passes && SendWindow.xoff_received;) {
                poll_acknowledgements(0);
                pass += SendWindow.xoff_received ? wait_ms_for_news(xoff_hold_passes - pass) : 1;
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

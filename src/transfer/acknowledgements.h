// The sender's window bookkeeping, acknowledgement reader and flow control.
#pragma once

#include <cstdint>

#include "platform/text.h"

// The state of one send: the window bookkeeping the acknowledgement rules
// keep, and the sender's own counts. Reset whole when a send starts.
struct Window {
    int16_t last_control = -1;
    int16_t seq_distance = 0;
    int16_t seq_block = 0;
    int16_t blocks_acked = 0;
    int16_t highest_sent = 0;
    // The highest block ever sent: after a go-back the receiver may still
    // answer for the blocks beyond highest_sent that it had received.
    int16_t highest_ever_sent = 0;
    int16_t window_setting = 0;
    int16_t window_allowance = 0;
    int16_t error_count = 0;
    // Xmodem: milliseconds of quiet line waited since the last block went;
    // waited_ms when the last byte came since, and when a byte that
    // answers nothing came with quiet before it (-1: none); and whether
    // such a byte came alone, with quiet after it too.
    int16_t waited_ms = 0;
    int16_t last_byte_waited_ms = 0;
    int16_t lone_candidate_ms = -1;
    bool lone_noise = false;
    bool last_was_noise = false;  // the byte before answered nothing
    // Xmodem: the block going out is a copy (highest_sent is below the
    // highest ever sent, or it was sent before); and an ACK came while it
    // went: the copy before arrived, and this copy's answer is still due.
    bool sending_copy = false;
    bool copy_answered_early = false;
    // Ravelin: the last byte was XON, and the pending NAK came right after
    // one, as a receiver's NAK after a time-out does.
    bool xon_last = false;
    bool nak_after_xon = false;
    // Ravelin: the block after the last sent, named by a NAK without XON
    // since the last ACK (0: none). Said again after the blocks went
    // again, it is a receiver that has them all, not a hit byte.
    int16_t nak_past_top = 0;
    bool cancel_requested = false;
    bool xoff_received = false;
    uint8_t last_key = 0;
    // The sender's: blocks in the file, the last block DiskBuffer holds,
    // bytes before the start request, passes of the current window wait,
    // and ack time-outs in a row with blocks_acked when the first came.
    int16_t block_count = 0;
    int16_t batch_end = 0;
    int16_t start_bytes = 0;
    int16_t wait_passes = 0;
    int16_t ack_timeouts = 0;
    int16_t acked_at_timeout = 0;
};
extern Window SendWindow;

void poll_acknowledgements(int16_t idle_budget);
// One pass of the sender's window wait: poll_acknowledgements, but over as
// soon as the window opens or a cancel is asked. A pass in which the window
// stays closed still spends its whole budget.
void window_wait_pass(int16_t idle_budget);
void send_coded_byte(uint16_t value);

// Where the sender is when a byte of the receiver's is read: every read of
// the line while sending is one of these.
enum class Where : uint8_t {
    start,         // waiting for the start request
    xmodem_block,  // an Xmodem block is still going out
    xmodem_wait,   // an Xmodem block has gone whole: its answer is due
    ravelin,       // a Ravelin send, in a block or between them
    xmodem_eot,    // EOT went: its answer is due
    ravelin_eot,
};
// What a byte means there.
enum class Heard : uint8_t {
    other,            // no answer: noise, or a byte the rules only keep
    ack,
    nak,
    cancel,           // one CAN: two in a row cancel
    xoff,
    xon,
    flow,             // XON or XOFF where they hold nothing back
    sequence,         // a Ravelin sequence byte, 0 to 3
    request_checksum, // the start requests
    request_crc,
    request_ravelin,
    request_again,    // a CRC request after block 1 went: maybe its NAK
    before_its_time,  // no answer to the block still going out
};
// The one table: where x byte -> meaning.
Heard hear(Where where, uint8_t byte);

// What one received byte does to the window, as a table lookup without any
// I/O: the caller applies `writes` to the send status panel in order.
struct StatusWrite {
    int16_t line = 0;  // a send status line; 0 for the "Invalid NAK seq" report
    Str<80> text;
};
struct AckEffects {
    int count = 0;
    StatusWrite writes[4];
};
AckEffects apply_answer(Window& window, Where where, uint8_t byte);
// The rules of the window wait: Ravelin's or Xmodem's.
AckEffects apply_ack_byte(Window& window, bool windowed, uint8_t byte);
// Shows the effects: lines through show_send_status, the report at its row.
void show_ack_effects(const AckEffects& effects);

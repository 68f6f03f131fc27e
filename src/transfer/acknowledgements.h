// The sender's window bookkeeping, acknowledgement reader and flow control.
#pragma once

#include <cstdint>

#include "platform/text.h"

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
    // Xmodem: milliseconds of quiet line waited since the last block went,
    // and how many of them an ACK or NAK must come after to answer it.
    int16_t waited_ms = 0;
    int16_t early_ms = 0;
    // Xmodem: a byte that answers nothing came after the last block went.
    bool noise_since_block = false;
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
};
extern Window SendWindow;

void poll_acknowledgements(int16_t idle_budget);
// One pass of the sender's window wait: poll_acknowledgements, but over as
// soon as the window opens or a cancel is asked. A pass in which the window
// stays closed still spends its whole budget.
void window_wait_pass(int16_t idle_budget);
void send_coded_byte(uint16_t value);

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
AckEffects apply_ack_byte(Window& window, bool windowed, uint8_t byte);
// Shows the effects: lines through show_send_status, the report at its row.
void show_ack_effects(const AckEffects& effects);

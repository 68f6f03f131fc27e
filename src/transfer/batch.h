// Where the batch protocols meet the block protocols' receiver and sender:
// PgDn's start-up exchange hands a Zmodem, Ymodem or Xmodem-1K sender over
// to them, and PgUp a receiver that asks for Zmodem, or a prompt answer
// that names more than one plain file.
#pragma once

#include <cstdint>

// Ymodem's block 0 came as a 128-byte block (SOH) or a 1 KiB one (STX).
enum class BatchSender : uint8_t { none, zmodem, ymodem, ymodem_stx, xmodem_1k };

// A byte the start-up exchange read: whether it begins a Zmodem header
// (ZPAD and a ZRQINIT behind it) or a 1 KiB block (STX): Ymodem's block 0
// or Xmodem-1K's block 1. The bytes read to tell are taken, the block's
// header too. (An SOH block 0 is found by the receiver's block reader,
// which takes its header.)
BatchSender batch_sender_answer(int16_t b);
// The reception that follows, on the batch panel, left open for the caller
// to close. Xmodem-1K writes the file named at the prompt; a Ymodem
// reception begins with the data of block 0, after the header was read.
void receive_batch(BatchSender kind);

// PgUp: the prompt's answer asked for a batch (send_list is read from
// it); waits for the receiver's request itself. The panel is left open.
void send_batch();
// PgUp's start wait found a ZRINIT: the one file named goes by Zmodem.
void send_plain_by_zmodem();

// Starting values of the batch protocols' records (the spotters, the file
// being received, the names to send), for a fresh run of the program.
void batch_power_on();

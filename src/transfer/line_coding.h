// What a transfer puts on the line: control bytes, frames, the two block
// checks, the Ravelin escape, and what the receiver and sender share.
#pragma once

#include <cstdint>

#include "platform/console.h"
#include "platform/text.h"

constexpr uint8_t SOH = 0x01;
constexpr uint8_t EOT = 0x04;
constexpr uint8_t ACK = 0x06;
constexpr uint8_t DLE = 0x10;
constexpr uint8_t XON = 0x11;
constexpr uint8_t XOFF = 0x13;
constexpr uint8_t NAK = 0x15;
constexpr uint8_t SYN = 0x16;
constexpr uint8_t CAN = 0x18;
constexpr uint8_t CRC_REQUEST = 0x43;      // "C"
constexpr uint8_t RAVELIN_REQUEST = 0x57;

// Ravelin keeps up to four blocks unacknowledged; an ACK or NAK carries
// the block number modulo the window as its sequence byte.
constexpr int16_t ravelin_window = 4;
constexpr int16_t sequence_mask = ravelin_window - 1;
constexpr uint8_t sequence_answer(int n) { return static_cast<uint8_t>(n & sequence_mask); }

// What follows a block's header: 128 data bytes and the check, two CRC
// bytes or one checksum byte.
constexpr int16_t crc_block_end = 130;
constexpr int16_t checksum_block_end = 129;

struct Mode {
    bool windowed = false;
    bool use_crc = false;
    int16_t block_end = crc_block_end;
};

// Both sides give up after ten errors in a row.
constexpr int16_t max_errors = 10;
extern Mode TransferMode;

// Blocks go to and from the disk 64 at a time.
constexpr int disk_slots = 64;
constexpr int block_size = 128;
extern uint8_t DiskBuffer[disk_slots * block_size];

extern const uint16_t crc16_table[256];
// The accumulators both sides share; the side that runs resets them per block.
extern uint16_t crc_accumulator;
extern uint16_t checksum_accumulator;

uint16_t crc16_update(uint16_t crc, uint8_t byte);
// Escaped on the line in Ravelin: DLE, then the byte XOR 0x40.
bool needs_escape(uint8_t byte);

int16_t read_coded_byte(int16_t seconds);  // byte, -1 time-out, -2 SYN (windowed)
// A clean-up after a transfer (a cancel's CAN bursts, dropping what the
// other side still sends) goes until the line has been quiet for a
// second, but a line that talks back for ever (an echo, a menu that
// answers every byte) holds it no longer than this, each byte counted as
// a character time at the set rate, and a key ends it at once.
constexpr int32_t clean_up_ms = 5000;
// Reads and drops until a second of quiet (or a SYN, windowed: a frame
// begins), spending `left_us` of the clean-up; left early when that is
// spent or a key is waiting. Whether anything arrived.
bool drain_line(int32_t& left_us);
// A byte that follows within `ms` milliseconds, or -1.
int16_t read_within_ms(int ms);
// A byte that follows within `count` character times at the set rate,
// measured to the nanosecond (no whole milliseconds waited out), or -1.
int16_t read_within_characters(int count);
// The time `count` characters take on the line at the set rate, and a
// little: bytes sent back to back come closer than that.
int16_t characters_ms(int count);
// A key read during a transfer. An extended key's scan code is taken with
// it, so that it cannot be read later as an ordinary key (Alt-O's scan code
// is 0x18, ^X) or reach the line after the transfer.
uint8_t read_transfer_key();
// A cancel tells the other side with bursts of CANs (six: the protocol's
// count) until the line stays quiet for a second after one, within the
// clean-up's time; and no more than max_cancel_bursts.
constexpr int max_cancel_bursts = 10;
constexpr int cancel_burst = 6;
void send_cancel();
// A report that the end of a transfer would clear at once stays up three
// seconds, so the user sees why it ended; a key, read whole, ends it sooner.
constexpr int report_hold_ms = 3000;
void hold_report();

void force_transfer_framing();
void restore_transfer_framing();

// The transfer file name and file-open flag, shared by receiver and sender.
extern Str<80> transfer_file_name;
extern bool transfer_file_open;

// Starting values of everything above, for a fresh run of the program.
void transfer_power_on();

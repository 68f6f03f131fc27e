// Control bytes, block checks, the Ravelin escape and the framing override
// that the receiver and the sender share.
#include "transfer/line_coding.h"

#include "platform/console.h"

#include "serial/serial_port.h"
#include "settings/settings.h"

Mode TransferMode;
uint8_t DiskBuffer[disk_slots * block_size];
uint16_t crc_accumulator = 0;
uint16_t checksum_accumulator = 0;
Str<80> transfer_file_name;
bool transfer_file_open = false;

namespace {

// ActiveSettings' framing while a transfer runs.
struct SavedFraming {
    uint8_t data_bits = 0;
    uint8_t stop_bits = 0;
    uint8_t parity = 0;
};
SavedFraming saved_framing;

}  // namespace

// CRC-16/XMODEM of each single byte (polynomial 0x1021, MSB first): entry i
// is i << 8 shifted left eight times, XOR-ing 0x1021 whenever bit 15 falls out.
const uint16_t crc16_table[256] = {
    0x0000, 0x1021, 0x2042, 0x3063, 0x4084, 0x50A5, 0x60C6, 0x70E7,
    0x8108, 0x9129, 0xA14A, 0xB16B, 0xC18C, 0xD1AD, 0xE1CE, 0xF1EF,
    0x1231, 0x0210, 0x3273, 0x2252, 0x52B5, 0x4294, 0x72F7, 0x62D6,
    0x9339, 0x8318, 0xB37B, 0xA35A, 0xD3BD, 0xC39C, 0xF3FF, 0xE3DE,
    0x2462, 0x3443, 0x0420, 0x1401, 0x64E6, 0x74C7, 0x44A4, 0x5485,
    0xA56A, 0xB54B, 0x8528, 0x9509, 0xE5EE, 0xF5CF, 0xC5AC, 0xD58D,
    0x3653, 0x2672, 0x1611, 0x0630, 0x76D7, 0x66F6, 0x5695, 0x46B4,
    0xB75B, 0xA77A, 0x9719, 0x8738, 0xF7DF, 0xE7FE, 0xD79D, 0xC7BC,
    0x48C4, 0x58E5, 0x6886, 0x78A7, 0x0840, 0x1861, 0x2802, 0x3823,
    0xC9CC, 0xD9ED, 0xE98E, 0xF9AF, 0x8948, 0x9969, 0xA90A, 0xB92B,
    0x5AF5, 0x4AD4, 0x7AB7, 0x6A96, 0x1A71, 0x0A50, 0x3A33, 0x2A12,
    0xDBFD, 0xCBDC, 0xFBBF, 0xEB9E, 0x9B79, 0x8B58, 0xBB3B, 0xAB1A,
    0x6CA6, 0x7C87, 0x4CE4, 0x5CC5, 0x2C22, 0x3C03, 0x0C60, 0x1C41,
    0xEDAE, 0xFD8F, 0xCDEC, 0xDDCD, 0xAD2A, 0xBD0B, 0x8D68, 0x9D49,
    0x7E97, 0x6EB6, 0x5ED5, 0x4EF4, 0x3E13, 0x2E32, 0x1E51, 0x0E70,
    0xFF9F, 0xEFBE, 0xDFDD, 0xCFFC, 0xBF1B, 0xAF3A, 0x9F59, 0x8F78,
    0x9188, 0x81A9, 0xB1CA, 0xA1EB, 0xD10C, 0xC12D, 0xF14E, 0xE16F,
    0x1080, 0x00A1, 0x30C2, 0x20E3, 0x5004, 0x4025, 0x7046, 0x6067,
    0x83B9, 0x9398, 0xA3FB, 0xB3DA, 0xC33D, 0xD31C, 0xE37F, 0xF35E,
    0x02B1, 0x1290, 0x22F3, 0x32D2, 0x4235, 0x5214, 0x6277, 0x7256,
    0xB5EA, 0xA5CB, 0x95A8, 0x8589, 0xF56E, 0xE54F, 0xD52C, 0xC50D,
    0x34E2, 0x24C3, 0x14A0, 0x0481, 0x7466, 0x6447, 0x5424, 0x4405,
    0xA7DB, 0xB7FA, 0x8799, 0x97B8, 0xE75F, 0xF77E, 0xC71D, 0xD73C,
    0x26D3, 0x36F2, 0x0691, 0x16B0, 0x6657, 0x7676, 0x4615, 0x5634,
    0xD94C, 0xC96D, 0xF90E, 0xE92F, 0x99C8, 0x89E9, 0xB98A, 0xA9AB,
    0x5844, 0x4865, 0x7806, 0x6827, 0x18C0, 0x08E1, 0x3882, 0x28A3,
    0xCB7D, 0xDB5C, 0xEB3F, 0xFB1E, 0x8BF9, 0x9BD8, 0xABBB, 0xBB9A,
    0x4A75, 0x5A54, 0x6A37, 0x7A16, 0x0AF1, 0x1AD0, 0x2AB3, 0x3A92,
    0xFD2E, 0xED0F, 0xDD6C, 0xCD4D, 0xBDAA, 0xAD8B, 0x9DE8, 0x8DC9,
    0x7C26, 0x6C07, 0x5C64, 0x4C45, 0x3CA2, 0x2C83, 0x1CE0, 0x0CC1,
    0xEF1F, 0xFF3E, 0xCF5D, 0xDF7C, 0xAF9B, 0xBFBA, 0x8FD9, 0x9FF8,
    0x6E17, 0x7E36, 0x4E55, 0x5E74, 0x2E93, 0x3EB2, 0x0ED1, 0x1EF0,
};

void transfer_power_on() {
    TransferMode = Mode{};
    for (uint8_t& b : DiskBuffer) b = 0;
    crc_accumulator = 0;
    checksum_accumulator = 0;
    str_clear(transfer_file_name);
    transfer_file_open = false;
    saved_framing = SavedFraming{};
}

uint16_t crc16_update(uint16_t crc, uint8_t byte) {
    return static_cast<uint16_t>(((crc << 8) & 0xFFFF) ^ crc16_table[(crc >> 8) ^ byte]);
}

bool needs_escape(uint8_t byte) {
    return byte == DLE || byte == XON || byte == XOFF || byte == SYN;
}

int16_t read_coded_byte(int16_t seconds) {
    if (!TransferMode.windowed) return read_byte_timed(seconds);
    int16_t b = read_byte_timed(seconds);
    if (b == SYN) return -2;
    if (b == DLE) {
        // Whatever follows a DLE is data, even a SYN; the wait starts afresh.
        b = read_byte_timed(seconds);
        return b >= 0 ? static_cast<int16_t>(b ^ 0x40) : -1;
    }
    return b;
}

namespace {
constexpr int quiet_second_ms = 1024;
constexpr int key_look_ms = 32;

int32_t character_us() {
    const int rate = ActiveSettings.baud_rate > 0 ? ActiveSettings.baud_rate : 300;
    return 10'000'000 / rate;
}
}  // namespace

bool drain_line(int32_t& left_us) {
    bool came = false, escaped = false;
    // Nothing reaches the other side any more: the user is out at once.
    if (line_given_up()) return false;
    for (int quiet = 0; quiet < quiet_second_ms && left_us > 0;) {
        if (rx_ring.rx_count == 0) {
            if (key_waiting()) break;
            // Up to the next byte or key in one wait; keys are looked at
            // every few milliseconds all the same.
            int step = quiet_second_ms - quiet;
            if (step > key_look_ms) step = key_look_ms;
            if (step > left_us / 1000) step = left_us / 1000 > 0 ? int(left_us / 1000) : 1;
            const int waited = wait_ms_for_news(step);
            quiet += waited;
            left_us -= int32_t{waited} * 1000;
            continue;
        }
        const uint8_t b = read_byte();
        came = true;
        quiet = 0;
        left_us -= character_us();
        // Whatever follows a DLE is data, even a SYN.
        if (TransferMode.windowed && b == SYN && !escaped) break;
        escaped = TransferMode.windowed && b == DLE && !escaped;
    }
    return came;
}

void send_cancel() {
    int32_t left_us = clean_up_ms * 1000;
    for (int bursts = 0; bursts < max_cancel_bursts; ++bursts) {
        for (int i = 0; i < cancel_burst; ++i) write_byte(CAN);
        flush_input();  // answers of before: what comes now is the talk
        // Another burst while the other side still talks, or talks again
        // within a second of going quiet.
        const bool talked = drain_line(left_us);
        if ((!talked && !drain_line(left_us)) || left_us <= 0 || key_waiting()) break;
    }
    // The key that ended it is the user's "enough", not a key for the line.
    if (key_waiting()) read_transfer_key();
}

int16_t read_within_ms(int ms) {
    for (;;) {
        const int16_t b = read_byte_timed(0);
        if (b != -1 || ms <= 0) return b;
        ms -= wait_ms_for_news(ms);
    }
}

int16_t read_within_characters(int count) {
    constexpr int64_t ms_ns = 1'000'000;
    int64_t left = int64_t{count} * character_us() * 1000;
    for (;;) {
        const int16_t b = read_byte_timed(0);
        if (b != -1 || left <= 0) return b;
        int64_t waited = wait_ns_for_news(left);
        if (waited <= 0) waited = int64_t{wait_ms_for_news(1)} * ms_ns;
        left -= waited;
    }
}

int16_t characters_ms(int count) {
    const int rate = ActiveSettings.baud_rate > 0 ? ActiveSettings.baud_rate : 300;
    return static_cast<int16_t>(count * 10000 / rate + 2);
}

void force_transfer_framing() {
    saved_framing.data_bits = ActiveSettings.data_bits;
    saved_framing.stop_bits = ActiveSettings.stop_bits;
    saved_framing.parity = ActiveSettings.parity;
    ActiveSettings.data_bits = 8;
    ActiveSettings.parity = 0;
    ActiveSettings.stop_bits = 1;
}

void restore_transfer_framing() {
    ActiveSettings.data_bits = saved_framing.data_bits;
    ActiveSettings.stop_bits = saved_framing.stop_bits;
    ActiveSettings.parity = saved_framing.parity;
}

uint8_t read_transfer_key() {
    uint8_t k = read_key();
    if (k == 0) read_key();
    return k;
}

void hold_report() {
    for (int i = 0; i < report_hold_ms && !key_waiting();) i += wait_ms_for_news(report_hold_ms - i);
    if (key_waiting()) read_transfer_key();
}

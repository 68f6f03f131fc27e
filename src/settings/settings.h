// The live settings and the settings file "GANNET.MST".
#pragma once

#include <cstdint>
#include <string_view>

#include "platform/text.h"

struct Settings {
    int32_t baud_rate = 0;  // bit/s; the file holds it in 16 bits (record_rate)
    uint8_t data_bits = 0;
    uint8_t stop_bits = 0;
    uint8_t parity = 0;       // 0 none, 1 even
    uint8_t port_number = 3;
    Str<60> init_string;
};

extern Settings ActiveSettings;

void settings_power_on();  // the built-in port_number and init_string
void load_settings();
void save_settings();

// Values for this run only (from the command line), used in place of the
// loaded ones. A save writes what the file held instead, until the dialog
// gives a value of its own: a rate answered, an init line typed and saved.
void run_with_rate(int32_t rate);
void run_with_init_string(std::string_view init);  // "": none at all is sent
void rate_answered();
void init_string_answered();
// False when this run sends no init string, not even its carriage return.
bool init_string_sent();

// The record at offset 0 of "GANNET.MST", byte for byte as on disk. Note the
// field order differs from Settings and from the dialog.
constexpr int settings_record_size = 67;
constexpr int settings_string_max = 60;

struct SettingsRecord {
    uint8_t data_bits;
    uint8_t parity;
    uint8_t stop_bits;
    uint8_t port_number;
    uint8_t baud_rate[2];  // 16-bit signed, little-endian: record_rate
    uint8_t init_length;   // 0 to 60; a larger value means all 60
    uint8_t init_chars[settings_string_max];
};
static_assert(sizeof(SettingsRecord) == settings_record_size);

// The rate field: 300 to 19200 are stored as themselves, the rates that do
// not fit in 16 signed bits as minus their divisor (38400 as -3, 57600 as
// -2, 115200 as -1). Any other value is kept as it is, for the serial
// driver to refuse, so every record loads and saves byte for byte.
int16_t record_rate(int32_t rate);
int32_t rate_of_record(int16_t stored);

// The live settings and the settings file "GANNET.MST".
#pragma once

#include <cstdint>

#include "platform/text.h"

struct Settings {
    int16_t baud_rate = 0;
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

// The record at offset 0 of "GANNET.MST", byte for byte as on disk. Note the
// field order differs from Settings and from the dialog.
constexpr int settings_record_size = 67;
constexpr int settings_string_max = 60;

struct SettingsRecord {
    uint8_t data_bits;
    uint8_t parity;
    uint8_t stop_bits;
    uint8_t port_number;
    uint8_t baud_rate[2];  // 16-bit signed, little-endian
    uint8_t init_length;   // 0 to 60; a larger value means all 60
    uint8_t init_chars[settings_string_max];
};
static_assert(sizeof(SettingsRecord) == settings_record_size);

// The settings file: one 67-byte record at the start of "GANNET.MST".

#include "settings/settings.h"

#include <cstring>

#include "platform/files.h"

Settings ActiveSettings;

namespace {

constexpr const char* settings_name = "GANNET.MST";
constexpr const char* built_in_init_string = "AT&C1&D2X4S0=0M0V1Q0";
constexpr int16_t default_rate = 9600;

FileHandle settings_file;
SettingsRecord settings_record;

// What the file held where the command line gave this run its own value.
struct HeldForSave {
    bool rate = false;
    bool init_string = false;
    int32_t file_rate = 0;
    Str<60> file_init_string;
};
HeldForSave held;
bool no_init_string = false;

struct StoredRate {
    int32_t rate;
    int16_t stored;
};
constexpr StoredRate wide_rates[] = {{38400, -3}, {57600, -2}, {115200, -1}};

// The whole record is rewritten from ActiveSettings, so the bytes after the
// string are zeroed rather than left as whatever the buffer last held.
void record_from(const Settings& s, SettingsRecord& r) {
    std::memset(&r, 0, sizeof r);
    r.data_bits = s.data_bits;
    r.parity = s.parity;
    r.stop_bits = s.stop_bits;
    r.port_number = s.port_number;
    uint16_t rate = static_cast<uint16_t>(record_rate(s.baud_rate));
    r.baud_rate[0] = static_cast<uint8_t>(rate & 0xFF);
    r.baud_rate[1] = static_cast<uint8_t>(rate >> 8);
    int length = s.init_string.length;
    if (length > settings_string_max) length = settings_string_max;
    r.init_length = static_cast<uint8_t>(length);
    std::memcpy(r.init_chars, s.init_string.chars, length);
}

// Values are taken as stored; the serial driver refuses what it cannot use.
void settings_from(const SettingsRecord& r, Settings& s) {
    s.data_bits = r.data_bits;
    s.parity = r.parity;
    s.stop_bits = r.stop_bits;
    s.baud_rate = rate_of_record(static_cast<int16_t>(r.baud_rate[0] | (r.baud_rate[1] << 8)));
    s.port_number = r.port_number;
    int length = r.init_length;
    if (length > settings_string_max) length = settings_string_max;
    str_assign(s.init_string,
               std::string_view(reinterpret_cast<const char*>(r.init_chars), length));
}

}  // namespace

int16_t record_rate(int32_t rate) {
    for (const StoredRate& w : wide_rates)
        if (w.rate == rate) return w.stored;
    return static_cast<int16_t>(rate);
}

int32_t rate_of_record(int16_t stored) {
    for (const StoredRate& w : wide_rates)
        if (w.stored == stored) return w.rate;
    return stored;
}

void settings_power_on() {
    ActiveSettings = Settings{};
    ActiveSettings.port_number = 3;
    str_assign(ActiveSettings.init_string, built_in_init_string);
    settings_file = FileHandle{};
    std::memset(&settings_record, 0, sizeof settings_record);
    held = HeldForSave{};
    no_init_string = false;
}

void load_settings() {
    file_assign(settings_file, settings_name);
    if (file_exists(settings_name)) {
        file_open_existing(settings_file, settings_record_size);
        io_check();
        file_read_records(settings_file, &settings_record, 1);  // short file: a failure
        io_check();
    } else {
        // The built-in port and string are the defaults; the rest is fixed.
        Settings defaults = ActiveSettings;
        defaults.data_bits = 8;
        defaults.parity = 0;
        defaults.stop_bits = 1;
        defaults.baud_rate = default_rate;
        record_from(defaults, settings_record);
        file_create(settings_file, settings_record_size);
        io_check();
        file_write_records(settings_file, &settings_record, 1);
        io_check();
    }
    file_close(settings_file);
    (void)last_io_error();  // a failed close at start is of no consequence
    settings_from(settings_record, ActiveSettings);
}

void run_with_rate(int32_t rate) {
    if (!held.rate) held.file_rate = ActiveSettings.baud_rate;
    held.rate = true;
    ActiveSettings.baud_rate = rate;
}

void run_with_init_string(std::string_view init) {
    if (!held.init_string) held.file_init_string = ActiveSettings.init_string;
    held.init_string = true;
    str_assign(ActiveSettings.init_string, init);
    no_init_string = init.empty();
}

void rate_answered() { held.rate = false; }

void init_string_answered() {
    held.init_string = false;
    no_init_string = false;
}

bool init_string_sent() { return !no_init_string; }

void save_settings() {
    Settings stored = ActiveSettings;
    if (held.rate) stored.baud_rate = held.file_rate;
    if (held.init_string) stored.init_string = held.file_init_string;
    record_from(stored, settings_record);
    // Opened, not created: bytes after the record stay as they are.
    file_open_existing(settings_file, settings_record_size);
    io_check();
    file_write_records(settings_file, &settings_record, 1);
    io_check();
    file_close(settings_file);
    io_check();
}

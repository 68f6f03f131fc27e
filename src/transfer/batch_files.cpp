#include "transfer/batch_files.h"

#include "machine/dos_files.h"
#include "machine/machine.h"
#include "panels/panels.h"
#include "platform/console.h"
#include "serial/serial_port.h"
#include "transfer/batch_status.h"
#include "transfer/crc32.h"
#include "transfer/line_coding.h"

Incoming incoming;
Progress progress;
SendList send_list;

namespace {

bool tail_has(std::string_view word) {
    const std::string_view tail = machine::dos_command_tail();
    for (size_t i = 0; i + word.size() <= tail.size(); ++i) {
        bool same = true;
        for (size_t j = 0; j < word.size() && same; ++j) {
            same = upcase_char(tail[i + j]) == word[j];
        }
        const size_t end = i + word.size();
        if (same && (i == 0 || tail[i - 1] == ' ') && (end == tail.size() || tail[end] == ' ')) return true;
    }
    return false;
}

// Bytes DOS does not allow in a name, and the separators.
bool allowed_in_name(uint8_t c) {
    if (c <= 0x20 || c >= 0x7F) return false;
    switch (c) {
        case '"': case '*': case '+': case ',': case ';': case '<': case '=': case '>': case '?':
        case '[': case ']': case '|': case '/': case '\\': case ':':
            return false;
        default:
            return true;
    }
}

bool is_device_name(const Str<80>& name) {
    // The part before the first dot: "CON.TXT" is the console too.
    Str<80> base;
    for (int i = 0; i < name.length && name[i] != '.'; ++i) str_append(base, name[i]);
    constexpr std::string_view devices[] = {"CON", "PRN", "AUX", "NUL", "CLOCK$"};
    for (std::string_view d : devices) {
        if (base.view() == d) return true;
    }
    if (base.length == 4 && base[3] >= '1' && base[3] <= '9') {
        const std::string_view stem = base.view().substr(0, 3);
        if (stem == "COM" || stem == "LPT") return true;
    }
    return false;
}

bool same_name(const Str<80>& a, const Str<80>& b) {
    if (a.length != b.length) return false;
    for (int i = 0; i < a.length; ++i) {
        if (upcase_char(a[i]) != upcase_char(b[i])) return false;
    }
    return true;
}

// A free GANNETnn.TMP here; received names have no directory.
bool choose_temp_name(const Str<80>& target, Str<80>& temp) {
    for (int n = 0; n < 100; ++n) {
        str_assign(temp, "GANNET");
        str_append(temp, static_cast<char>('0' + n / 10));
        str_append(temp, static_cast<char>('0' + n % 10));
        str_append(temp, ".TMP");
        if (!same_name(temp, target) && entry_at(temp.view()) == Entry::absent) return true;
    }
    return false;
}

// Y, N or ^X to the overwrite question (a give-up at the CTS wait is ^X).
char overwrite_answer() {
    show_batch_status(batch_message_line, " Exists. OK to overwrite it(Y/N)?");
    for (;;) {
        if (line_given_up()) return 'X';
        if (!key_waiting()) {
            wait_ms_for_news(1000);  // until a key, or a look at the line
            continue;
        }
        const uint8_t k = read_transfer_key();
        if (k == CTRL_X) return 'X';
        const char c = upcase_char(static_cast<char>(k));
        if (c == 'Y' || c == 'N') return c;
    }
}

void write_number_text(Str<80>& s, long value) { str_append(s, number_text(value, 0).view()); }

}  // namespace

bool autostart_allowed() { return !tail_has("/NOAUTO"); }
bool resume_allowed() { return tail_has("/RESUME"); }

bool name_from_sender(const uint8_t* text, int length, Str<80>& name) {
    int start = 0, end = 0;
    while (end < length && text[end] != 0) ++end;
    for (int i = 0; i < end; ++i) {
        if (text[i] == '/' || text[i] == '\\' || text[i] == ':') start = i + 1;
    }
    str_clear(name);
    bool only_dots = true;
    for (int i = start; i < end && name.length < batch_name_max; ++i) {
        const uint8_t c = text[i];
        only_dots = only_dots && c == '.';
        str_append(name, allowed_in_name(c) ? upcase_char(static_cast<char>(c)) : '_');
    }
    if (name.length == 0 || only_dots) {
        str_clear(name);
        return false;
    }
    if (name[0] == '.') name.chars[0] = '_';
    if (is_device_name(name)) {
        Str<80> safe;
        str_assign(safe, "_");
        str_append(safe, name.view().substr(0, batch_name_max - 1));
        name = safe;
    }
    return true;
}

Take open_incoming(const Str<80>& name, bool agreed) {
    Incoming& in = incoming;
    in = Incoming{};
    in.name = name;
    const Entry target = entry_at(name.view());
    if (target == Entry::other) return Take::skip;
    if (target == Entry::file) {
        const char answer = agreed ? 'Y' : overwrite_answer();
        if (!agreed) show_batch_status(batch_message_line, "Press ^X to abort transfer.");
        if (answer == 'X') return Take::cancel;
        if (answer == 'N') return Take::skip;
        // It must be writable now, or it could not be replaced at the end.
        file_assign(in.file, name.view());
        file_open_existing(in.file, 1);
        if (last_io_error() != 0) return Take::skip;
        file_close(in.file);
        if (last_io_error() != 0) return Take::skip;
    }
    if (!choose_temp_name(name, in.temp_name)) return Take::skip;
    file_assign(in.file, in.temp_name.view());
    file_create(in.file, 1);
    if (last_io_error() != 0) return Take::skip;
    in.open = true;
    transfer_file_open = true;
    return Take::write;
}

long local_file_size(const Str<80>& name) {
    if (entry_at(name.view()) != Entry::file) return -1;
    FileHandle f;
    file_assign(f, name.view());
    file_open_existing(f, 1);
    if (last_io_error() != 0) return -1;
    const long size = file_size(f);
    const bool ok = last_io_error() == 0;
    file_close(f);
    last_io_error();
    return ok ? size : -1;
}

uint32_t local_file_crc(const Str<80>& name, long bytes) {
    FileHandle f;
    file_assign(f, name.view());
    file_open_existing(f, 1);
    if (last_io_error() != 0) return 0;
    uint32_t crc = crc32_start;
    while (bytes > 0) {
        const int want = bytes < static_cast<long>(sizeof DiskBuffer) ? static_cast<int>(bytes) : static_cast<int>(sizeof DiskBuffer);
        int got = 0;
        file_read_records(f, DiskBuffer, want, &got);
        if (last_io_error() != 0 || got <= 0) break;
        for (int i = 0; i < got; ++i) crc = crc32_update(crc, DiskBuffer[i]);
        bytes -= got;
    }
    file_close(f);
    last_io_error();
    return ~crc;
}

bool open_incoming_to_resume(const Str<80>& name, long bytes) {
    Incoming& in = incoming;
    in = Incoming{};
    in.name = name;
    file_assign(in.file, name.view());
    file_open_existing(in.file, 1);
    if (last_io_error() != 0) return false;
    file_seek(in.file, bytes);
    if (last_io_error() != 0) {
        file_close(in.file);
        last_io_error();
        return false;
    }
    in.open = true;
    in.appending = true;
    in.written = bytes;
    transfer_file_open = true;
    return true;
}

bool write_incoming(const uint8_t* data, int length) {
    Incoming& in = incoming;
    if (!in.open || length <= 0) return in.open;
    int done = 0;
    file_write_records(in.file, data, length, &done);
    const bool ok = last_io_error() == 0 && done == length;
    if (done > 0) in.written += done;
    return ok;
}

bool finish_incoming() {
    Incoming& in = incoming;
    if (!in.open) return false;
    if (in.date != 0) file_set_time(in.file, in.date, in.time);
    file_commit(in.file);
    bool ok = last_io_error() == 0;
    file_close(in.file);
    ok = last_io_error() == 0 && ok;
    in.open = false;
    transfer_file_open = false;
    if (in.appending) return ok;
    if (ok) {
        file_rename(in.file, in.name.view());
        ok = last_io_error() == 0;
    }
    if (!ok) {
        file_assign(in.file, in.temp_name.view());
        file_erase(in.file);
        last_io_error();
    }
    return ok;
}

void drop_incoming() {
    Incoming& in = incoming;
    if (in.open) {
        file_close(in.file);
        last_io_error();
    }
    if (in.open && !in.appending) {
        file_assign(in.file, in.temp_name.view());
        file_erase(in.file);
        last_io_error();
    }
    in.open = false;
    transfer_file_open = false;
}

void drain_after_cancel() {
    constexpr int quiet_ms = 1024, limit_ms = 30 * 1024;
    constexpr int key_look_ms = 32;
    int quiet = 0;
    for (int waited = 0; waited < limit_ms && quiet < quiet_ms;) {
        if (rx_ring.rx_count > 0) {
            flush_input();
            quiet = 0;
        }
        if (key_waiting()) {
            read_transfer_key();
            break;
        }
        // Up to the next byte or key in one wait.
        const int step = wait_ms_for_news(quiet_ms - quiet < key_look_ms ? quiet_ms - quiet : key_look_ms);
        waited += step;
        quiet += step;
    }
}

namespace {

// Days from 1970-01-01 and the civil date, both ways, in whole numbers
// (the proleptic Gregorian calendar's 400-year cycle).
long days_from_civil(long y, long m, long d) {
    y -= m <= 2;
    const long era = (y >= 0 ? y : y - 399) / 400;
    const long yoe = y - era * 400;
    const long doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const long doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

void civil_from_days(long z, long& y, long& m, long& d) {
    z += 719468;
    const long era = (z >= 0 ? z : z - 146096) / 146097;
    const long doe = z - era * 146097;
    const long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const long mp = (5 * doy + 2) / 153;
    d = doy - (153 * mp + 2) / 5 + 1;
    m = mp < 10 ? mp + 3 : mp - 9;
    y = yoe + era * 400 + (m <= 2);
}

}  // namespace

void write_number_text(char* out, int& n, int room, long value, int base) {
    char digits[24];
    int count = 0;
    do {
        digits[count++] = static_cast<char>('0' + value % base);
        value /= base;
    } while (value > 0 && count < 24);
    while (count > 0 && n < room) out[n++] = digits[--count];
}

bool dos_time_of(long seconds, uint16_t& date, uint16_t& time) {
    date = time = 0;
    if (seconds < 0) return false;
    long y = 0, m = 0, d = 0;
    civil_from_days(seconds / 86400, y, m, d);
    if (y < 1980 || y > 2107) return false;
    const long s = seconds % 86400;
    date = static_cast<uint16_t>((y - 1980) << 9 | m << 5 | d);
    time = static_cast<uint16_t>((s / 3600) << 11 | (s / 60 % 60) << 5 | (s % 60) / 2);
    return true;
}

long seconds_of(uint16_t date, uint16_t time) {
    if (date == 0) return 0;
    const long days = days_from_civil(1980 + (date >> 9), (date >> 5) & 15, date & 31);
    return days * 86400 + (time >> 11) * 3600L + ((time >> 5) & 63) * 60L + (time & 31) * 2L;
}

int64_t clock_ms() { return machine::now_ns() / 1'000'000; }

void progress_file(std::string_view name, long size, long from) {
    Progress& p = progress;
    p.size = size;
    p.done = from;
    p.started_at = from;
    p.start_ns = machine::now_ns();
    p.shown_ns = 0;
    show_batch_status(batch_name_line, name);
    show_batch_status(batch_bytes_line, "");
    show_batch_status(batch_rate_line, "");
    show_batch_status(batch_left_line, "");
    Str<80> files = number_text(p.file_number, 0);
    if (p.file_total >= p.file_number) {
        str_append(files, " of ");
        write_number_text(files, p.file_total);
    }
    show_batch_status(batch_files_line, files.view());
    show_progress(true);
}

void show_progress(bool now) {
    Progress& p = progress;
    const int64_t t = machine::now_ns();
    if (!now && t - p.shown_ns < 250'000'000) return;
    p.shown_ns = t;
    Str<80> bytes = number_text(p.done, 0);
    if (p.size >= 0) {
        str_append(bytes, " of ");
        write_number_text(bytes, p.size);
    }
    show_batch_status(batch_bytes_line, bytes.view());
    const int64_t elapsed_ms = (t - p.start_ns) / 1'000'000;
    const long moved = p.done - p.started_at;
    if (elapsed_ms < 500 || moved <= 0) return;
    const long cps = static_cast<long>(moved * 1000 / elapsed_ms);
    show_batch_status(batch_rate_line, number_text(cps, 0).view());
    if (p.size < 0 || cps <= 0) return;
    const long left = p.size > p.done ? (p.size - p.done + cps - 1) / cps : 0;
    Str<80> when = number_text(left / 60, 0);
    str_append(when, ':');
    str_append(when, static_cast<char>('0' + left % 60 / 10));
    str_append(when, static_cast<char>('0' + left % 10));
    show_batch_status(batch_left_line, when.view());
}

void progress_error(std::string_view why) {
    ++progress.errors;
    show_batch_status(batch_last_error_line, why);
    show_batch_status(batch_errors_line, number_text(progress.errors, 3).view());
}

namespace {

bool starts_with_prefix(std::string_view typed, char letter) {
    return typed.size() >= 2 && upcase_char(typed[0]) == letter && typed[1] == ':';
}

bool has_wildcard(const Str<80>& name) {
    for (int i = 0; i < name.length; ++i) {
        if (name[i] == '*' || name[i] == '?') return true;
    }
    return false;
}

// The files a pattern matches, in name order, into the list behind the
// pattern's directory; false when none does or they do not all fit.
bool add_matches(const Str<80>& pattern) {
    SendList& l = send_list;
    int dir_length = 0;
    for (int i = 0; i < pattern.length; ++i) {
        if (pattern[i] == '\\' || pattern[i] == '/' || pattern[i] == ':') dir_length = i + 1;
    }
    char c_pattern[81];
    str_to_c(pattern, c_pattern);
    char found[81];
    int matched = 0;
    for (int index = 0; machine::dos_find(c_pattern, index, found, sizeof found) == machine::dos_ok; ++index) {
        if (l.count == max_send_names) return false;
        Str<80>& name = l.names[l.count];
        str_assign(name, pattern.view().substr(0, static_cast<size_t>(dir_length)));
        str_append(name, found);
        upcase_string(name);
        if (name.length > batch_name_max || !file_exists(name.view())) continue;
        ++l.count;
        ++matched;
    }
    return matched > 0;
}

}  // namespace

bool parse_send_list(std::string_view typed) {
    SendList& l = send_list;
    l = SendList{};
    if (starts_with_prefix(typed, 'Y')) {
        l.kind = SendKind::ymodem;
        typed.remove_prefix(2);
    } else if (starts_with_prefix(typed, 'K')) {
        l.kind = SendKind::xmodem_1k;
        typed.remove_prefix(2);
    }
    size_t i = 0;
    while (i < typed.size()) {
        while (i < typed.size() && typed[i] == ' ') ++i;
        if (i == typed.size()) break;
        if (l.count == max_send_names) return false;
        Str<80>& name = l.names[l.count++];
        str_clear(name);
        while (i < typed.size() && typed[i] != ' ') str_append(name, typed[i++]);
        if (name.length > batch_name_max) return false;
        if (has_wildcard(name)) {
            Str<80> pattern = name;
            --l.count;
            if (!add_matches(pattern)) return false;
            continue;
        }
        if (!file_exists(name.view())) return false;
    }
    if (l.count == 0) return false;
    if (l.kind == SendKind::xmodem_1k && l.count > 1) return false;  // Xmodem carries one file
    if (l.kind == SendKind::plain && l.count > 1) l.kind = SendKind::batch;
    return true;
}

bool is_batch_request(std::string_view typed) {
    if (starts_with_prefix(typed, 'Y') || starts_with_prefix(typed, 'K')) return true;
    for (char c : typed) {
        if (c == '*' || c == '?') return true;
    }
    size_t first = 0;
    while (first < typed.size() && typed[first] == ' ') ++first;
    for (size_t i = first; i < typed.size(); ++i) {
        if (typed[i] == ' ') {
            for (size_t j = i; j < typed.size(); ++j) {
                if (typed[j] != ' ') return true;
            }
            return false;
        }
    }
    return false;
}

namespace {
constexpr PanelRect hint_row{name_prompt_panel.left, name_prompt_panel.bottom + 1, name_prompt_panel.right,
                             name_prompt_panel.bottom + 1};
}

void show_send_prompt_hint() {
    set_text_window(hint_row.left, hint_row.top, hint_row.right, hint_row.bottom);
    clear_window();
    move_cursor(2, 1);
    write_text("Y:names Ymodem  K:name Xmodem-1K  a b *.c: batch");
    set_text_window(name_prompt_panel.left, name_prompt_panel.top, name_prompt_panel.right,
                    name_prompt_panel.bottom);
}

void clear_send_prompt_hint() {
    set_text_window(hint_row.left, hint_row.top, hint_row.right, hint_row.bottom);
    clear_window();
    set_text_window(1, 1, 80, 24);
}

void batch_files_power_on() {
    incoming = Incoming{};
    progress = Progress{};
    send_list = SendList{};
}

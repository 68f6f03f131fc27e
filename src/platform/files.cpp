// Record files over the machine's DOS handle calls, with the pending-error
// discipline of the program's runtime: a failure is kept until it is read
// with last_io_error or the I/O check stops the program on it.
#include "platform/files.h"

#include <cstring>

#include "machine/dos_files.h"
#include "machine/machine.h"
#include "platform/console.h"
#include "platform/stop.h"

namespace {

// Codes of our own, next to the DOS ones the disk returns.
enum IoError : int {
    io_disk_read_error = 100,   // a read came short
    io_disk_write_error = 101,  // a write came short
    io_file_not_open = 103,
};

struct ErrorText {
    int code;
    const char* text;
};

constexpr ErrorText error_texts[] = {
    {machine::dos_invalid_function, "Invalid function number"},
    {machine::dos_file_not_found, "File not found"},
    {machine::dos_path_not_found, "Path not found"},
    {machine::dos_too_many_open_files, "Too many open files"},
    {machine::dos_access_denied, "File access denied"},
    {machine::dos_invalid_handle, "Invalid file handle"},
    {17, "Not same device"},
    {machine::dos_write_protected, "Disk is write-protected"},
    {machine::dos_write_fault, "Write fault"},
    {machine::dos_read_fault, "Read fault"},
    {machine::dos_disk_full, "Disk full"},
    {io_disk_read_error, "Disk read error"},
    {io_disk_write_error, "Disk write error"},
    {io_file_not_open, "File not open"},
};

const char* error_text(int code) {
    for (const ErrorText& e : error_texts)
        if (e.code == code) return e.text;
    return "I/O error";
}

int pending_error = 0;

void fail(int code) { pending_error = code; }

// A DOS call's result: 0 is success, anything else is kept.
bool dos_ok(uint16_t result) {
    if (result == machine::dos_ok) return true;
    fail(result);
    return false;
}

// DOS names are at most 79 characters. file_assign keeps one more so an
// over-long name can be told apart from a legal one and refused, instead
// of quietly opening a shorter name that happens to exist.
constexpr size_t max_name = 79;

bool name_usable(const FileHandle& f) {
    size_t length = std::strlen(f.name);
    if (length == 0) {
        fail(machine::dos_file_not_found);
        return false;
    }
    if (length > max_name) {
        fail(machine::dos_path_not_found);
        return false;
    }
    return true;
}

bool record_size_usable(int record_size) {
    if (record_size >= 1 && record_size <= 0xFFFF) return true;
    fail(machine::dos_invalid_function);
    return false;
}

bool is_open(const FileHandle& f) {
    if (f.open) return true;
    fail(io_file_not_open);
    return false;
}

void bind(FileHandle& f, std::string_view name) {
    size_t length = name.size() < sizeof f.name - 1 ? name.size() : sizeof f.name - 1;
    std::memcpy(f.name, name.data(), length);
    f.name[length] = '\0';
}

// Opening an open handle closes it first, as the runtime always did, so
// the old DOS handle is not leaked.
void close_quietly(FileHandle& f) {
    if (!f.open) return;
    machine::dos_close(f.dos_handle);
    f.open = false;
}

void opened(FileHandle& f, uint16_t handle, int record_size) {
    f.dos_handle = handle;
    f.record_size = static_cast<uint16_t>(record_size);
    f.open = true;
}

}  // namespace

// A fresh record, as the runtime's Assign makes one: an open handle is
// not closed here (the program closes what it opens), and a stale one from
// an earlier run must never be closed on the machine's behalf.
void file_assign(FileHandle& f, std::string_view name) {
    f = FileHandle{};
    bind(f, name);
}

void file_open_existing(FileHandle& f, int record_size) {
    close_quietly(f);
    if (!name_usable(f) || !record_size_usable(record_size)) return;
    uint16_t handle = 0;
    if (dos_ok(machine::dos_open(f.name, machine::dos_read_write, &handle)))
        opened(f, handle, record_size);
}

void file_create(FileHandle& f, int record_size) {
    close_quietly(f);
    if (!name_usable(f) || !record_size_usable(record_size)) return;
    uint16_t handle = 0;
    if (dos_ok(machine::dos_create(f.name, &handle))) opened(f, handle, record_size);
}

namespace {

// The bytes that `count` records take; false when nothing is to move.
bool records_to_bytes(const FileHandle& f, int count, int* actual, uint32_t* wanted) {
    if (actual) *actual = 0;
    if (!is_open(f) || count <= 0) return false;
    if (uint32_t(count) > UINT32_MAX / f.record_size) {
        fail(machine::dos_invalid_function);
        return false;
    }
    *wanted = static_cast<uint32_t>(count) * f.record_size;
    return true;
}

// Whole records moved go to `actual`; without it a short move is an error.
void records_moved(const FileHandle& f, uint16_t result, uint32_t wanted, uint32_t done, int* actual,
                   int short_error) {
    if (actual) *actual = static_cast<int>(done / f.record_size);
    if (!dos_ok(result)) return;
    if (!actual && done < wanted) fail(short_error);
}

}  // namespace

void file_read_records(FileHandle& f, void* buffer, int count, int* actual) {
    uint32_t wanted = 0, done = 0;
    if (!records_to_bytes(f, count, actual, &wanted)) return;
    uint16_t result = machine::dos_read(f.dos_handle, static_cast<uint8_t*>(buffer), wanted, &done);
    records_moved(f, result, wanted, done, actual, io_disk_read_error);
}

void file_write_records(FileHandle& f, const void* buffer, int count, int* actual) {
    uint32_t wanted = 0, done = 0;
    if (!records_to_bytes(f, count, actual, &wanted)) return;
    uint16_t result =
        machine::dos_write(f.dos_handle, static_cast<const uint8_t*>(buffer), wanted, &done);
    records_moved(f, result, wanted, done, actual, io_disk_write_error);
}

void file_seek(FileHandle& f, long record) {
    if (!is_open(f)) return;
    if (record < 0) {
        fail(machine::dos_invalid_function);
        return;
    }
    int64_t position = 0;
    dos_ok(machine::dos_seek(f.dos_handle, int64_t{record} * f.record_size, machine::dos_seek_start,
                             &position));
}

long file_size(FileHandle& f) {
    if (!is_open(f)) return 0;
    int64_t here = 0;
    int64_t end = 0;
    int64_t back = 0;
    if (!dos_ok(machine::dos_seek(f.dos_handle, 0, machine::dos_seek_current, &here))) return 0;
    if (!dos_ok(machine::dos_seek(f.dos_handle, 0, machine::dos_seek_end, &end))) return 0;
    if (!dos_ok(machine::dos_seek(f.dos_handle, here, machine::dos_seek_start, &back))) return 0;
    return static_cast<long>(end / f.record_size);
}

void file_close(FileHandle& f) {
    if (!is_open(f)) return;
    f.open = false;  // a failed close leaves no handle to try again with
    dos_ok(machine::dos_close(f.dos_handle));
}

void file_erase(FileHandle& f) {
    if (f.open) {  // DOS will not delete a file in use
        fail(machine::dos_access_denied);
        return;
    }
    if (!name_usable(f)) return;
    dos_ok(machine::dos_erase(f.name));
}

void file_rename(FileHandle& f, std::string_view target) {
    if (f.open) {
        fail(machine::dos_access_denied);
        return;
    }
    if (!name_usable(f)) return;
    FileHandle to;
    bind(to, target);
    if (!name_usable(to)) return;
    // The disk replaces an existing target in one step. Erasing the target
    // first would lose it whenever the rename then failed.
    if (dos_ok(machine::dos_rename(f.name, to.name))) bind(f, target);
}

void file_commit(FileHandle& f) {
    if (!is_open(f)) return;
    dos_ok(machine::dos_commit(f.dos_handle));
}

void file_time(FileHandle& f, uint16_t* date, uint16_t* time) {
    *date = *time = 0;
    if (f.open && machine::dos_file_time(f.dos_handle, date, time) != machine::dos_ok) *date = *time = 0;
}

void file_set_time(FileHandle& f, uint16_t date, uint16_t time) {
    if (f.open) machine::dos_set_file_time(f.dos_handle, date, time);
}

int last_io_error() {
    int code = pending_error;
    pending_error = 0;
    return code;
}

void files_power_on() { pending_error = 0; }

void io_check() {
    if (pending_error == 0) return;
    int code = last_io_error();

    Str<80> report;
    str_assign(report, "Runtime error ");
    str_append(report, number_text(code, 0).view());
    str_append(report, ": ");
    str_append(report, error_text(code));
    str_append(report, ".");

    // On a fresh line at the foot of the terminal area, wherever the
    // program was writing when it failed.
    set_text_window(1, 1, machine::screen_columns, machine::screen_rows - 1);
    move_cursor(1, machine::screen_rows - 1);
    write_line();
    write_text(report.view());
    write_line();

    machine::dos_write_stdout(report.chars, report.length);
    machine::dos_write_stdout("\r\n", 2);

    stop_program(code <= 255 ? code : 1);
}

Entry entry_at(std::string_view name) {
    char c_name[81];
    const size_t n = name.size() < 80 ? name.size() : 80;
    for (size_t i = 0; i < n; ++i) c_name[i] = name[i];
    c_name[n] = '\0';
    uint16_t handle = 0;
    const uint16_t e = machine::dos_open(c_name, machine::dos_read_only, &handle);
    if (e == machine::dos_ok) {
        machine::dos_close(handle);
        return Entry::file;
    }
    return e == machine::dos_file_not_found ? Entry::absent : Entry::other;
}

bool file_exists(std::string_view name) {
    if (name.size() > 80) name = name.substr(0, 80);
    FileHandle f;
    file_assign(f, name);
    file_open_existing(f, 128);
    if (last_io_error() != 0) return false;
    file_close(f);
    io_check();
    return true;
}

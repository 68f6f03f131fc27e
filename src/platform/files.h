// Record files over the machine's DOS file services.
#pragma once

#include <cstdint>

#include "platform/text.h"

struct FileHandle {
    char name[81] = {};       // as bound by file_assign
    uint16_t dos_handle = 0;
    uint16_t record_size = 128;
    bool open = false;
};

void file_assign(FileHandle& f, std::string_view name);
void file_open_existing(FileHandle& f, int record_size);  // read and write, position 0
void file_create(FileHandle& f, int record_size);         // creates or empties
// With `actual` a short read at the end is no failure and *actual tells
// how many whole records came (the bytes of a last partial record are
// stored too); without it a short read is a failure.
void file_read_records(FileHandle& f, void* buffer, int count, int* actual = nullptr);
void file_write_records(FileHandle& f, const void* buffer, int count, int* actual = nullptr);
void file_seek(FileHandle& f, long record);
long file_size(FileHandle& f);  // in records
void file_close(FileHandle& f);
void file_erase(FileHandle& f);  // the file bound to a closed handle
// Moves the closed file bound to `f` over `target` (which is replaced), then
// binds `f` to `target`. Flushes nothing: see file_commit.
void file_rename(FileHandle& f, std::string_view target);
void file_commit(FileHandle& f);  // to the medium
// An open file's time of last change as DOS packs it, and setting it. The
// time is a courtesy: where the drive keeps none (0, 0) or refuses it, no
// failure is left pending.
void file_time(FileHandle& f, uint16_t* date, uint16_t* time);
void file_set_time(FileHandle& f, uint16_t date, uint16_t time);

// Whether the named file can be opened for reading and writing (the first
// 80 characters of the name); any failure counts as absent and leaves no
// failure pending.
bool file_exists(std::string_view name);
// What answers to a name: nothing, a file that opens for reading, or
// something else (a directory, a device, a file that cannot be read).
enum class Entry { absent, file, other };
Entry entry_at(std::string_view name);

// The code of the last failed operation, 0 for none; reading it clears it.
int last_io_error();
// Stops the program with a one-line report if a failure is pending.
void io_check();

// Power-on: no failure pending.
void files_power_on();

// DOS file services (int 21h, handle functions). The machine forwards each
// call, at the cost of a DOS call, to the attached Disk, which keeps the open
// files and their handles and decides what a name means: the host's Disk
// works over the Linux file system, the simulator wraps it with fault points.
#pragma once

#include <cstdint>

namespace machine {

// DOS error codes, as int 21h returns them in AX with the carry set.
enum DosError : uint16_t {
    dos_ok = 0,
    dos_invalid_function = 1,
    dos_file_not_found = 2,
    dos_path_not_found = 3,
    dos_too_many_open_files = 4,
    dos_access_denied = 5,
    dos_invalid_handle = 6,
    dos_write_protected = 19,
    dos_write_fault = 29,
    dos_read_fault = 30,
    dos_disk_full = 39,  // DOS itself reports a full disk as a short write
};

enum DosOpenMode : uint8_t { dos_read_only = 0, dos_write_only = 1, dos_read_write = 2 };
enum DosSeekFrom : uint8_t { dos_seek_start = 0, dos_seek_current = 1, dos_seek_end = 2 };

// A drive. Names are as the program gives them: DOS-style, "\" or "/" as
// separators, any case. Handles are the disk's own small numbers.
class Disk {
public:
    virtual ~Disk() = default;
    virtual uint16_t create(const char* name, int* handle) = 0;  // function 3Ch
    virtual uint16_t open(const char* name, DosOpenMode mode, int* handle) = 0;  // 3Dh
    virtual uint16_t close(int handle) = 0;                                      // 3Eh
    virtual uint16_t read(int handle, uint8_t* buffer, uint32_t count, uint32_t* done) = 0;   // 3Fh
    virtual uint16_t write(int handle, const uint8_t* buffer, uint32_t count, uint32_t* done) = 0;  // 40h
    virtual uint16_t seek(int handle, int64_t offset, DosSeekFrom from, int64_t* position) = 0;  // 42h
    virtual uint16_t erase(const char* name) = 0;                        // 41h
    virtual uint16_t rename(const char* from, const char* to) = 0;       // 56h
    virtual uint16_t commit(int handle) = 0;                             // 68h: to the medium
    // Function 57h: an open file's date and time of last change, packed as
    // DOS packs them (date: year-1980 << 9 | month << 5 | day; time:
    // hour << 11 | minute << 5 | seconds / 2). A drive that keeps no times
    // refuses both.
    virtual uint16_t file_time(int handle, uint16_t* date, uint16_t* time) {
        (void)handle;
        *date = *time = 0;
        return dos_invalid_function;
    }
    virtual uint16_t set_file_time(int handle, uint16_t date, uint16_t time) {
        (void)handle;
        (void)date;
        (void)time;
        return dos_invalid_function;
    }
    // Functions 4Eh and 4Fh (find first, find next), without the transfer
    // area: the index-th regular file (from 0, in name order) of the
    // pattern's directory whose name matches its last component ("*.BIN",
    // "A?.TXT", any case); its name, without the directory, goes into
    // `name` (NUL-terminated, `size` bytes at most). dos_file_not_found
    // past the last match. A drive that cannot list directories finds none.
    virtual uint16_t find(const char* pattern, int index, char* name, int size) {
        (void)pattern;
        (void)index;
        (void)size;
        if (size > 0) name[0] = '\0';
        return dos_file_not_found;
    }
};

void attach_disk(Disk* disk);
Disk* attached_disk();

// The program's side. With no disk attached, a call by name fails with
// dos_path_not_found and a call by handle with dos_invalid_handle.
uint16_t dos_create(const char* name, uint16_t* handle);
uint16_t dos_open(const char* name, DosOpenMode mode, uint16_t* handle);
uint16_t dos_close(uint16_t handle);
uint16_t dos_read(uint16_t handle, uint8_t* buffer, uint32_t count, uint32_t* done);
uint16_t dos_write(uint16_t handle, const uint8_t* buffer, uint32_t count, uint32_t* done);
uint16_t dos_seek(uint16_t handle, int64_t offset, DosSeekFrom from, int64_t* position);
uint16_t dos_erase(const char* name);
uint16_t dos_rename(const char* from, const char* to);
uint16_t dos_commit(uint16_t handle);
uint16_t dos_file_time(uint16_t handle, uint16_t* date, uint16_t* time);
uint16_t dos_set_file_time(uint16_t handle, uint16_t date, uint16_t time);
uint16_t dos_find(const char* pattern, int index, char* name, int size);

}  // namespace machine

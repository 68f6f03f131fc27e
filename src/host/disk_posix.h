// The machine's drive over the Linux file system, as DOS would see it:
// names resolved case-insensitively against what is on disk, "\" and "/"
// both separators, relative names against the root directory given.
#pragma once

#include <filesystem>
#include <string>

#include "machine/dos_files.h"

namespace host {

class PosixDisk : public machine::Disk {
public:
    explicit PosixDisk(std::filesystem::path root);
    ~PosixDisk() override;

    uint16_t create(const char* name, int* handle) override;
    uint16_t open(const char* name, machine::DosOpenMode mode, int* handle) override;
    uint16_t close(int handle) override;
    uint16_t read(int handle, uint8_t* buffer, uint32_t count, uint32_t* done) override;
    uint16_t write(int handle, const uint8_t* buffer, uint32_t count, uint32_t* done) override;
    uint16_t seek(int handle, int64_t offset, machine::DosSeekFrom from, int64_t* position) override;
    uint16_t erase(const char* name) override;
    uint16_t rename(const char* from, const char* to) override;
    uint16_t commit(int handle) override;
    uint16_t find(const char* pattern, int index, char* name, int size) override;
    // The file's modification time, its DOS date and time read as UTC.
    uint16_t file_time(int handle, uint16_t* date, uint16_t* time) override;
    uint16_t set_file_time(int handle, uint16_t date, uint16_t time) override;

    // The Linux path a DOS name resolves to (an existing entry in any case,
    // or the name as given for a new one). Exposed for tests.
    std::filesystem::path resolve(const char* name) const;

    static constexpr int max_handles = 20;  // DOS FILES=20

private:
    std::filesystem::path root_;
    int fds_[max_handles];
    std::filesystem::path paths_[max_handles];

    int free_slot() const;
    int fd_of(int handle) const;  // -1 if not an open handle
    uint16_t open_regular(const char* name, int flags, int* handle);
};

// Erases the files a PosixDisk created and that are still open: what an
// abrupt end (a signal, the terminal closed) leaves is incomplete, such as
// a reception's temporary file. Async-signal-safe.
void erase_unfinished_files();

// What went wrong in the latest call to a PosixDisk, as "PATH: reason";
// "" when it went well. The program's own report of a failed file
// operation names only the DOS error; this names the file and the cause.
std::string disk_trouble();

}  // namespace host

// The machine's drives: C:, the current directory, where the program's
// settings and the user's files are, and D:, the user's data directory
// ($XDG_DATA_HOME/gannet, else ~/.local/share/gannet), where the dialling
// directory is kept. A name with "D:" goes to the data drive; every other
// name to C:, as before. On D: a symbolic link is never opened, created
// over, renamed or erased: the program writes its files there by a rename
// over the old one, which would put a file in place of the user's link.
#pragma once

#include <filesystem>
#include <string>

#include "host/disk_posix.h"

namespace host {

class Drives : public machine::Disk {
public:
    Drives(std::filesystem::path current, std::filesystem::path data);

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
    uint16_t file_time(int handle, uint16_t* date, uint16_t* time) override;
    uint16_t set_file_time(int handle, uint16_t date, uint16_t time) override;

private:
    PosixDisk current_, data_;
    std::filesystem::path data_root_;
    static constexpr int data_handles = 0x100;  // D:'s handles start here
    bool on_data(const char* name) const;
    bool is_link(const char* name) const;
    Disk& disk_of(int handle);
    int inner(int handle) const { return handle >= data_handles ? handle - data_handles : handle; }
};

// The user's data directory for Gannet, made on D:'s first file; "" when
// neither XDG_DATA_HOME nor HOME says where it is.
std::filesystem::path data_directory();

}  // namespace host

// C: and D:, one Disk for the machine.
#include "host/data_drive.h"

#include <sys/stat.h>

#include <cstdlib>
#include <system_error>

namespace host {

Drives::Drives(std::filesystem::path current, std::filesystem::path data)
    : current_(std::move(current)), data_(data), data_root_(std::move(data)) {}

bool Drives::on_data(const char* name) const { return (name[0] == 'D' || name[0] == 'd') && name[1] == ':'; }

bool Drives::is_link(const char* name) const {
    struct stat st;
    return ::lstat(data_.resolve(name).c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

machine::Disk& Drives::disk_of(int handle) {
    if (handle >= data_handles) return data_;
    return current_;
}

uint16_t Drives::create(const char* name, int* handle) {
    if (!on_data(name)) return current_.create(name, handle);
    if (is_link(name)) return machine::dos_access_denied;
    // Made when the first file is written there, not by merely starting.
    std::error_code ec;
    std::filesystem::create_directories(data_root_, ec);
    uint16_t e = data_.create(name, handle);
    if (e == machine::dos_ok) *handle += data_handles;
    return e;
}

uint16_t Drives::open(const char* name, machine::DosOpenMode mode, int* handle) {
    if (!on_data(name)) return current_.open(name, mode, handle);
    if (is_link(name)) return machine::dos_access_denied;
    uint16_t e = data_.open(name, mode, handle);
    if (e == machine::dos_ok) *handle += data_handles;
    return e;
}

uint16_t Drives::close(int handle) { return disk_of(handle).close(inner(handle)); }
uint16_t Drives::read(int handle, uint8_t* buffer, uint32_t count, uint32_t* done) {
    return disk_of(handle).read(inner(handle), buffer, count, done);
}
uint16_t Drives::write(int handle, const uint8_t* buffer, uint32_t count, uint32_t* done) {
    return disk_of(handle).write(inner(handle), buffer, count, done);
}
uint16_t Drives::seek(int handle, int64_t offset, machine::DosSeekFrom from, int64_t* position) {
    return disk_of(handle).seek(inner(handle), offset, from, position);
}
uint16_t Drives::commit(int handle) { return disk_of(handle).commit(inner(handle)); }
uint16_t Drives::file_time(int handle, uint16_t* date, uint16_t* time) {
    return disk_of(handle).file_time(inner(handle), date, time);
}
uint16_t Drives::set_file_time(int handle, uint16_t date, uint16_t time) {
    return disk_of(handle).set_file_time(inner(handle), date, time);
}

uint16_t Drives::erase(const char* name) {
    if (!on_data(name)) return current_.erase(name);
    if (is_link(name)) return machine::dos_access_denied;
    return data_.erase(name);
}

uint16_t Drives::rename(const char* from, const char* to) {
    if (on_data(from) != on_data(to)) return 17;  // DOS: not same device
    if (!on_data(from)) return current_.rename(from, to);
    if (is_link(from) || is_link(to)) return machine::dos_access_denied;
    return data_.rename(from, to);
}

uint16_t Drives::find(const char* pattern, int index, char* name, int size) {
    return on_data(pattern) ? data_.find(pattern, index, name, size) : current_.find(pattern, index, name, size);
}

std::filesystem::path data_directory() {
    const char* xdg = std::getenv("XDG_DATA_HOME");
    const char* home = std::getenv("HOME");
    if (xdg && xdg[0] == '/') return std::filesystem::path(xdg) / "gannet";
    if (home && home[0] == '/') return std::filesystem::path(home) / ".local/share/gannet";
    return {};
}

}  // namespace host

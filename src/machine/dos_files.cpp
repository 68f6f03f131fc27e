// DOS file handle services, forwarded to the attached drive.
#include "machine/dos_files.h"

#include "machine/machine.h"

namespace machine {

namespace {
Disk* disk = nullptr;
constexpr int64_t dos_call_ns = 50'000;  // a DOS call is not free either
}  // namespace

void attach_disk(Disk* d) { disk = d; }
Disk* attached_disk() { return disk; }

uint16_t dos_create(const char* name, uint16_t* handle) {
    spend_ns(dos_call_ns);
    if (!disk) return dos_path_not_found;
    int h = -1;
    uint16_t e = disk->create(name, &h);
    if (e == dos_ok) *handle = uint16_t(h);
    return e;
}

uint16_t dos_open(const char* name, DosOpenMode mode, uint16_t* handle) {
    spend_ns(dos_call_ns);
    if (!disk) return dos_path_not_found;
    int h = -1;
    uint16_t e = disk->open(name, mode, &h);
    if (e == dos_ok) *handle = uint16_t(h);
    return e;
}

uint16_t dos_close(uint16_t handle) {
    spend_ns(dos_call_ns);
    return disk ? disk->close(handle) : uint16_t(dos_invalid_handle);
}

uint16_t dos_read(uint16_t handle, uint8_t* buffer, uint32_t count, uint32_t* done) {
    spend_ns(dos_call_ns);
    *done = 0;
    return disk ? disk->read(handle, buffer, count, done) : uint16_t(dos_invalid_handle);
}

uint16_t dos_write(uint16_t handle, const uint8_t* buffer, uint32_t count, uint32_t* done) {
    spend_ns(dos_call_ns);
    *done = 0;
    return disk ? disk->write(handle, buffer, count, done) : uint16_t(dos_invalid_handle);
}

uint16_t dos_seek(uint16_t handle, int64_t offset, DosSeekFrom from, int64_t* position) {
    spend_ns(dos_call_ns);
    return disk ? disk->seek(handle, offset, from, position) : uint16_t(dos_invalid_handle);
}

uint16_t dos_erase(const char* name) {
    spend_ns(dos_call_ns);
    return disk ? disk->erase(name) : uint16_t(dos_path_not_found);
}

uint16_t dos_rename(const char* from, const char* to) {
    spend_ns(dos_call_ns);
    return disk ? disk->rename(from, to) : uint16_t(dos_path_not_found);
}

uint16_t dos_commit(uint16_t handle) {
    spend_ns(dos_call_ns);
    return disk ? disk->commit(handle) : uint16_t(dos_invalid_handle);
}

uint16_t dos_file_time(uint16_t handle, uint16_t* date, uint16_t* time) {
    spend_ns(dos_call_ns);
    *date = *time = 0;
    return disk ? disk->file_time(handle, date, time) : uint16_t(dos_invalid_handle);
}

uint16_t dos_set_file_time(uint16_t handle, uint16_t date, uint16_t time) {
    spend_ns(dos_call_ns);
    return disk ? disk->set_file_time(handle, date, time) : uint16_t(dos_invalid_handle);
}

uint16_t dos_find(const char* pattern, int index, char* name, int size) {
    spend_ns(dos_call_ns);
    if (size > 0) name[0] = '\0';
    return disk ? disk->find(pattern, index, name, size) : uint16_t(dos_path_not_found);
}

}  // namespace machine

// A drive held in memory, for targets that run the program many thousand
// times a second: DOS names upper-cased, no directories, 20 handles.
#pragma once

#include <cctype>
#include <cstring>
#include <map>
#include <string>

#include "machine/dos_files.h"

namespace fuzz {

// Keeps each file as a string in a map under its upper-cased name and hands out indexes into a
// fixed table as handles. A handle holds a name and a position, not the content, so reads and
// writes look the file up again and see what other handles wrote. Both create and open finish in
// take, and calls on a handle first pass valid.
class MemoryDisk : public machine::Disk {
public:
    std::map<std::string, std::string> files;

    static std::string key(const char* name) {
        std::string k(name);
        // The cast matters because toupper is undefined for negative values, which a plain char
        // above 127 may have.
        for (char& c : k) c = char(std::toupper(static_cast<unsigned char>(c)));
        return k;
    }

    uint16_t create(const char* name, int* handle) override {
        files[key(name)].clear();
        return take(key(name), handle);
    }
    uint16_t open(const char* name, machine::DosOpenMode, int* handle) override {
        if (!files.count(key(name))) return machine::dos_file_not_found;
        return take(key(name), handle);
    }
    uint16_t close(int h) override {
        if (!valid(h)) return machine::dos_invalid_handle;
        handles_[h].open = false;
        return machine::dos_ok;
    }
    uint16_t read(int h, uint8_t* buffer, uint32_t count, uint32_t* done) override {
        *done = 0;
        if (!valid(h)) return machine::dos_invalid_handle;
        Handle& o = handles_[h];
        const std::string& f = files[o.name];
        // At or past the end this gives 0, which still returns dos_ok. With 100 bytes, position 90
        // and count 20, n is 10.
        size_t n = o.position >= f.size() ? 0 : std::min<size_t>(count, f.size() - o.position);
        std::memcpy(buffer, f.data() + o.position, n);
        o.position += n;
        *done = uint32_t(n);
        return machine::dos_ok;
    }
    uint16_t write(int h, const uint8_t* buffer, uint32_t count, uint32_t* done) override {
        *done = 0;
        if (!valid(h)) return machine::dos_invalid_handle;
        Handle& o = handles_[h];
        std::string& f = files[o.name];
        // Grows the file only when needed, filling any gap with zero bytes: size 10, position 20
        // and count 5 give 25 bytes, with 10 to 19 zero.
        if (f.size() < o.position + count) f.resize(o.position + count);
        std::memcpy(f.data() + o.position, buffer, count);
        o.position += count;
        *done = count;
        return machine::dos_ok;
    }
    uint16_t seek(int h, int64_t offset, machine::DosSeekFrom from, int64_t* position) override {
        if (!valid(h)) return machine::dos_invalid_handle;
        Handle& o = handles_[h];
        int64_t base = from == machine::dos_seek_start ? 0
                       : from == machine::dos_seek_current ? int64_t(o.position)
                                                           : int64_t(files[o.name].size());
        // A target before the start is refused and the handle stays where it was; one past the end
        // is accepted.
        if (base + offset < 0) return machine::dos_invalid_function;
        o.position = size_t(base + offset);
        *position = int64_t(o.position);
        return machine::dos_ok;
    }
    uint16_t erase(const char* name) override {
        return files.erase(key(name)) ? machine::dos_ok : machine::dos_file_not_found;
    }
    uint16_t rename(const char* from, const char* to) override {
        auto it = files.find(key(from));
        if (it == files.end()) return machine::dos_file_not_found;
        // Copied first, because the erase destroys the string; erasing before storing also lets a
        // file be renamed to itself.
        std::string content = it->second;
        files.erase(it);
        files[key(to)] = content;
        return machine::dos_ok;
    }
    uint16_t commit(int h) override { return valid(h) ? machine::dos_ok : machine::dos_invalid_handle; }

private:
    struct Handle {
        std::string name;
        size_t position = 0;
        bool open = false;
    };
    Handle handles_[20];

    bool valid(int h) const { return h >= 0 && h < 20 && handles_[h].open; }
    uint16_t take(const std::string& name, int* handle) {
        for (int h = 0; h < 20; h++) {
            if (!handles_[h].open) {
                // The lowest free slot is reused, with its position back at 0.
                handles_[h] = {name, 0, true};
                *handle = h;
                return machine::dos_ok;
            }
        }
        return machine::dos_too_many_open_files;
    }
};

}  // namespace fuzz

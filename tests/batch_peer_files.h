// The files the batch tests give lrzsz and take back: sizes around a
// block, the bytes a link or an escape acts on, and noise.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "program_fixture.h"
#include "sim/scratch_dir.h"

namespace batch {

struct TestFile {
    std::string name;  // lower case, as the peer is given it
    std::string bytes;
};

inline std::string noise(size_t n, uint32_t seed) {
    std::string s;
    uint32_t x = seed;
    while (s.size() < n) {
        x = x * 1103515245u + 12345;
        s += char((x >> 16) & 0xFF);
    }
    return s;
}

// Runs of every byte a link or the escape acts on, "@" CR pairs among them.
inline std::string line_bytes() {
    const unsigned char special[] = {0x18, 0x10, 0x11, 0x13, 0x90, 0x91, 0x93, 0x0D, 0x8D, 0x40, 0x98, 0x7F, 0xFF};
    std::string s;
    for (int round = 0; round < 8; round++) {
        for (unsigned char c : special) s += std::string(size_t(17 + round), char(c));
        s += "@\r@\x8d";
    }
    return s;
}

inline std::vector<TestFile> small_files() {
    return {{"empty.bin", ""},
            {"one.bin", "x"},
            {"k1023.bin", noise(1023, 1)},
            {"k1024.bin", noise(1024, 2)},
            {"k1025.bin", noise(1025, 3)},
            {"line.bin", line_bytes()}};
}

inline std::vector<TestFile> every_file() {
    std::vector<TestFile> files = small_files();
    files.push_back({"big.bin", noise(300 * 1024 + 7, 4)});
    return files;
}

inline std::string upper(std::string s) {
    for (char& c : s) c = char(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

inline std::string names_of(const std::vector<TestFile>& files) {
    std::string s;
    for (const TestFile& f : files) s += (s.empty() ? "" : " ") + f.name;
    return s;
}

inline void put_files(const std::filesystem::path& where, const std::vector<TestFile>& files) {
    for (const TestFile& f : files) std::ofstream(where / f.name, std::ios::binary) << f.bytes;
}

inline void expect_files(const std::filesystem::path& where, const std::vector<TestFile>& files, bool upper_case,
                         bool whole_blocks = false) {
    for (const TestFile& f : files) {
        const std::filesystem::path p = where / (upper_case ? upper(f.name) : f.name);
        ASSERT_TRUE(std::filesystem::exists(p)) << p;
        std::string want = f.bytes;
        if (whole_blocks) want = fixture::padded(want);
        const std::string got = sim::read_file(p);
        EXPECT_EQ(got.size(), want.size()) << p;
        EXPECT_TRUE(got == want) << p << ": contents differ";
    }
}

// The exit status a peer's shell wrote to `dir`/rc once it ended; -1 if
// it has not within `timeout_s`.
inline int peer_status(const std::filesystem::path& dir, int timeout_s) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_s);
    while (std::chrono::steady_clock::now() < until) {
        const std::string rc = sim::read_file(dir / "rc");
        if (!rc.empty()) return std::stoi(rc);
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    return -1;
}

// No reception's temporary file is left in the program's directory.
inline bool no_temporary_files(const std::filesystem::path& dir) {
    for (const auto& e : std::filesystem::directory_iterator(dir)) {
        if (e.path().filename().string().starts_with("GANNET") && e.path().extension() == ".TMP") return false;
    }
    return true;
}

// Gives the files distinct times of last change, odd and even seconds;
// the i-th is stamped_time(i).
inline long stamped_time(size_t i) { return 1000000001L + long(i) * 7; }
inline void stamp_files(const std::filesystem::path& where, const std::vector<TestFile>& files) {
    for (size_t i = 0; i < files.size(); i++) {
        const timespec t[2] = {{stamped_time(i), 0}, {stamped_time(i), 0}};
        ASSERT_EQ(utimensat(AT_FDCWD, (where / files[i].name).c_str(), t, 0), 0);
    }
}

// The times came through a DOS drive, which keeps them in two-second steps.
inline void expect_stamped_times(const std::filesystem::path& where, const std::vector<TestFile>& files,
                                 bool upper_case) {
    for (size_t i = 0; i < files.size(); i++) {
        const std::filesystem::path p = where / (upper_case ? upper(files[i].name) : files[i].name);
        struct stat st {};
        ASSERT_EQ(stat(p.c_str(), &st), 0) << p;
        EXPECT_EQ(long(st.st_mtim.tv_sec), stamped_time(i) - stamped_time(i) % 2) << p;
    }
}

}  // namespace batch

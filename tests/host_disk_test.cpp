// The POSIX disk on its own, in a temporary directory: how DOS names find
// Linux files, and what it refuses to touch.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "host/disk_posix.h"

namespace fs = std::filesystem;

namespace {

class PosixDiskTest : public ::testing::Test {
protected:
    fs::path root;

    void SetUp() override {
        root = fs::temp_directory_path() /
               ("gannet-disk-" + std::to_string(::getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(root);
        fs::create_directories(root / "Sub");
        put("readme.txt", "lower");
        put("Sub/Inner.Dat", "inner");
    }
    void TearDown() override { fs::remove_all(root); }

    void put(const std::string& name, const std::string& bytes) {
        std::ofstream(root / name, std::ios::binary) << bytes;
    }
    std::string get(const std::string& name) {
        std::ifstream in(root / name, std::ios::binary);
        std::ostringstream s;
        s << in.rdbuf();
        return s.str();
    }
    std::vector<std::string> entries(const fs::path& dir) {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }
    // The root as a user would type it on DOS: upper case, backslashes.
    std::string dos_root() {
        std::string s = root.string();
        for (char& c : s) {
            if (c == '/') c = '\\';
            c = char(std::toupper(static_cast<unsigned char>(c)));
        }
        return s;
    }
};

}  // namespace

TEST_F(PosixDiskTest, NamesResolveCaseInsensitivelyWithEitherSeparator) {
    host::PosixDisk disk(root);
    struct Case {
        std::string name;
        fs::path expected;
    } cases[] = {
        {"README.TXT", root / "readme.txt"},
        {"readme.txt", root / "readme.txt"},
        {"SUB\\INNER.DAT", root / "Sub" / "Inner.Dat"},
        {"sub/inner.dat", root / "Sub" / "Inner.Dat"},
        {".\\SUB\\\\INNER.DAT", root / "Sub" / "Inner.Dat"},
        {"NEW.TXT", root / "NEW.TXT"},            // a new name as given
        {"SUB\\New.Txt", root / "Sub" / "New.Txt"},
        {dos_root() + "\\README.TXT", root / "readme.txt"},  // absolute, from "/"
        {"C:" + dos_root() + "\\SUB\\INNER.DAT", root / "Sub" / "Inner.Dat"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(disk.resolve(c.name.c_str()), c.expected);
    }
}

TEST_F(PosixDiskTest, OpenReadsTheFileWhateverItsCase) {
    host::PosixDisk disk(root);
    int h = -1;
    ASSERT_EQ(disk.open("SUB\\INNER.DAT", machine::dos_read_write, &h), machine::dos_ok);
    uint8_t buffer[16] = {};
    uint32_t done = 0;
    EXPECT_EQ(disk.read(h, buffer, sizeof buffer, &done), machine::dos_ok);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), done), "inner");
    EXPECT_EQ(disk.read(h, buffer, sizeof buffer, &done), machine::dos_ok);
    EXPECT_EQ(done, 0u);  // end of file
    EXPECT_EQ(disk.close(h), machine::dos_ok);
    EXPECT_EQ(disk.close(h), machine::dos_invalid_handle);
}

TEST_F(PosixDiskTest, CreateReplacesTheExistingFileInAnyCase) {
    host::PosixDisk disk(root);
    int h = -1;
    ASSERT_EQ(disk.create("README.TXT", &h), machine::dos_ok);
    uint32_t done = 0;
    EXPECT_EQ(disk.write(h, reinterpret_cast<const uint8_t*>("NEW"), 3, &done), machine::dos_ok);
    EXPECT_EQ(done, 3u);
    EXPECT_EQ(disk.commit(h), machine::dos_ok);
    EXPECT_EQ(disk.close(h), machine::dos_ok);
    EXPECT_EQ(entries(root), (std::vector<std::string>{"Sub", "readme.txt"}));
    EXPECT_EQ(get("readme.txt"), "NEW");

    ASSERT_EQ(disk.create("FRESH.BIN", &h), machine::dos_ok);
    disk.close(h);
    EXPECT_TRUE(fs::exists(root / "FRESH.BIN"));
}

TEST_F(PosixDiskTest, EraseAndRenameFindTheFileInAnyCase) {
    host::PosixDisk disk(root);
    put("target.txt", "old");
    put("TEMP.$$$", "new");
    EXPECT_EQ(disk.rename("temp.$$$", "TARGET.TXT"), machine::dos_ok);
    EXPECT_EQ(entries(root), (std::vector<std::string>{"Sub", "readme.txt", "target.txt"}));
    EXPECT_EQ(get("target.txt"), "new");

    EXPECT_EQ(disk.erase("README.TXT"), machine::dos_ok);
    EXPECT_EQ(entries(root), (std::vector<std::string>{"Sub", "target.txt"}));
    EXPECT_EQ(disk.erase("README.TXT"), machine::dos_file_not_found);
}

TEST_F(PosixDiskTest, ErrorsAreDosCodes) {
    host::PosixDisk disk(root);
    ASSERT_EQ(::mkfifo((root / "pipe").c_str(), 0600), 0);
    struct Case {
        const char* what;
        std::string name;
        uint16_t open, create, erase;
    } cases[] = {
        {"missing file (then created and erased)", "NONE.TXT", machine::dos_file_not_found,
         machine::dos_ok, machine::dos_ok},
        {"missing directory", "NODIR\\X.TXT", machine::dos_path_not_found,
         machine::dos_path_not_found, machine::dos_path_not_found},
        {"a directory", "SUB", machine::dos_access_denied, machine::dos_access_denied,
         machine::dos_access_denied},
        {"a FIFO", "PIPE", machine::dos_access_denied, machine::dos_access_denied,
         machine::dos_access_denied},
        {"a device", "/dev/null", machine::dos_access_denied, machine::dos_access_denied,
         machine::dos_access_denied},
        {"a file used as a directory", "README.TXT\\X", machine::dos_path_not_found,
         machine::dos_path_not_found, machine::dos_path_not_found},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        int h = -1;
        EXPECT_EQ(disk.open(c.name.c_str(), machine::dos_read_write, &h), c.open);
        if (c.open == machine::dos_ok) disk.close(h);
        h = -1;
        EXPECT_EQ(disk.create(c.name.c_str(), &h), c.create);
        if (c.create == machine::dos_ok) disk.close(h);
        EXPECT_EQ(disk.erase(c.name.c_str()), c.erase);
    }
    EXPECT_TRUE(fs::is_directory(root / "Sub"));
    EXPECT_TRUE(fs::exists(root / "pipe"));
}

// The owner's write bit is the read-only attribute, for every user: the
// suite may well run as root, whom the kernel would let write anyway.
TEST_F(PosixDiskTest, AFileWithoutItsOwnersWriteBitIsReadOnlyForEveryone) {
    host::PosixDisk disk(root);
    put("locked.txt", "keep");
    put("other.txt", "other");
    fs::permissions(root / "locked.txt", fs::perms::owner_read | fs::perms::group_read |
                                             fs::perms::others_read | fs::perms::group_write |
                                             fs::perms::others_write);
    int h = -1;
    ASSERT_EQ(disk.open("LOCKED.TXT", machine::dos_read_only, &h), machine::dos_ok) << "still readable";
    char buffer[8] = {};
    uint32_t done = 0;
    EXPECT_EQ(disk.read(h, reinterpret_cast<uint8_t*>(buffer), 8, &done), machine::dos_ok);
    EXPECT_EQ(std::string(buffer, done), "keep");
    disk.close(h);

    struct Case {
        const char* what;
        uint16_t result;
    };
    const Case cases[] = {
        {"open for reading and writing", disk.open("LOCKED.TXT", machine::dos_read_write, &h)},
        {"open for writing", disk.open("LOCKED.TXT", machine::dos_write_only, &h)},
        {"create over it", disk.create("LOCKED.TXT", &h)},
        {"erase", disk.erase("LOCKED.TXT")},
        {"rename it", disk.rename("LOCKED.TXT", "MOVED.TXT")},
        {"rename onto it", disk.rename("OTHER.TXT", "LOCKED.TXT")},
    };
    for (const Case& c : cases) EXPECT_EQ(c.result, machine::dos_access_denied) << c.what;
    EXPECT_EQ(get("locked.txt"), "keep");
    EXPECT_EQ(get("other.txt"), "other");
    EXPECT_EQ(entries(root), (std::vector<std::string>{"Sub", "locked.txt", "other.txt", "readme.txt"}));

    // The owner's bit alone decides: with it, the file is writable again.
    fs::permissions(root / "locked.txt", fs::perms::owner_write, fs::perm_options::add);
    EXPECT_EQ(disk.rename("OTHER.TXT", "LOCKED.TXT"), machine::dos_ok);
    EXPECT_EQ(get("locked.txt"), "other");
}

TEST_F(PosixDiskTest, HandleModesAndSeeks) {
    host::PosixDisk disk(root);
    int h = -1;
    ASSERT_EQ(disk.open("README.TXT", machine::dos_read_only, &h), machine::dos_ok);
    uint32_t done = 9;
    EXPECT_EQ(disk.write(h, reinterpret_cast<const uint8_t*>("x"), 1, &done), machine::dos_access_denied);
    EXPECT_EQ(done, 0u);
    int64_t at = -1;
    EXPECT_EQ(disk.seek(h, 0, machine::dos_seek_end, &at), machine::dos_ok);
    EXPECT_EQ(at, 5);
    EXPECT_EQ(disk.seek(h, -10, machine::dos_seek_current, &at), machine::dos_invalid_function);
    EXPECT_EQ(disk.seek(h, 2, machine::dos_seek_start, &at), machine::dos_ok);
    uint8_t buffer[8];
    EXPECT_EQ(disk.read(h, buffer, sizeof buffer, &done), machine::dos_ok);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), done), "wer");
    disk.close(h);
    EXPECT_EQ(disk.read(h, buffer, 1, &done), machine::dos_invalid_handle);
}

TEST_F(PosixDiskTest, TwentyHandlesAtMost) {
    host::PosixDisk disk(root);
    int h = -1;
    for (int i = 0; i < 20; ++i) ASSERT_EQ(disk.open("README.TXT", machine::dos_read_only, &h), machine::dos_ok);
    EXPECT_EQ(disk.open("README.TXT", machine::dos_read_only, &h), machine::dos_too_many_open_files);
    EXPECT_EQ(disk.close(7), machine::dos_ok);
    EXPECT_EQ(disk.open("README.TXT", machine::dos_read_only, &h), machine::dos_ok);
    EXPECT_EQ(h, 7);
}

namespace {

// What an abrupt end erases: the files this disk created that are still
// open (a reception's temporary file), nothing it found there or closed.
TEST_F(PosixDiskTest, AnAbruptEndErasesOnlyNewFilesStillOpen) {
    host::PosixDisk disk(root);
    int fresh, closed, existing;
    ASSERT_EQ(disk.create("GANNET00.TMP", &fresh), 0);
    ASSERT_EQ(disk.create("DONE.BIN", &closed), 0);
    ASSERT_EQ(disk.close(closed), 0);
    ASSERT_EQ(disk.create("README.TXT", &existing), 0);
    host::erase_unfinished_files();
    EXPECT_EQ(entries(root), (std::vector<std::string>{"DONE.BIN", "Sub", "readme.txt"}));
}

}  // namespace

namespace {

// Find first/next: the regular files of a directory that a DOS pattern
// matches, in any case, in name order; directories are not files.
TEST_F(PosixDiskTest, FindListsTheFilesAPatternMatches) {
    host::PosixDisk disk(root);
    put("b.bin", "b");
    put("A.BIN", "a");
    put("a.binx", "x");
    fs::create_directories(root / "dir.bin");
    put("Sub/z1.bin", "z");
    auto all = [&](const char* pattern) {
        std::string out;
        char name[81];
        for (int i = 0; disk.find(pattern, i, name, sizeof name) == machine::dos_ok; i++) out += std::string(name) + " ";
        return out;
    };
    EXPECT_EQ(all("*.BIN"), "A.BIN b.bin ");
    EXPECT_EQ(all("?.bin"), "A.BIN b.bin ");
    EXPECT_EQ(all("*.bin*"), "A.BIN a.binx b.bin ");
    EXPECT_EQ(all("SUB\\*.BIN"), "z1.bin ");
    EXPECT_EQ(all("*.none"), "");
    char name[81];
    EXPECT_EQ(disk.find("*.BIN", 2, name, sizeof name), machine::dos_file_not_found);
    EXPECT_EQ(disk.find("NOWHERE\\*.BIN", 0, name, sizeof name), machine::dos_path_not_found);
}

}  // namespace

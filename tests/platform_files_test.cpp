// Record files as the disk and the user see them: bytes in files, the
// pending error and its clearing, and the I/O check's stop.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "machine/machine.h"
#include "platform/console.h"
#include "platform/files.h"
#include "program_fixture.h"
#include "sim/sim.h"

namespace {

using fixture::pattern;

void run(sim::Sim& s, std::function<void()> body) {
    s.start([body] {
        console_setup();
        files_power_on();
        body();
    });
    ASSERT_TRUE(s.run_until_exit());
}

}  // namespace

TEST(Files, CreateWriteAndReadBack) {
    sim::Sim s;
    std::string data = pattern(3 * 128);
    std::string back(3 * 128, '\0');
    int errors = -1, size = -1;
    run(s, [&] {
        FileHandle f;
        file_assign(f, "DATA.BIN");
        file_create(f, 128);
        file_write_records(f, data.data(), 3);
        file_close(f);
        file_open_existing(f, 128);
        size = int(file_size(f));
        file_read_records(f, back.data(), 3);
        file_close(f);
        errors = last_io_error();
    });
    EXPECT_EQ(errors, 0);
    EXPECT_EQ(size, 3);
    EXPECT_EQ(s.file("DATA.BIN"), data);
    EXPECT_EQ(back, data);
}

TEST(Files, CreateEmptiesAnExistingFile) {
    sim::Sim s;
    s.put_file("OLD.TXT", "a long old content");
    run(s, [] {
        FileHandle f;
        file_assign(f, "OLD.TXT");
        file_create(f, 1);
        file_write_records(f, "new", 3);
        file_close(f);
    });
    EXPECT_EQ(s.file("OLD.TXT"), "new");
}

TEST(Files, SizeIsInWholeRecordsAndSeekCountsFromZero) {
    sim::Sim s;
    std::string data = pattern(300);
    s.put_file("F.BIN", data);
    long bytes = 0, records = 0;
    std::string second(128, '\0');
    int errors = -1;
    run(s, [&] {
        FileHandle f;
        file_assign(f, "F.BIN");
        file_open_existing(f, 1);
        bytes = file_size(f);
        file_close(f);
        file_open_existing(f, 128);
        records = file_size(f);
        file_seek(f, 1);
        file_read_records(f, second.data(), 1);
        file_close(f);
        errors = last_io_error();
    });
    EXPECT_EQ(bytes, 300);
    EXPECT_EQ(records, 2);
    EXPECT_EQ(second, data.substr(128, 128));
    EXPECT_EQ(errors, 0);
}

TEST(Files, FileSizeKeepsThePosition) {
    sim::Sim s;
    s.put_file("F.BIN", "abcdef");
    char c = 0;
    run(s, [&] {
        FileHandle f;
        file_assign(f, "F.BIN");
        file_open_existing(f, 1);
        file_seek(f, 2);
        file_size(f);
        file_read_records(f, &c, 1);
    });
    EXPECT_EQ(c, 'c');
}

TEST(Files, ShortReads) {
    struct Case {
        const char* name;
        long seek_to;
        bool with_actual;
        int actual, error;
        size_t stored;  // bytes of the file that reached the buffer
    } cases[] = {
        {"partial last record, with actual", 2, true, 0, 0, 44},
        {"partial last record, without actual", 2, false, -1, 100, 44},
        {"two whole and a part, with actual", 0, true, 2, 0, 300},
        {"past the end, with actual", 10, true, 0, 0, 0},
        {"past the end, without actual", 10, false, -1, 100, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sim::Sim s;
        std::string data = pattern(300);
        s.put_file("F.BIN", data);
        std::string buffer(5 * 128, '\xAA');
        int actual = -1, error = -1, after = -1;
        run(s, [&] {
            FileHandle f;
            file_assign(f, "F.BIN");
            file_open_existing(f, 128);
            file_seek(f, c.seek_to);
            file_read_records(f, buffer.data(), 5, c.with_actual ? &actual : nullptr);
            error = last_io_error();
            after = last_io_error();
        });
        EXPECT_EQ(actual, c.actual);
        EXPECT_EQ(error, c.error);
        EXPECT_EQ(after, 0);  // reading the error cleared it
        size_t from = c.seek_to * 128 < 300 ? c.seek_to * 128 : 300;
        EXPECT_EQ(buffer.substr(0, c.stored), data.substr(from, c.stored));
        EXPECT_EQ(buffer[c.stored], '\xAA');
    }
}

TEST(Files, ShortWriteOnAFullDisk) {
    for (bool with_actual : {true, false}) {
        SCOPED_TRACE(with_actual ? "with actual" : "without actual");
        sim::Sim s;
        s.disk_faults().bytes_until_full = 200;
        std::string data = pattern(2 * 128);
        int actual = -1, error = -1;
        run(s, [&] {
            FileHandle f;
            file_assign(f, "OUT.BIN");
            file_create(f, 128);
            file_write_records(f, data.data(), 2, with_actual ? &actual : nullptr);
            error = last_io_error();
            file_close(f);
        });
        EXPECT_EQ(actual, with_actual ? 1 : -1);
        EXPECT_EQ(error, with_actual ? 0 : 101);
        EXPECT_EQ(s.file("OUT.BIN"), data.substr(0, 200));
    }
}

TEST(Files, FailuresAreKeptUntilRead) {
    struct Case {
        const char* name;
        std::function<void(sim::Sim&)> arrange;
        std::function<void()> act;
        int error;
    } cases[] = {
        {"open of a missing file", [](sim::Sim&) {},
         [] {
             FileHandle f;
             file_assign(f, "NONE.TXT");
             file_open_existing(f, 128);
         },
         2},
        {"open in a missing directory", [](sim::Sim&) {},
         [] {
             FileHandle f;
             file_assign(f, "NODIR\\NONE.TXT");
             file_open_existing(f, 128);
         },
         3},
        {"open of a read-only file", [](sim::Sim& s) {
             s.put_file("RO.TXT", "x");
             s.disk_faults().read_only.push_back("RO.TXT");
         },
         [] {
             FileHandle f;
             file_assign(f, "RO.TXT");
             file_open_existing(f, 128);
         },
         5},
        {"create on a read-only medium", [](sim::Sim& s) { s.disk_faults().fail_creates = 1; },
         [] {
             FileHandle f;
             file_assign(f, "NEW.TXT");
             file_create(f, 128);
         },
         5},
        {"a read fault", [](sim::Sim& s) {
             s.put_file("F.BIN", "abc");
             s.disk_faults().fail_reads = 1;
         },
         [] {
             FileHandle f;
             char buffer[3];
             file_assign(f, "F.BIN");
             file_open_existing(f, 1);
             int actual = 0;
             file_read_records(f, buffer, 3, &actual);
         },
         30},
        {"erase of a missing file", [](sim::Sim&) {},
         [] {
             FileHandle f;
             file_assign(f, "NONE.TXT");
             file_erase(f);
         },
         2},
        {"read of a handle never opened", [](sim::Sim&) {},
         [] {
             FileHandle f;
             char buffer[128];
             int actual = 0;
             file_assign(f, "X");
             file_read_records(f, buffer, 1, &actual);
         },
         103},
        {"close twice", [](sim::Sim& s) { s.put_file("F.BIN", "abc"); },
         [] {
             FileHandle f;
             file_assign(f, "F.BIN");
             file_open_existing(f, 1);
             file_close(f);
             file_close(f);
         },
         103},
        {"a name over 79 characters", [](sim::Sim&) {},
         [] {
             FileHandle f;
             file_assign(f, std::string(80, 'A'));
             file_create(f, 128);
         },
         3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sim::Sim s;
        c.arrange(s);
        int first = -1, second = -1;
        run(s, [&] {
            c.act();
            first = last_io_error();
            second = last_io_error();
        });
        EXPECT_EQ(first, c.error);
        EXPECT_EQ(second, 0);
    }
}

TEST(Files, OperationsOnAClosedHandleFailAsNotOpen) {
    sim::Sim s;
    std::vector<int> codes;
    run(s, [&] {
        FileHandle f;
        char buffer[128] = {};
        file_assign(f, "F.BIN");
        file_write_records(f, buffer, 1);
        codes.push_back(last_io_error());
        file_seek(f, 0);
        codes.push_back(last_io_error());
        file_size(f);
        codes.push_back(last_io_error());
        file_commit(f);
        codes.push_back(last_io_error());
    });
    EXPECT_EQ(codes, (std::vector<int>{103, 103, 103, 103}));
    EXPECT_FALSE(s.file_present("F.BIN"));
}

TEST(Files, EraseRemovesTheClosedFile) {
    sim::Sim s;
    s.put_file("GONE.TXT", "bye");
    int error = -1;
    run(s, [&] {
        FileHandle f;
        file_assign(f, "GONE.TXT");
        file_erase(f);
        error = last_io_error();
    });
    EXPECT_EQ(error, 0);
    EXPECT_FALSE(s.file_present("GONE.TXT"));
}

TEST(Files, ATemporaryFileIsCommittedAndMovedOverTheTarget) {
    sim::Sim s;
    s.put_file("TARGET.TXT", "old contents");
    int error = -1;
    run(s, [&] {
        FileHandle f;
        file_assign(f, "TARGET.$$$");
        file_create(f, 1);
        file_write_records(f, "fresh", 5);
        file_commit(f);
        file_close(f);
        file_rename(f, "TARGET.TXT");
        // the handle now names the target
        file_open_existing(f, 1);
        file_close(f);
        error = last_io_error();
    });
    EXPECT_EQ(error, 0);
    EXPECT_EQ(s.file("TARGET.TXT"), "fresh");
    EXPECT_FALSE(s.file_present("TARGET.$$$"));
}

TEST(Files, IoCheckWithNothingPendingCarriesOn) {
    sim::Sim s;
    run(s, [] {
        io_check();
        write_text("still here");
    });
    EXPECT_EQ(s.exit_code(), 0);
    EXPECT_EQ(s.text_at(1, 1, 10), "still here");
    EXPECT_EQ(s.stdout_text(), "");
}

TEST(Files, IoCheckStopsWithTheReportOnScreenAndStdout) {
    sim::Sim s;
    s.disk_faults().bytes_until_full = 0;
    bool went_on = false;
    run(s, [&] {
        set_text_window(1, 25, 80, 25);
        write_text(fixture::title);
        set_text_window(20, 5, 60, 9);  // a panel is current
        FileHandle f;
        char record[128] = {};
        file_assign(f, "FULL.BIN");
        file_create(f, 128);
        file_write_records(f, record, 1);
        io_check();
        went_on = true;
    });
    EXPECT_FALSE(went_on);
    EXPECT_EQ(s.exit_code(), 101);
    const std::string report = "Runtime error 101: Disk write error.";
    EXPECT_EQ(s.stdout_text(), report + "\r\n");
    EXPECT_EQ(s.text_at(1, 23, int(report.size()) + 1), report + " ");
    EXPECT_EQ(s.text_at(1, 25, int(fixture::title.size())), fixture::title);
}

TEST(Files, IoCheckReportsTheDiskError) {
    sim::Sim s;
    run(s, [] {
        FileHandle f;
        file_assign(f, "MISSING.MST");
        file_open_existing(f, 67);
        io_check();
    });
    EXPECT_EQ(s.exit_code(), 2);
    EXPECT_EQ(s.stdout_text(), "Runtime error 2: File not found.\r\n");
}

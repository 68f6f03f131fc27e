// --log: the lines of the log as a loopback plug's bytes go by, its bound,
// and a write that fails.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "host/host_notice.h"
#include "host/line/line_common.h"
#include "host/line/session_log.h"
#include "host_line_helpers.h"
#include "program_fixture.h"

namespace {

constexpr int64_t ms = 1'000'000;

std::string file_text(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

struct TempDir {
    std::filesystem::path path;
    TempDir() {
        char tmpl[] = "/tmp/gannet-log-XXXXXX";
        EXPECT_NE(mkdtemp(tmpl), nullptr);
        path = tmpl;
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
    }
};

std::unique_ptr<host::HostLine> logged_loopback(int com) {
    std::string error;
    auto line = host::logged_line(host::make_line("loopback", &error), com);
    EXPECT_TRUE(line) << error;
    host_test::open_port(*line);
    return line;
}

// A chunk ends at a change of direction, after 16 bytes and after 50 ms
// without a byte; its time is its first byte's.
TEST(SessionLog, ChunksOfALoopbackPlug) {
    TempDir dir;
    const std::string path = (dir.path / "session.log").string();
    std::string error;
    ASSERT_TRUE(host::session_log_open(path, &error)) << error;
    auto line = logged_loopback(2);
    line->service(900 * ms);
    for (char c : std::string("ATZ\r")) line->tx(uint8_t(c));
    line->service(920 * ms);
    std::string back = host_test::take_all(*line);
    EXPECT_EQ(back, "ATZ\r");
    line->service(1500 * ms);
    for (int i = 0; i < 20; i++) line->tx(uint8_t(i));
    line->service(1510 * ms);
    line->tx('x');  // within 50 ms of the last: the same chunk
    line->service(1600 * ms);
    line->tx('y');  // after a pause: a chunk of its own
    host::session_log_close();

    const std::string text = file_text(path);
    const std::string body = text.substr(text.find('\n') + 1);
    EXPECT_TRUE(text.starts_with("# Gannet session log of ")) << text;
    EXPECT_EQ(body,
              "       0.900 COM2 tx 41 54 5A 0D                                      |ATZ.|\n"
              "       0.920 COM2 rx 41 54 5A 0D                                      |ATZ.|\n"
              "       1.500 COM2 tx 00 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F  |................|\n"
              "       1.500 COM2 tx 10 11 12 13 78                                   |....x|\n"
              "       1.600 COM2 tx 79                                               |y|\n");
    EXPECT_EQ(fixture::session_script(text, 2),
              (std::vector<std::string>{"tx 41 54 5A 0D", "rx 41 54 5A 0D",
                                        "tx 00 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F", "tx 10 11 12 13 78",
                                        "tx 79"}));
    EXPECT_TRUE(fixture::session_script(text, 3).empty());
}

// Past 256 KiB the log moves to FILE.1 and a new one starts with its header.
TEST(SessionLog, BoundedAsTheExecLog) {
    TempDir dir;
    const std::string path = (dir.path / "session.log").string();
    std::string error;
    ASSERT_TRUE(host::session_log_open(path, &error)) << error;
    auto line = logged_loopback(3);
    int64_t t = 0;
    for (int chunk = 0; chunk < 4000; chunk++) {  // 4000 lines of about 90 bytes
        for (int i = 0; i < 16; i++) line->tx('a');
        line->service(t += 100 * ms);
        host_test::take_all(*line);
    }
    host::session_log_close();
    const std::string older = file_text(path + ".1"), newer = file_text(path);
    EXPECT_LE(older.size(), host::session_log_limit);
    EXPECT_GT(older.size(), host::session_log_limit - 200);
    EXPECT_TRUE(newer.starts_with("# Gannet session log")) << newer.substr(0, 80);
    EXPECT_LE(newer.size(), host::session_log_limit);
}

// A log that cannot be written is a notice; the line goes on working.
TEST(SessionLog, AFailedWriteIsANotice) {
    std::string error;
    ASSERT_TRUE(host::session_log_open("/dev/full", &error)) << error;
    auto line = logged_loopback(3);
    line->tx('a');
    line->service(100 * ms);
    line->service(200 * ms);
    std::string notice;
    ASSERT_TRUE(host::host_notice_now(host::monotonic_ns(), &notice));
    EXPECT_EQ(notice, "Log: /dev/full: No space left on device - lines lost, the session goes on");
    EXPECT_EQ(host_test::take_all(*line), "a");
    host::session_log_close();
}

TEST(SessionLog, AFileThatCannotBeOpenedIsOneLine) {
    std::string error;
    EXPECT_FALSE(host::session_log_open("/nonexistent-dir/session.log", &error));
    EXPECT_EQ(error, "--log /nonexistent-dir/session.log: No such file or directory");
    std::unique_ptr<host::HostLine> plain = host::make_line("none", &error);
    host::HostLine* before = plain.get();
    EXPECT_EQ(host::logged_line(std::move(plain), 1).get(), before) << "without a log, the line itself";
}

}  // namespace

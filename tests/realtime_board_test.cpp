// The machine over real time: how long its waits last, and how quietly it
// sleeps when nothing happens. These run in real time (label slow).
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "host/realtime_board.h"
#include "machine/machine.h"

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// Times this thread gave up the processor of its own accord (went to sleep).
long sleeps_so_far() {
    std::ifstream status("/proc/thread-self/status");
    std::string key;
    long value = -1;
    while (status >> key) {
        if (key == "voluntary_ctxt_switches:") {
            status >> value;
            break;
        }
    }
    return value;
}

TEST(RealtimeBoard, SlowThousandOneMillisecondWaitsLastOneSecond) {
    host::HostLine* none[4] = {};
    host::RealtimeBoard board(none, -1);
    machine::power_on(&board);
    auto began = Clock::now();
    for (int i = 0; i < 1000; i++) machine::wait_ns(1'000'000);
    double took = seconds_since(began);
    // A late wake-up is made up in the next wait instead of adding up; the
    // margin is for a loaded machine.
    EXPECT_GE(took, 0.995);
    EXPECT_LT(took, 1.03);
}

TEST(RealtimeBoard, SlowAnIdleMachineSleepsUntilAKeyComes) {
    int keys[2];
    ASSERT_EQ(pipe(keys), 0);
    host::HostLine* none[4] = {};
    host::RealtimeBoard board(none, keys[0]);
    machine::power_on(&board);
    Clock::time_point pressed;
    std::thread typist([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(600));
        pressed = Clock::now();
        ASSERT_EQ(write(keys[1], "a", 1), 1);
        std::this_thread::sleep_for(std::chrono::milliseconds(1000));
        ASSERT_EQ(write(keys[1], "b", 1), 1);  // wakes a board that missed the first
    });
    // The main loop's way of waiting: a modem status read and a keyboard
    // poll, again and again, no clock reading.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    long before = sleeps_so_far();
    auto began = Clock::now();
    for (;;) {
        (void)machine::in_port(0x3FE);
        if (machine::bios_key_available()) break;
    }
    long slept = sleeps_so_far() - before;
    double idle = seconds_since(began);
    double late = std::chrono::duration<double>(Clock::now() - pressed).count();
    EXPECT_EQ(machine::bios_read_key() & 0xFF, 'a');
    EXPECT_GT(idle, 0.4);
    EXPECT_LE(slept, 5) << "one sleep, and a screen update, over " << idle << " s";
    EXPECT_LT(late, 0.05) << "the key is seen as it comes, whatever the program polls when it comes";
    typist.join();
    close(keys[0]);
    close(keys[1]);
}

// A key that comes just after the board fell asleep, while the machine's
// clock is still ahead of real time, is seen at once, also by a program
// that polls a port before the keyboard.
TEST(RealtimeBoard, SlowAKeyJustAfterTheBoardFellAsleepIsSeen) {
    int keys[2];
    ASSERT_EQ(pipe(keys), 0);
    host::HostLine* none[4] = {};
    host::RealtimeBoard board(none, keys[0]);
    machine::power_on(&board);
    for (int gap_ms : {12, 14, 16, 18, 20}) {
        std::atomic<int64_t> pressed{0};
        std::thread typist([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            ASSERT_EQ(write(keys[1], "x", 1), 1);
            std::this_thread::sleep_for(std::chrono::milliseconds(gap_ms));
            pressed = Clock::now().time_since_epoch().count();
            ASSERT_EQ(write(keys[1], "a", 1), 1);
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            ASSERT_EQ(write(keys[1], "b", 1), 1);  // wakes a board that missed it
        });
        std::vector<uint8_t> got;
        while (got.size() < 2) {
            (void)machine::in_port(0x3FE);
            if (machine::bios_key_available()) got.push_back(uint8_t(machine::bios_read_key()));
        }
        double late = double(Clock::now().time_since_epoch().count() - pressed.load()) / 1e9;
        typist.join();
        // The "b" is in the pipe but maybe not yet looked at: take it, or it
        // would be the next round's first key.
        bool b_taken = false;
        for (auto until = Clock::now() + std::chrono::seconds(10); !b_taken && Clock::now() < until;) {
            (void)machine::in_port(0x3FE);
            if (machine::bios_key_available()) b_taken = uint8_t(machine::bios_read_key()) == 'b';
        }
        ASSERT_TRUE(b_taken) << gap_ms << " ms: the last key never came";
        EXPECT_EQ(got[1], 'a');
        EXPECT_LT(late, 0.05) << gap_ms << " ms after the first key";
    }
    close(keys[0]);
    close(keys[1]);
}

// Work that runs ahead of real time sleeps only until real time catches
// up, though nothing outside happens.
TEST(RealtimeBoard, SlowWorkGoesOnWhileNothingHappens) {
    host::HostLine* none[4] = {};
    host::RealtimeBoard board(none, -1);
    machine::power_on(&board);
    auto began = Clock::now();
    for (int i = 0; i < 50'000; i++) machine::out_port(0x80, uint8_t(i));  // 50 ms of port writes
    double took = seconds_since(began);
    EXPECT_GE(took, 0.035);  // it may end up to 10 ms ahead of real time
    EXPECT_LT(took, 1.0);
}

}  // namespace

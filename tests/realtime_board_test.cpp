// The machine over real time: how long its waits last, and how quietly it
// sleeps when nothing happens. These run in real time (label slow).
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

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
    });
    // The main loop's way of waiting: keyboard polls, no clock reading.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    long before = sleeps_so_far();
    auto began = Clock::now();
    while (!machine::bios_key_available()) {
    }
    long slept = sleeps_so_far() - before;
    double idle = seconds_since(began);
    double late = std::chrono::duration<double>(Clock::now() - pressed).count();
    typist.join();
    EXPECT_EQ(machine::bios_read_key() & 0xFF, 'a');
    EXPECT_GT(idle, 0.4);
    EXPECT_LE(slept, 4) << "one sleep, and a screen update, over " << idle << " s";
    EXPECT_LT(late, 0.05) << "the key is seen as it comes";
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

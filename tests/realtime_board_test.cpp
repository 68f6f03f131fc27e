// The machine over real time: how long its waits last, and how quietly it
// sleeps when nothing happens. These run in real time (label slow).
#include <gtest/gtest.h>
#include <unistd.h>

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "host/line/host_line.h"
#include "host/realtime_board.h"
#include "host/signals.h"
#include "loopback_sockets.h"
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

// The board sleeps with no deadline while the program only looks; a
// termination signal handled on another thread (which only the signals'
// wake-up descriptor tells the board of) still wakes it, and the program
// ends with its code.
TEST(RealtimeBoard, SlowATerminationSignalWakesAnIdleBoard) {
    auto began = Clock::now();
    EXPECT_EXIT(
        {
            host::install_signal_handlers();
            int keys[2];
            if (pipe(keys) != 0) _exit(2);
            host::HostLine* none[4] = {};
            host::RealtimeBoard board(none, keys[0]);
            machine::power_on(&board);
            std::thread([&keys] {
                std::this_thread::sleep_for(std::chrono::milliseconds(300));
                raise(SIGTERM);  // this thread's
                std::this_thread::sleep_for(std::chrono::seconds(3));
                (void)!write(keys[1], "k", 1);  // only a board that slept through the signal gets here
            }).detach();
            for (;;) {
                (void)machine::in_port(0x3FE);
                if (machine::bios_key_available()) break;
            }
            _exit(1);
        },
        ::testing::ExitedWithCode(128 + SIGTERM), "");
    EXPECT_LT(seconds_since(began), 2.0) << "the board slept on until the key";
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

// Keys that come after `delay` ms, one every 100 ms until press() or the
// end, written from another thread: they wake a board that fell asleep for
// good, so a test that would hang fails instead. press() sends one at once.
struct LateKey {
    int fds[2] = {-1, -1};
    std::mutex mutex;
    std::condition_variable wake;
    bool pressed = false;
    std::thread typist;
    explicit LateKey(int delay_ms) {
        if (pipe(fds) != 0) return;
        typist = std::thread([this, delay_ms] {
            std::unique_lock<std::mutex> lock(mutex);
            auto next = std::chrono::milliseconds(delay_ms);
            while (!wake.wait_for(lock, next, [this] { return pressed; })) {
                (void)!write(fds[1], "k", 1);
                next = std::chrono::milliseconds(100);
            }
            (void)!write(fds[1], "k", 1);
        });
    }
    void press() {
        std::lock_guard<std::mutex> lock(mutex);
        pressed = true;
        wake.notify_all();
    }
    ~LateKey() {
        press();
        typist.join();
        close(fds[0]);
        close(fds[1]);
    }
};

double machine_seconds(int64_t since_ns) { return double(machine::now_ns() - since_ns) / 1e9; }

// A receiver that drains the rest of a rejected block from its ring,
// looking at the keyboard after every byte (and so, to the machine, only
// looking: the ring is program memory), then waits for the next block
// with a timed read. It must never be put to sleep while its ring holds
// bytes, and its clock must keep real time through all of it.
TEST(RealtimeBoard, SlowAProgramDrainingItsRingIsNeverPutToSleep) {
    LateKey watchdog(4000);
    host::HostLine* none[4] = {};
    host::RealtimeBoard board(none, watchdog.fds[0]);
    machine::power_on(&board);
    std::deque<uint8_t> ring(3000, 0x55);
    const int64_t began_ns = machine::now_ns();
    auto began = Clock::now();
    bool key_seen = false;
    while (!ring.empty() && !key_seen) {
        machine::disable_interrupts();  // as the driver takes a byte
        ring.pop_front();
        machine::enable_interrupts();
        key_seen = machine::bios_key_available();
    }
    for (int ms = 0; ms < 200 && !key_seen; ms++) machine::wait_ns(1'000'000);  // the time-out
    const double took = seconds_since(began);
    EXPECT_FALSE(key_seen) << "asleep until the watchdog's key, " << ring.size() << " bytes still in the ring";
    EXPECT_TRUE(ring.empty());
    // 3000 keyboard looks cost 0.3 s of machine time, the time-out 0.2 s.
    EXPECT_LT(took, 1.5);
    EXPECT_NEAR(machine_seconds(began_ns), took, 0.05) << "the machine's clock keeps real time";
}

// A timed read on a silent line, built as the program builds them (1 ms
// waits, the ring looked at before each, the keyboard between seconds),
// ends at its deadline: on the machine's clock and by real time alike.
TEST(RealtimeBoard, SlowATimedReadOnASilentLineWakesAtItsDeadline) {
    LateKey watchdog(6000);
    host::HostLine* none[4] = {};
    host::RealtimeBoard board(none, watchdog.fds[0]);
    machine::power_on(&board);
    const int rx_count = 0;  // the ring stays empty
    std::vector<double> late;
    for (int round = 0; round < 20; round++) {
        // Some looking after a wait, as the program's loop does before it
        // reads again: not yet a program that only looks.
        const int64_t round_began = machine::now_ns();
        machine::wait_ns(1'000'000);  // a timed wait ended: the program counts time
        for (int i = 0; i < 150; i++) (void)machine::bios_key_available();
        for (int ms = 0; ms < 50 && rx_count == 0; ms++) {
            machine::wait_ns(1'000'000);
            if (ms % 10 == 9) (void)machine::bios_key_available();
        }
        const int64_t woke = machine::now_ns();
        // The waits (51 ms) and 155 looks (15.5 ms): no sleep for good between.
        EXPECT_GE(woke - round_began, 66'000'000) << "round " << round;
        EXPECT_LT(woke - round_began, 80'000'000) << "round " << round;
        // How far real time is past the machine's clock when the read ends.
        int64_t real_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
        late.push_back(double(real_ns) / 1e6);
        late.back() -= double(woke) / 1e6;
    }
    // The offset between the two clocks stays put: each read woke on time.
    std::vector<double> drift;
    for (size_t i = 1; i < late.size(); i++) drift.push_back(late[i] - late[0]);
    std::sort(drift.begin(), drift.end());
    EXPECT_LT(drift[drift.size() / 2], 1.0) << "median lateness in ms";
    EXPECT_LT(drift.back(), 20.0) << "worst lateness in ms (a loaded machine)";
}

// Bytes the program has written reach the host line before the board goes
// to sleep with a program that then only waits for a key.
TEST(RealtimeBoard, SlowOutputReachesTheLineBeforeTheBoardSleeps) {
    int port = 0;
    int server = loopback::listen_on(&port);
    ASSERT_GE(server, 0);
    std::string error;
    auto line = host::make_line("tcp:127.0.0.1:" + std::to_string(port), &error);
    ASSERT_TRUE(line) << error;
    LateKey release(3000);
    host::HostLine* lines[4] = {line.get(), nullptr, nullptr, nullptr};
    machine::attach_line(1, line.get());
    host::RealtimeBoard board(lines, release.fds[0]);
    machine::power_on(&board);

    std::string got;
    std::atomic<int64_t> last_arrival{0};
    std::thread far_end([&] {
        int fd = accept(server, nullptr, nullptr);
        if (fd < 0) return;
        char buffer[64];
        for (auto until = Clock::now() + std::chrono::seconds(5); got.size() < 16 && Clock::now() < until;) {
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, 50) != 1) continue;
            ssize_t n = recv(fd, buffer, sizeof buffer, 0);
            if (n <= 0) break;
            got.append(buffer, size_t(n));
            last_arrival = Clock::now().time_since_epoch().count();
        }
        close(fd);
        release.press();
    });
    constexpr uint16_t com1 = 0x3F8;
    machine::out_port(com1 + 3, 0x83);  // divisor latch: 9600 bit/s
    machine::out_port(com1 + 0, 12);
    machine::out_port(com1 + 1, 0);
    machine::out_port(com1 + 3, 0x03);  // 8N1
    machine::out_port(com1 + 4, 0x03);  // DTR and RTS: the line calls out
    while (!(machine::in_port(com1 + 6) & 0x80) && !machine::bios_key_available()) {
    }
    for (int i = 0; i < 16; i++) {
        while (!(machine::in_port(com1 + 5) & 0x20)) {
        }
        machine::out_port(com1 + 0, uint8_t('A' + i));
    }
    const int64_t written = Clock::now().time_since_epoch().count();
    // Now only waiting for a key: the board may sleep, but only after the
    // bytes have left.
    while (!machine::bios_key_available()) (void)machine::in_port(com1 + 6);
    far_end.join();
    close(server);
    line->shutdown();
    machine::attach_line(1, nullptr);
    EXPECT_EQ(got, "ABCDEFGHIJKLMNOP");
    // 16 characters at 9600 bit/s take 17 ms; the key comes after 3 s.
    EXPECT_LT(double(last_arrival.load() - written) / 1e9, 0.2);
}

}  // namespace

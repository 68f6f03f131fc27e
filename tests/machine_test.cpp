// The PC model at port level: write a register, let time pass, read a
// register; and what the peer on the line sees.
#include <gtest/gtest.h>

#include <chrono>

#include "machine/machine.h"
#include "sim/sim.h"

using machine::in_port;
using machine::out_port;

namespace {

constexpr uint16_t com1 = 0x3F8;
constexpr uint16_t com3 = 0x3E8;

// A test's own receive handler, as small as the program's.
int handled = 0;
uint8_t last_byte = 0;
int64_t last_at = 0;
uint16_t handler_base = com3;

void test_handler() {
    machine::enable_interrupts();
    last_byte = in_port(handler_base);
    last_at = machine::now_ns();
    handled++;
    out_port(0x20, 0x20);
}

void program_rate(uint16_t base, uint16_t divisor) {
    out_port(base + 3, 0x83);
    out_port(base + 0, uint8_t(divisor & 0xFF));
    out_port(base + 1, uint8_t(divisor >> 8));
    out_port(base + 3, 0x03);
}

// Vector 0Ch, IRQ 4 unmasked, received-data interrupt, OUT2 as asked.
void take_over_com3(bool out2) {
    handled = 0;
    handler_base = com3;
    machine::dos_set_vector(0x0C, test_handler);
    out_port(0x21, in_port(0x21) & ~0x10);
    out_port(com3 + 1, 0x01);
    out_port(com3 + 4, out2 ? 0x0B : 0x03);
}

}  // namespace

TEST(Machine, DivisorLatchProgramsTheLineRateAndReadsBack) {
    sim::Sim s;
    uint8_t low = 0, high = 0, lcr = 0;
    s.start([&] {
        program_rate(com3, 48);
        out_port(com3 + 3, 0x83);
        low = in_port(com3);
        high = in_port(com3 + 1);
        out_port(com3 + 3, 0x03);
        lcr = in_port(com3 + 3);
    });
    ASSERT_TRUE(s.run_until_exit());
    EXPECT_EQ(low, 0x30);
    EXPECT_EQ(high, 0x00);
    EXPECT_EQ(lcr, 0x03);
    EXPECT_EQ(s.peer(3).format.rate, 2400);
    EXPECT_EQ(s.peer(3).format.data_bits, 8);
    EXPECT_EQ(s.peer(3).format.stop_bits, 1);
    EXPECT_EQ(s.peer(3).format.parity, 0);
}

TEST(Machine, CharacterTimeFollowsTheRateUnlessPacingIsOff) {
    struct Case {
        uint16_t divisor;
        bool pace;
        int64_t expected_ns;  // 10 bit times
    } cases[] = {
        {12, true, 10 * 12 * 1'000'000'000LL / 115200},   // 9600: 1.0417 ms
        {384, true, 10 * 384 * 1'000'000'000LL / 115200},  // 300: 33.3 ms
        {12, false, 0},
    };
    for (const auto& c : cases) {
        sim::Sim s;
        s.peer(3).pace = c.pace;
        int64_t written = 0;
        s.start([&] {
            program_rate(com3, c.divisor);
            written = machine::now_ns();
            out_port(com3, 'A');
            while (!(in_port(com3 + 5) & 0x40)) {
            }
        });
        ASSERT_TRUE(s.run_until_exit());
        ASSERT_EQ(s.peer(3).sent.size(), 1u);
        // the write's own bus cycle comes after the byte starts
        EXPECT_NEAR(double(s.peer(3).sent[0].t_ns - written), double(c.expected_ns), 1000.0)
            << "divisor " << c.divisor << " pace " << c.pace;
    }
}

TEST(Machine, BreakBitIsSeenOnTheLine) {
    sim::Sim s;
    s.start([&] {
        out_port(com3 + 3, 0x43);
        machine::wait_ns(750 * sim::ms);
        out_port(com3 + 3, 0x03);
    });
    ASSERT_TRUE(s.run_until_exit());
    std::vector<std::pair<int64_t, bool>> breaks;
    for (const auto& c : s.peer(3).changes) {
        if (breaks.empty() || breaks.back().second != c.brk) breaks.push_back({c.t_ns, c.brk});
    }
    ASSERT_GE(breaks.size(), 2u);
    auto on = std::find_if(breaks.begin(), breaks.end(), [](auto& b) { return b.second; });
    ASSERT_NE(on, breaks.end());
    ASSERT_NE(on + 1, breaks.end());
    EXPECT_NEAR(double((on + 1)->first - on->first), 750.0 * sim::ms, 10'000.0);
}

TEST(Machine, ReceiveInterruptNeedsOut2UnmaskedIrqAndEndOfInterrupt) {
    struct Case {
        const char* name;
        bool out2;
        bool unmask;
        int expected;
    } cases[] = {
        {"OUT2 off", false, true, 0},
        {"IRQ masked", true, false, 0},
        {"both", true, true, 1},
    };
    for (const auto& c : cases) {
        sim::Sim s;
        s.peer(3).send_at(10 * sim::ms, "x");
        int seen = -1;
        bool ready_by_polling = false;
        s.start([&] {
            take_over_com3(c.out2);
            if (!c.unmask) out_port(0x21, in_port(0x21) | 0x10);
            machine::wait_ns(50 * sim::ms);
            seen = handled;
            ready_by_polling = in_port(com3 + 5) & 0x01;
        });
        ASSERT_TRUE(s.run_until_exit());
        EXPECT_EQ(seen, c.expected) << c.name;
        EXPECT_EQ(ready_by_polling, c.expected == 0) << c.name;
    }
}

TEST(Machine, WithoutEndOfInterruptTheNextByteWaits) {
    sim::Sim s;
    s.peer(3).pace = false;
    s.peer(3).send_at(1 * sim::ms, "ab");
    int after_first = 0, after_eoi = 0;
    s.start([&] {
        handled = 0;
        machine::dos_set_vector(0x0C, [] {
            last_byte = in_port(com3);
            handled++;  // no end of interrupt
        });
        out_port(0x21, in_port(0x21) & ~0x10);
        out_port(com3 + 1, 0x01);
        out_port(com3 + 4, 0x0B);
        machine::wait_ns(10 * sim::ms);
        after_first = handled;
        out_port(0x20, 0x20);
        machine::wait_ns(10 * sim::ms);
        after_eoi = handled;
    });
    ASSERT_TRUE(s.run_until_exit());
    EXPECT_EQ(after_first, 1);
    EXPECT_EQ(after_eoi, 2);
    EXPECT_EQ(last_byte, 'b');
}

TEST(Machine, DisabledInterruptsHoldTheHandlerUntilEnabled) {
    sim::Sim s;
    s.peer(3).pace = false;
    s.peer(3).send_at(1 * sim::ms, "q");
    int while_disabled = -1, after_enable = -1;
    s.start([&] {
        take_over_com3(true);
        machine::disable_interrupts();
        machine::wait_ns(5 * sim::ms);
        while_disabled = handled;
        machine::enable_interrupts();
        after_enable = handled;
    });
    ASSERT_TRUE(s.run_until_exit());
    EXPECT_EQ(while_disabled, 0);
    EXPECT_EQ(after_enable, 1);
}

TEST(Machine, TheUartTakesTheNextByteOnlyAfterTheBufferWasRead) {
    sim::Sim s;
    s.peer(3).send_at(0, "123");
    size_t pending_before = 0, pending_after = 0;
    std::string got;
    s.start([&] {
        program_rate(com3, 12);
        machine::wait_ns(20 * sim::ms);
        pending_before = s.peer(3).pending();
        got.push_back(char(in_port(com3)));
        machine::wait_ns(20 * sim::ms);
        pending_after = s.peer(3).pending();
        got.push_back(char(in_port(com3)));
        machine::wait_ns(20 * sim::ms);
        got.push_back(char(in_port(com3)));
    });
    ASSERT_TRUE(s.run_until_exit());
    EXPECT_EQ(pending_before, 2u);  // nothing lost, nothing overrun
    EXPECT_EQ(pending_after, 1u);
    EXPECT_EQ(got, "123");
}

TEST(Machine, LoopModeConnectsOutputsToInputsAndTransmitterToReceiver) {
    sim::Sim s;
    uint8_t msr = 0, rx = 0, lsr = 0;
    s.start([&] {
        program_rate(com3, 12);
        out_port(com3 + 4, 0x10 | 0x01 | 0x08);  // loop, DTR, OUT2
        msr = in_port(com3 + 6);
        out_port(com3, 0x5A);
        machine::wait_ns(5 * sim::ms);
        lsr = in_port(com3 + 5);
        rx = in_port(com3);
    });
    ASSERT_TRUE(s.run_until_exit());
    EXPECT_EQ(msr & 0xF0, 0x20 | 0x80);  // DSR from DTR, DCD from OUT2
    EXPECT_TRUE(lsr & 0x01);
    EXPECT_EQ(rx, 0x5A);
    EXPECT_TRUE(s.peer(3).sent.empty());  // the line stays marking
    EXPECT_FALSE(s.peer(3).dtr());        // outputs forced inactive on the pins
}

TEST(Machine, ModemStatusShowsLinesAndDeltasClearedOnRead) {
    sim::Sim s;
    s.peer(1).set_cts(false);
    s.peer(1).set_dsr(false);
    s.peer(1).set_inputs_at(5 * sim::ms, machine::line_cts | machine::line_dcd);
    uint8_t first = 0, second = 0, third = 0;
    s.start([&] {
        first = in_port(com1 + 6);
        machine::wait_ns(10 * sim::ms);
        second = in_port(com1 + 6);
        third = in_port(com1 + 6);
    });
    ASSERT_TRUE(s.run_until_exit());
    EXPECT_EQ(first, 0x00);
    EXPECT_EQ(second, 0x10 | 0x80 | 0x01 | 0x08);
    EXPECT_EQ(third, 0x10 | 0x80);
}

TEST(Machine, UnpluggedPortShowsNoModemLines) {
    sim::Sim s;
    s.unplug(2);
    uint8_t msr = 0xFF;
    s.start([&] { msr = in_port(0x2F8 + 6); });
    ASSERT_TRUE(s.run_until_exit());
    EXPECT_EQ(msr, 0x00);
}

TEST(Machine, VectorsAndBiosDataArea) {
    sim::Sim s;
    machine::InterruptHandler before = nullptr, after = nullptr;
    uint16_t com1_word = 0, com3_word = 0;
    s.start([&] {
        before = machine::dos_get_vector(0x0C);
        machine::dos_set_vector(0x0C, test_handler);
        after = machine::dos_get_vector(0x0C);
        com1_word = machine::bda_read_word(0);
        machine::bda_write_word(4, 0x3E8);
        com3_word = machine::bda_read_word(4);
    });
    ASSERT_TRUE(s.run_until_exit());
    EXPECT_NE(before, nullptr);
    EXPECT_NE(before, &test_handler);
    EXPECT_EQ(after, &test_handler);
    EXPECT_EQ(com1_word, 0x3F8);
    EXPECT_EQ(com3_word, 0x3E8);
}

TEST(Machine, KeyboardGivesExtendedKeysAsZeroCharacter) {
    sim::Sim s;
    s.key('a');
    s.alt('x');
    uint16_t k1 = 0, k2 = 0;
    s.start([&] {
        k1 = machine::bios_read_key();
        k2 = machine::bios_read_key();
    });
    ASSERT_TRUE(s.run_until_exit());
    EXPECT_EQ(k1 & 0xFF, 'a');
    EXPECT_EQ(k2, 0x2D00);
}

// Minutes of program time cost milliseconds of real time.
TEST(Machine, ALongWaitReceivesAByteScheduledJustBeforeItsEnd) {
    sim::Sim s;
    s.peer(3).pace = false;
    s.peer(3).send_at(119'999 * sim::ms, "!");
    int64_t arrived_ms = -1;
    auto real_start = std::chrono::steady_clock::now();
    s.start([&] {
        take_over_com3(true);
        for (int i = 0; i < 120'000; i++) {
            machine::wait_ns(1 * sim::ms);
            if (handled && arrived_ms < 0) arrived_ms = machine::now_ns() / sim::ms;
        }
    });
    ASSERT_TRUE(s.run_until_exit());
    double real_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - real_start).count();
    EXPECT_EQ(last_byte, '!');
    EXPECT_EQ(last_at / sim::ms, 119'999);
    EXPECT_GE(arrived_ms, 119'999);
    EXPECT_LE(arrived_ms, 120'000);
    EXPECT_GE(s.now_ms(), 120'000);
    std::printf("120000 ms of program time took %.3f s of real time\n", real_s);
}

// Without pacing a character still takes a moment, so the program runs
// between two receive interrupts instead of the whole burst coming inside
// one delivery; and the UART takes at most a run of 1 024 before the
// program takes from its ring (masks interrupts outside its handler): the
// rest waits on the line, none of it lost.
TEST(Machine, AnUnpacedBurstComesAsFastAsTheProgramTakesIt) {
    sim::Sim s;
    s.peer(3).pace = false;
    s.peer(3).send(std::string(3000, 'x'));
    int most_between_looks = 0, held = 0, after_one_take = 0, after_all = 0;
    size_t waiting_on_the_line = 0;
    s.start([&] {
        take_over_com3(true);
        for (int seen = handled; handled < 100; seen = handled) {
            (void)in_port(0x80);  // the program at work: one bus cycle
            most_between_looks = std::max(most_between_looks, handled - seen);
        }
        machine::wait_ns(50 * sim::ms);
        held = handled;
        waiting_on_the_line = s.peer(3).pending();
        machine::disable_interrupts();  // the program takes from its ring
        machine::enable_interrupts();
        machine::wait_ns(50 * sim::ms);
        after_one_take = handled;
        for (int i = 0; i < 10; i++) {
            machine::disable_interrupts();
            machine::enable_interrupts();
            machine::wait_ns(10 * sim::ms);
        }
        after_all = handled;
    });
    ASSERT_TRUE(s.run_until_exit());
    constexpr int run = 1024;
    EXPECT_LE(most_between_looks, 1) << "the program runs between two bytes";
    EXPECT_EQ(held, run);
    EXPECT_EQ(waiting_on_the_line, 3000u - run);
    EXPECT_EQ(after_one_take, 2 * run);
    EXPECT_EQ(after_all, 3000);
}

// HLT with a timer: it ends when an interrupt has been delivered, a key
// has been pressed or its time is up, whichever comes first.
TEST(Machine, AHaltEndsAtAnInterruptAKeyOrItsDeadline) {
    struct Case {
        const char* name;
        int64_t byte_at_ms, key_at_ms;  // on the clock; -1: none
        int64_t ends_ms;                // -1: its full 300 ms
    } cases[] = {
        {"silence", -1, -1, -1},
        {"a byte", 40, -1, 40},
        {"a key", -1, 70, 70},
        {"a key before a byte", 90, 60, 60},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sim::Sim s;
        s.peer(3).pace = false;
        if (c.byte_at_ms >= 0) s.peer(3).send_at(c.byte_at_ms * sim::ms, "b");
        int64_t began = -1, waited = -1, ended = -1;
        s.start([&] {
            take_over_com3(true);
            began = machine::now_ns();
            waited = machine::halt_ns(300 * sim::ms);
            ended = machine::now_ns();
        });
        if (c.key_at_ms >= 0) {
            s.run_for_ms(c.key_at_ms);
            s.key('k');
        }
        ASSERT_TRUE(s.run_until_exit());
        EXPECT_EQ(waited, ended - began);
        if (c.ends_ms < 0) {
            EXPECT_EQ(waited, 300 * sim::ms);
        } else {
            EXPECT_GE(ended, c.ends_ms * sim::ms);
            EXPECT_LT(ended, c.ends_ms * sim::ms + 10'000) << "a character and the handler's bus cycles at most";
        }
    }
}

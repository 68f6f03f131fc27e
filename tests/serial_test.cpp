// The serial driver and line control at register level: a small program
// on the simulated PC opens COM3 and drives it, the peer tells what the
// line saw.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "machine/machine.h"
#include "platform/console.h"
#include "program_fixture.h"
#include "serial/line_control.h"
#include "serial/serial_port.h"
#include "settings/settings.h"
#include "sim/sim.h"
#include "terminal/terminal.h"

namespace {

using fixture::pattern;

using sim::ms;

constexpr uint16_t com3 = 0x3E8;

// Runs `body` on the program thread after COM3 has been opened at 9600 bit/s.
// The body may block; the test drives time with run_*.
void start_on_com3(sim::Sim& s, std::function<void()> body, bool open = true) {
    s.start([body, open] {
        program_power_on();
        console_setup();
        ActiveSettings.port_number = 3;
        ActiveSettings.baud_rate = 9600;
        select_port();
        if (open) {
            take_over_port();
            set_baud_rate(9600);
        }
        body();
    });
}

TEST(SerialRing, WrapsFrom4096To1ForStoreAndTake) {
    sim::Sim s;
    const std::string bytes = pattern(4097, 3);
    std::string got;
    struct Snap { int head, tail, count; uint8_t at4096, at1; } snap{};
    int tail_after = 0;
    start_on_com3(s, [&] {
        for (int i = 0; i < 4095; i++) got.push_back(char(read_byte_timed(2)));
        wait_ms(100);  // the last two arrive: at index 4096, then index 1
        snap = {rx_ring.rx_head, rx_ring.rx_tail, rx_ring.rx_count, rx_ring.storage[4096], rx_ring.storage[1]};
        got.push_back(char(read_byte()));
        got.push_back(char(read_byte()));
        tail_after = rx_ring.rx_tail;
    });
    s.run_for_ms(1000);
    s.peer(3).send(bytes);
    ASSERT_TRUE(s.run_until_exit());
    EXPECT_EQ(snap.head, 2);
    EXPECT_EQ(snap.tail, 4096);
    EXPECT_EQ(snap.count, 2);
    EXPECT_EQ(snap.at4096, uint8_t(bytes[4095]));
    EXPECT_EQ(snap.at1, uint8_t(bytes[4096]));
    EXPECT_EQ(tail_after, 2);
    EXPECT_TRUE(got == bytes) << "every byte, in order";
}

TEST(SerialRing, FullRingKeepsTheOldestAndStillTakesEveryByte) {
    sim::Sim s;
    const std::string bytes = pattern(5000, 11);
    int count_when_full = 0;
    std::string got;
    int16_t late = -1;
    start_on_com3(s, [&] {
        s.peer(3).send(bytes);
        wait_ms(7000);  // 5000 bytes at 9600 bit/s arrive meanwhile
        count_when_full = rx_ring.rx_count;
        for (int16_t b; (b = read_byte_timed(0)) >= 0;) got.push_back(char(b));
        late = read_byte_timed(2);  // the port still interrupts
    });
    s.run_for_ms(8000);
    EXPECT_EQ(s.peer(3).pending(), 0u) << "the handler reads every byte, stored or not";
    s.peer(3).send("Z");
    ASSERT_TRUE(s.run_until_exit());
    EXPECT_EQ(count_when_full, 4096);
    EXPECT_EQ(got.size(), 4096u);
    EXPECT_TRUE(got == bytes.substr(0, 4096)) << "the first 4096 bytes, in order";
    EXPECT_EQ(late, 'Z');
}

TEST(SerialRead, TimedReads) {
    struct Case {
        const char* name;
        int16_t n;
        int64_t byte_after_ms;  // -1: the line stays silent
        int16_t result;
        int64_t min_ms, max_ms;  // how long the call took
    };
    const Case cases[] = {
        {"poll on an empty ring", 0, -1, -1, 0, 1},
        {"poll with a byte waiting", 0, 0, 'q', 0, 1},
        {"one unit on a silent line", 1, -1, -1, 1024, 1030},
        {"four units on a silent line", 4, -1, -1, 4096, 4110},
        {"a byte half way through", 1, 500, 'q', 500, 503},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sim::Sim s;
        int16_t result = 0;
        int64_t took = 0;
        sim::Peer& peer = s.peer(3);
        start_on_com3(s, [&] {
            if (c.byte_after_ms == 0) {
                peer.send("q");
                wait_ms(10);
            } else if (c.byte_after_ms > 0) {
                peer.send_at(machine::now_ns() + c.byte_after_ms * ms, "q");
            }
            int64_t t0 = machine::now_ns();
            result = read_byte_timed(c.n);
            took = machine::now_ns() - t0;
        });
        ASSERT_TRUE(s.run_until_exit());
        EXPECT_EQ(result, c.result);
        EXPECT_GE(took, c.min_ms * ms);
        EXPECT_LE(took, c.max_ms * ms);
    }
}

TEST(SerialRead, FlushDiscardsWhatWaits) {
    sim::Sim s;
    int count_before = 0;
    int16_t after = 0;
    start_on_com3(s, [&] {
        s.peer(3).send("abc");
        wait_ms(50);
        count_before = rx_ring.rx_count;
        flush_input();
        after = read_byte_timed(0);
    });
    ASSERT_TRUE(s.run_until_exit());
    EXPECT_EQ(count_before, 3);
    EXPECT_EQ(after, -1);
}

// Registers as the program reads them back, after open and after close.
struct PortRegisters {
    uint8_t pic_mask, ier, mcr;
    machine::InterruptHandler vector;
};

PortRegisters read_registers(uint16_t base, int vector) {
    // reading +1 needs DLAB clear, which every operation leaves so
    return {machine::in_port(0x21), machine::in_port(base + 1), machine::in_port(base + 4),
            machine::dos_get_vector(uint8_t(vector))};
}

TEST(SerialPort, OpenAndCloseOnEveryPort) {
    struct Case {
        uint8_t port;
        uint16_t base;
        int irq;
        bool dtr_dropped_before_close;
    };
    const Case cases[] = {
        {1, 0x3F8, 4, false}, {2, 0x2F8, 3, false}, {3, 0x3E8, 4, false},
        {4, 0x2E8, 3, false}, {3, 0x3E8, 4, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("COM" + std::to_string(c.port) + (c.dtr_dropped_before_close ? " with DTR off" : ""));
        sim::Sim s;
        PortRegisters opened{}, closed{};
        PortConfig config{};
        s.start([&] {
            serial_power_on();
            ActiveSettings.port_number = c.port;
            select_port();
            config = port_config;
            open_port();
            opened = read_registers(c.base, c.irq + 8);
            if (c.dtr_dropped_before_close) set_dtr(false);
            close_port();
            closed = read_registers(c.base, c.irq + 8);
        });
        ASSERT_TRUE(s.run_until_exit());
        EXPECT_EQ(config.port_base, c.base);
        EXPECT_EQ(config.port_irq, c.irq);
        EXPECT_EQ(config.line_status_port, c.base + 5);
        EXPECT_EQ(config.modem_status_port, c.base + 6);

        EXPECT_EQ(opened.pic_mask & (1 << c.irq), 0);
        EXPECT_EQ(opened.ier, 0x01);
        EXPECT_EQ(opened.mcr & 0x0F, 0x0B);
        EXPECT_EQ(opened.vector, &rx_interrupt);

        EXPECT_NE(closed.pic_mask & (1 << c.irq), 0);
        EXPECT_EQ(closed.ier, 0x00);
        EXPECT_EQ(closed.mcr, c.dtr_dropped_before_close ? 0x00 : 0x01);
        EXPECT_EQ(closed.vector, &rx_interrupt) << "close_port leaves the vector to its caller";

        const sim::Peer& peer = s.peer(c.port);
        EXPECT_EQ(peer.dtr(), !c.dtr_dropped_before_close);
        EXPECT_FALSE(peer.rts());
    }
}

// A byte the UART took in before the program opened the port is not the
// program's: it never reaches the ring, and what comes after it does.
TEST(SerialPort, ByteHeldInTheUartBeforeTheOpenIsDropped) {
    sim::Sim s;
    s.peer(3).send_at(100 * ms, "S");
    s.peer(3).send_at(700 * ms, "N");
    uint8_t lsr_before = 0;
    std::string got;
    start_on_com3(s, [&] {
        set_baud_rate(9600);  // the rate programmed, the port not yet open
        lsr_before = machine::in_port(com3 + 5);
        take_over_port();
        wait_ms(300);
        for (int16_t b; (b = read_byte_timed(0)) != -1;) got += char(b);
    }, false);
    ASSERT_TRUE(s.run_until_exit());
    EXPECT_EQ(lsr_before & 0x01, 0x01) << "the byte waited in the receive buffer";
    EXPECT_EQ(got, "N");
}

TEST(LineControl, BaudRatesAsThePeerSeesThem) {
    struct Case {
        int16_t rate;
        uint16_t divisor;
    };
    const Case cases[] = {{300, 384}, {1200, 96}, {2400, 48}, {9600, 12}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rate);
        sim::Sim s;
        uint8_t lcr_after = 0;
        int64_t took = 0;
        start_on_com3(s, [&] {
            machine::out_port(com3 + 3, 0x03);
            int64_t t0 = machine::now_ns();
            set_baud_rate(c.rate);
            took = machine::now_ns() - t0;
            lcr_after = machine::in_port(com3 + 3);
        });
        ASSERT_TRUE(s.run_until_exit());
        EXPECT_EQ(s.peer(3).format.rate, c.rate);
        EXPECT_EQ(s.peer(3).format.divisor, c.divisor);
        EXPECT_EQ(s.peer(3).format.data_bits, 8);
        EXPECT_EQ(s.peer(3).format.parity, 0);
        EXPECT_EQ(s.peer(3).format.stop_bits, 1);
        EXPECT_EQ(lcr_after, 0x03);
        EXPECT_GE(took, 500 * ms);
        EXPECT_LT(took, 501 * ms);
    }
}

// A byte that arrives while the divisor latch is open is neither read as
// the latch nor lost, and the port hears what follows. Unpaced, a byte is in
// the receive buffer the moment it is due; the offsets step through the
// microseconds of the latch's port accesses.
TEST(LineControl, ByteArrivingWhileTheDivisorLatchIsOpenIsKept) {
    for (int64_t offset_ns = 0; offset_ns <= 8000; offset_ns += 250) {
        SCOPED_TRACE(offset_ns);
        sim::Sim s;
        sim::Peer& peer = s.peer(3);
        peer.pace = false;
        std::string got;
        start_on_com3(s, [&] {
            const int64_t t0 = machine::now_ns();
            peer.send_at(t0 + offset_ns, "A");
            peer.send_at(t0 + 600 * ms, "B");
            set_baud_rate(2400);
            wait_ms(200);
            for (int16_t b; (b = read_byte_timed(0)) != -1;) got += char(b);
        });
        ASSERT_TRUE(s.run_until_exit());
        EXPECT_EQ(got, "AB");
        EXPECT_EQ(peer.format.divisor, 48);
    }
}

TEST(LineControl, BreakLasts750ms) {
    sim::Sim s;
    uint8_t lcr_after = 0;
    int64_t t0 = 0;
    start_on_com3(s, [&] {
        t0 = machine::now_ns();
        send_break();
        lcr_after = machine::in_port(com3 + 3);
    });
    ASSERT_TRUE(s.run_until_exit());
    std::vector<sim::OutputChange> breaks;
    bool last = false;
    for (const auto& ch : s.peer(3).changes) {
        if (ch.brk != last) breaks.push_back(ch);
        last = ch.brk;
    }
    ASSERT_EQ(breaks.size(), 2u);
    EXPECT_TRUE(breaks[0].brk);
    EXPECT_FALSE(breaks[1].brk);
    EXPECT_LT(breaks[0].t_ns - t0, 1 * ms);
    EXPECT_GE(breaks[1].t_ns - breaks[0].t_ns, 750 * ms);
    EXPECT_LT(breaks[1].t_ns - breaks[0].t_ns, 751 * ms);
    EXPECT_EQ(lcr_after, 0x03);
    EXPECT_TRUE(s.peer(3).dtr()) << "a break leaves the modem lines alone";
}

TEST(LineControl, DtrChangesWait300ms) {
    sim::Sim s;
    int64_t t0 = 0, t1 = 0;
    start_on_com3(s, [&] {
        t0 = machine::now_ns();
        set_dtr(false);
        t1 = machine::now_ns();
    });
    ASSERT_TRUE(s.run_until_exit());
    const auto& last = s.peer(3).changes.back();
    EXPECT_FALSE(s.peer(3).dtr());
    EXPECT_TRUE(s.peer(3).rts()) << "RTS keeps its state";
    EXPECT_LT(last.t_ns - t0, 1 * ms);
    EXPECT_GE(t1 - t0, 300 * ms);
}

// When each byte of a modem string should be written, from the string
// alone: "~" is 500 ms, a character 5 ms after it is written.
std::vector<int64_t> expected_write_times_ms(std::string_view s) {
    std::vector<int64_t> times;
    int64_t t = 0;
    for (char c : s) {
        if (c == '~') {
            t += 500;
        } else {
            times.push_back(t);
            t += 5;
        }
    }
    times.push_back(t);  // the closing carriage return
    return times;
}

TEST(LineControl, ModemStringsAndTheirPauses) {
    struct Case {
        const char* s;
        const char* sent;
    };
    const Case cases[] = {
        {"AT", "AT\r"},
        {"~~~", "\r"},
        {"", "\r"},
        {"A~T", "AT\r"},
        {"AT&C1&D2X4S0=0M0V1Q0", "AT&C1&D2X4S0=0M0V1Q0\r"},
    };
    const int64_t char_ns = 1'041'667;  // 10 bits at 9600 bit/s
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("\"") + c.s + "\"");
        sim::Sim s;
        int64_t t0 = 0;
        start_on_com3(s, [&] {
            t0 = machine::now_ns();
            send_modem_string(c.s);
            wait_ms(10);
        });
        ASSERT_TRUE(s.run_until_exit());
        const auto& sent = s.peer(3).sent;
        EXPECT_EQ(s.peer(3).sent_text(), c.sent);
        std::vector<int64_t> want = expected_write_times_ms(c.s);
        ASSERT_EQ(sent.size(), want.size());
        for (size_t i = 0; i < sent.size(); i++) {
            int64_t late = sent[i].t_ns - t0 - want[i] * ms - char_ns;
            EXPECT_GE(late, -10'000) << "byte " << i;
            EXPECT_LT(late, 1 * ms) << "byte " << i;
        }
    }
}

TEST(LineControl, ModemStringWaitsForCtsBeforeEachCharacter) {
    sim::Sim s;
    sim::Peer& peer = s.peer(3);
    const uint8_t high = machine::line_dsr | machine::line_cts;
    int64_t t0 = 0;
    start_on_com3(s, [&] {
        peer.set_cts(false);
        t0 = machine::now_ns();
        peer.set_inputs_at(t0 + 200 * ms, high);
        // CTS drops as each character arrives and comes back 100 ms later
        peer.on_byte = [&](sim::Peer& p, uint8_t, int64_t t) {
            p.set_cts(false);
            p.set_inputs_at(t + 100 * ms, high);
        };
        send_modem_string("AT");
        wait_ms(10);
    });
    ASSERT_TRUE(s.run_until_exit());
    const auto& sent = peer.sent;
    ASSERT_EQ(peer.sent_text(), "AT\r");
    EXPECT_GE(sent[0].t_ns - t0, 200 * ms);
    EXPECT_LT(sent[0].t_ns - t0, 202 * ms);
    for (int i = 1; i < 3; i++) {
        EXPECT_GE(sent[i].t_ns - sent[i - 1].t_ns, 100 * ms) << "byte " << i;
        EXPECT_LT(sent[i].t_ns - sent[i - 1].t_ns, 102 * ms) << "byte " << i;
    }
}

// A CTS that stays low: silent for three seconds, then a notice on row 25,
// and only an Esc pressed after the notice gives up the byte, wherever it
// waits behind other keys; keys typed before it (Esc among them) are data
// and stay.
TEST(CtsWait, NoticeAfterThreeSecondsAndEscGivesUp) {
    struct Case {
        const char* name;
        std::vector<std::pair<int64_t, uint16_t>> keys;  // at ms, key word
        int64_t cts_back_ms;                              // -1: never
        bool byte_sent;
        int64_t returns_ms;   // when write_byte came back
        std::string keys_left;  // characters still waiting afterwards
    };
    std::vector<std::pair<int64_t, uint16_t>> twenty_then_esc;
    for (int i = 0; i < 20; i++) twenty_then_esc.push_back({500, uint16_t('a' + i)});
    twenty_then_esc.push_back({4000, 27});
    const Case cases[] = {
        {"CTS comes back: the byte goes, the key stays", {{1000, 'a'}}, 5000, true, 5000, "a"},
        {"Esc typed ahead of the notice is data", {{1000, 27}, {2000, 'b'}}, 5000, true, 5000, "\x1b" "b"},
        {"Esc after the notice, a key before it stays", {{3500, 'x'}, {3900, 'y'}, {4000, 27}}, -1, false,
         4000, "xy"},
        {"Esc after the notice behind twenty keys", twenty_then_esc, -1, false, 4000,
         "abcdefghijklmnopqrst"},
        {"Ctrl-X outside a transfer is data", {{3500, 0x18}}, 6000, true, 6000, "\x18"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sim::Sim s;
        sim::Peer& peer = s.peer(3);
        int64_t t0 = -1, returned = 0;
        std::string left;
        start_on_com3(s, [&] {
            peer.set_cts(false);
            if (c.cts_back_ms >= 0)
                peer.set_inputs_at(machine::now_ns() + c.cts_back_ms * ms, machine::line_cts | machine::line_dsr);
            t0 = machine::now_ns();
            write_byte('!');
            returned = machine::now_ns() - t0;
            wait_ms(10);
            while (machine::keyboard_count() > 0) left.push_back(char(read_key()));
        });
        ASSERT_TRUE(s.run_until([&] { return t0 >= 0; }));
        const std::string row25 = s.row(25);
        auto run_to = [&](int64_t at_ms) { s.run_until([&] { return s.now_ns() - t0 >= at_ms * ms; }); };
        size_t next = 0;
        for (; next < c.keys.size() && c.keys[next].first < 2990; next++) {
            run_to(c.keys[next].first);
            s.key(uint8_t(c.keys[next].second));
        }
        run_to(2990);
        if (!s.exited()) {
            EXPECT_EQ(s.row(25), row25) << "quiet for three seconds";
        }
        run_to(3010);
        if (c.returns_ms > 3010) {
            EXPECT_EQ(s.row(25).substr(0, 30), "Waiting for CTS - Esc gives up");
        }
        for (; next < c.keys.size(); next++) {
            run_to(c.keys[next].first);
            s.key(uint8_t(c.keys[next].second));
        }
        ASSERT_TRUE(s.run_until_exit(20'000));
        EXPECT_EQ(peer.sent_text(), c.byte_sent ? "!" : "");
        EXPECT_GE(returned, c.returns_ms * ms);
        EXPECT_LT(returned, (c.returns_ms + 5) * ms);
        EXPECT_EQ(s.row(25), row25) << "the status row is put back";
        EXPECT_EQ(left, c.keys_left);
    }
}

TEST(CtsWait, EscGivesUpTheWholeModemString) {
    sim::Sim s;
    sim::Peer& peer = s.peer(3);
    start_on_com3(s, [&] {
        peer.set_cts(false);
        send_modem_string("ATZ");
        peer.set_cts(true);
        wait_ms(100);
    });
    s.run_for_ms(4000);
    s.key(27);
    ASSERT_TRUE(s.run_until_exit());
    EXPECT_EQ(peer.sent_text(), "");
}

TEST(FatalSettings, StopWithMessageAndReleaseThePort) {
    struct Case {
        uint8_t port;
        int32_t rate;
        const char* message;
    };
    const Case cases[] = {
        {5, 9600, "Invalid Comport:5"},
        {0, 9600, "Invalid Comport:0"},
        {3, 14400, "Invalid Baud Rate = 14400"},  // between two rates, no divisor
        {3, 230400, "Invalid Baud Rate = 230400"},
        {3, 110, "Invalid Baud Rate = 110"},
        {3, -300, "Invalid Baud Rate = -300"},
        {3, 4800, "Invalid Baud Rate = 4800"},  // inside the range, no divisor
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        sim::Sim s;
        machine::InterruptHandler before = nullptr;
        s.start([&] {
            program_power_on();
            console_setup();
            ActiveSettings.port_number = c.port;
            select_port();
            before = machine::dos_get_vector(0x0C);
            take_over_port();
            set_baud_rate(c.rate);
            write_byte('?');  // never reached
        });
        ASSERT_TRUE(s.run_until_exit());
        EXPECT_EQ(s.exit_code(), 1);
        EXPECT_EQ(s.stdout_text(), std::string(c.message) + "\r\n");
        EXPECT_EQ(s.row(1).substr(0, std::string(c.message).size()), c.message);
        EXPECT_EQ(s.cursor_row(), 2) << "the message ends its line";
        EXPECT_EQ(s.peer(3).sent_text(), "");
        if (c.port == 3) {
            EXPECT_EQ(machine::dos_get_vector(0x0C), before) << "the receive vector is put back";
            EXPECT_NE(before, &rx_interrupt);
            EXPECT_FALSE(s.peer(3).rts()) << "the port is closed";
        }
    }
}

}  // namespace

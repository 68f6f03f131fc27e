// The acknowledgement rules as tables, and poll_acknowledgements and
// send_coded_byte on the simulated line.
#include <gtest/gtest.h>

#include "sender_fixture.h"
#include "transfer/acknowledgements.h"
#include "transfer/send_status.h"

using namespace sendtest;

namespace {

std::string writes_text(const AckEffects& e) {
    std::string s;
    for (int i = 0; i < e.count; ++i) {
        if (!s.empty()) s += " | ";
        s += std::to_string(e.writes[i].line) + ":" + std::string(e.writes[i].text.view());
    }
    return s;
}

std::string name_of(int b) {
    switch (b) {
    case -1: return "none";
    case ack: return "ACK";
    case nak: return "NAK";
    case can: return "CAN";
    case xon: return "XON";
    case xoff: return "XOFF";
    default: return std::to_string(b);
    }
}

// ---- windowed rules -------------------------------------------------------

struct WindowedCase {
    const char* name;
    int16_t acked, highest, errors;
    std::vector<int> input;
    int16_t want_acked, want_highest, want_errors;
    const char* want_writes;
};

const WindowedCase windowed_cases[] = {
    {"ACK 0 names block 8", 5, 8, 0, {ack, 0}, 8, 8, 0, "6:   8"},
    {"ACK 1 names block 9 beyond highest", 5, 8, 0, {ack, 1}, 5, 8, 0, ""},
    {"NAK 2 names block 6", 5, 8, 0, {nak, 2}, 5, 5, 1, "7:   6 | 5:   5 | 10:  1"},
    {"NAK 0 distance 4 keeps acked", 4, 8, 0, {nak, 0}, 4, 7, 1, "7:   8 | 5:   7 | 10:  1"},
    {"NAK 3 distance 3 moves acked", 4, 8, 0, {nak, 3}, 6, 6, 1, "7:   7 | 5:   6 | 10:  1"},
    {"NAK beyond highest + 1 is reported", 5, 5, 0, {nak, 3}, 5, 5, 0, "0:Invalid NAK seq    7   2  3"},
    // The receiver has every block sent and asks for the next one: it
    // timed out waiting for it, or the ACK of the last block was lost.
    {"NAK of highest + 1 after XON acknowledges highest", 5, 6, 0, {xon, nak, 3}, 6, 6, 1,
     "8:No | 7:   7 | 5:   6 | 6:   6 | 10:  1"},
    // Without the XON it rejects a block: its sequence byte was hit.
    {"NAK of highest + 1 without XON sends again", 5, 6, 0, {nak, 3}, 5, 5, 1, "7:   7 | 5:   5 | 10:  1"},
    // Four on, the byte names blocks_acked too, whose ACK may have been a
    // hit sequence byte: the blocks after blocks_acked go again.
    {"NAK of highest + 1 at distance 4", 4, 7, 0, {nak, 0}, 4, 4, 1, "7:   8 | 5:   4 | 10:  1"},
    {"ACK after NAKs clears errors", 5, 8, 2, {ack, 3}, 7, 8, 0, "6:   7 | 10:0"},
    {"ACK beyond highest keeps errors", 5, 6, 2, {ack, 3}, 5, 6, 2, ""},
    {"XOFF between ACK and its sequence byte", 0, 3, 0, {ack, xoff, 1}, 1, 3, 0,
     "8:Received - waiting. | 6:   1"},
    {"XON between NAK and its sequence byte", 0, 3, 0, {nak, xon, 1}, 0, 0, 1,
     "8:No | 7:   1 | 5:   0 | 10:  1"},
    {"sequence byte without control dropped", 0, 3, 0, {2}, 0, 3, 0, ""},
    {"other byte cancels pending ACK", 0, 3, 0, {ack, 'A', 1}, 0, 3, 0, ""},
    {"second sequence byte dropped", 0, 3, 0, {ack, 1, 2}, 1, 3, 0, "6:   1"},
    {"sequence wraps past block 256", 254, 257, 0, {ack, 0}, 256, 257, 0, "6: 256"},
    {"wide numbers are not cut", 9998, 10001, 0, {nak, 3}, 9998, 9998, 1,
     "7:9999 | 5:9998 | 10:  1"},
};

TEST(WindowedRules, Cases) {
    for (const WindowedCase& c : windowed_cases) {
        Window w;
        w.window_setting = 3;
        w.blocks_acked = c.acked;
        w.highest_sent = c.highest;
        w.error_count = c.errors;
        std::string got;
        for (int b : c.input) {
            std::string t = writes_text(apply_ack_byte(w, true, uint8_t(b)));
            if (!t.empty()) got += (got.empty() ? "" : " | ") + t;
        }
        EXPECT_EQ(w.blocks_acked, c.want_acked) << c.name;
        EXPECT_EQ(w.highest_sent, c.want_highest) << c.name;
        EXPECT_EQ(w.error_count, c.want_errors) << c.name;
        EXPECT_EQ(got, c.want_writes) << c.name;
        EXPECT_FALSE(w.cancel_requested) << c.name;
    }
}

// After a go-back (highest_sent lowered by a NAK) the receiver may still
// answer for blocks it had received, up to the highest block ever sent.
struct GoBackCase {
    const char* name;
    int16_t acked, highest, ever;
    std::vector<int> input;
    int16_t want_acked, want_highest;
    bool reported;  // "Invalid NAK seq"
};

const GoBackCase go_back_cases[] = {
    {"ACK of a block sent before the go-back", 4, 4, 8, {ack, 3}, 7, 7, false},
    {"ACK beyond the highest ever sent", 4, 4, 6, {ack, 3}, 4, 4, false},
    {"NAK of a block sent before the go-back", 4, 4, 8, {nak, 2}, 5, 5, false},
    {"NAK after XON of the block after the highest ever sent", 4, 4, 6, {xon, nak, 3}, 6, 6, false},
    {"NAK of a block sent before the go-back, at distance 4", 4, 4, 8, {nak, 0}, 4, 4, false},
    {"NAK beyond it", 4, 4, 5, {nak, 3}, 4, 4, true},
};

TEST(WindowedRules, AfterAGoBack) {
    for (const GoBackCase& c : go_back_cases) {
        Window w;
        w.window_setting = 3;
        w.blocks_acked = c.acked;
        w.highest_sent = c.highest;
        w.highest_ever_sent = c.ever;
        bool reported = false;
        for (int b : c.input) {
            AckEffects e = apply_ack_byte(w, true, uint8_t(b));
            for (int i = 0; i < e.count; ++i) reported = reported || e.writes[i].line == 0;
        }
        EXPECT_EQ(w.blocks_acked, c.want_acked) << c.name;
        EXPECT_EQ(w.highest_sent, c.want_highest) << c.name;
        EXPECT_EQ(reported, c.reported) << c.name;
    }
}

// last_control from each state on each kind of byte; the sequence byte
// also acts, but only the control state is looked at here.
TEST(WindowedRules, LastControlMatrix) {
    const int from[] = {-1, ack, nak, can};
    const int on[] = {ack, nak, can, 0, xon, xoff, 'A', 0x80};
    // expected[from][on]: -1, or the byte that stays pending.
    const int expected[4][8] = {
        //ACK  NAK  CAN  seq  XON  XOFF  'A'  0x80
        {ack, nak, can, -1, -1, -1, -1, -1},     // from none
        {ack, nak, can, -1, ack, ack, -1, -1},   // from ACK
        {ack, nak, can, -1, nak, nak, -1, -1},   // from NAK
        {ack, nak, can, can, can, can, -1, -1},  // from CAN
    };
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 8; ++j) {
            Window w;
            w.window_setting = 3;
            w.blocks_acked = 4;
            w.highest_sent = 8;
            w.last_control = int16_t(from[i]);
            apply_ack_byte(w, true, uint8_t(on[j]));
            EXPECT_EQ(w.last_control, expected[i][j])
                << "from " << name_of(from[i]) << " on " << name_of(on[j]);
            EXPECT_EQ(w.cancel_requested, from[i] == can && on[j] == can)
                << "cancel from " << name_of(from[i]) << " on " << name_of(on[j]);
        }
}

struct CancelCase {
    const char* name;
    std::vector<int> input;
    bool windowed_cancel, plain_cancel;
};

const CancelCase cancel_cases[] = {
    {"CAN CAN", {can, can}, true, true},
    {"CAN seq CAN", {can, 2, can}, true, false},
    {"CAN XOFF CAN", {can, xoff, can}, true, false},
    {"CAN XON CAN", {can, xon, can}, true, false},
    {"CAN ACK CAN", {can, ack, can}, false, true},
    {"CAN NAK CAN", {can, nak, can}, false, true},
    {"CAN 'A' CAN", {can, 'A', can}, false, false},
    {"CAN 0x7F CAN", {can, 0x7F, can}, false, false},
    {"single CAN", {can}, false, false},
};

TEST(CancelPairs, WindowedAndPlain) {
    for (const CancelCase& c : cancel_cases)
        for (bool windowed : {true, false}) {
            Window w;
            w.window_setting = windowed ? 3 : 0;
            w.blocks_acked = 2;
            w.highest_sent = 6;
            for (int b : c.input) apply_ack_byte(w, windowed, uint8_t(b));
            EXPECT_EQ(w.cancel_requested, windowed ? c.windowed_cancel : c.plain_cancel)
                << c.name << (windowed ? " (Ravelin)" : " (Xmodem)");
        }
}

// ---- non-windowed rules ------------------------------------------------------

struct PlainCase {
    const char* name;
    int16_t acked, highest, errors, last_control;
    int input;
    int16_t want_acked, want_highest, want_errors, want_last_control;
};

const PlainCase plain_cases[] = {
    {"ACK counts a block", 3, 4, 2, -1, ack, 4, 4, 0, -1},
    {"ACK leaves a pending CAN", 3, 4, 0, can, ack, 4, 4, 0, can},
    {"ACK with nothing outstanding is ignored", 4, 4, 2, -1, ack, 4, 4, 2, -1},
    {"NAK sends the block again", 3, 4, 0, -1, nak, 3, 3, 1, -1},
    {"NAK never goes below acked", 0, 0, 1, -1, nak, 0, 0, 2, -1},
    {"NAK leaves a pending CAN", 3, 4, 0, can, nak, 3, 3, 1, can},
    {"XOFF is only a byte", 3, 4, 0, -1, xoff, 3, 4, 0, xoff},
    {"XON is only a byte", 3, 4, 0, -1, xon, 3, 4, 0, xon},
    {"C is only a byte", 0, 1, 0, -1, 'C', 0, 1, 0, 'C'},
    {"sequence byte is only a byte", 3, 4, 0, ack, 1, 3, 4, 0, 1},
};

TEST(PlainRules, Cases) {
    for (const PlainCase& c : plain_cases) {
        Window w;
        w.blocks_acked = c.acked;
        w.highest_sent = c.highest;
        w.error_count = c.errors;
        w.last_control = c.last_control;
        AckEffects e = apply_ack_byte(w, false, uint8_t(c.input));
        EXPECT_EQ(w.blocks_acked, c.want_acked) << c.name;
        EXPECT_EQ(w.highest_sent, c.want_highest) << c.name;
        EXPECT_EQ(w.error_count, c.want_errors) << c.name;
        EXPECT_EQ(w.last_control, c.want_last_control) << c.name;
        EXPECT_FALSE(w.xoff_received) << c.name;
        EXPECT_EQ(e.count, 0) << c.name << ": Xmodem writes no status";
    }
}

// Start requests that queued up while the name was typed arrive as NAKs
// after block 1: the sender must stay at block 1.
TEST(PlainRules, QueuedStartRequestsKeepTheSenderAtBlockOne) {
    Window w;
    w.highest_sent = 1;
    for (int i = 0; i < 5; ++i) apply_ack_byte(w, false, nak);
    EXPECT_EQ(w.highest_sent, 0);
    EXPECT_EQ(w.blocks_acked, 0);
    EXPECT_EQ(w.highest_sent + 1, 1) << "next block sent";
}

// ---- on the line -------------------------------------------------------------

// Runs `body` with the port open, the panel drawn and SendWindow ready.
void run_with_panel(sim::Sim& s, bool windowed, std::function<void()> body) {
    s.start([windowed, body] {
        open_test_port();
        show_send_status(1, "T");
        TransferMode.windowed = windowed;
        TransferMode.use_crc = true;
        SendWindow = Window{};
        SendWindow.window_setting = windowed ? 3 : 0;
        body();
        wait_ms(20);  // let the last bytes leave the UART
    });
}

TEST(PollAcknowledgements, BudgetCountsOnlyQuietMilliseconds) {
    struct Case {
        const char* name;
        int16_t budget;
        std::string burst;  // arrives at 10 ms
        int64_t min_ms, max_ms;
    };
    const Case cases[] = {
        {"budget 0, empty ring", 0, "", 0, 1},
        {"budget 50, silent line", 50, "", 50, 60},
        {"budget 50, twenty bytes arrive", 50, std::string(20, 'A'), 50, 60},
    };
    for (const Case& c : cases) {
        sim::Sim s;
        s.peer(3).pace = false;
        int64_t t0 = 0, t1 = 0;
        int16_t budget = c.budget;
        run_with_panel(s, true, [&, budget] {
            t0 = machine::now_ns();
            poll_acknowledgements(budget);
            t1 = machine::now_ns();
        });
        s.run_for_ms(0);
        if (!c.burst.empty()) s.peer(3).send_at(s.now_ns() + 10 * sim::ms, c.burst);
        ASSERT_TRUE(s.run_until_exit(5000)) << c.name;
        int64_t took = (t1 - t0) / sim::ms;
        EXPECT_GE(took, c.min_ms) << c.name;
        EXPECT_LE(took, c.max_ms) << c.name;
        EXPECT_EQ(rx_ring.rx_count, 0) << c.name;
    }
}

TEST(PollAcknowledgements, CtrlXCancelsForgetsXoffAndEmptiesTheRing) {
    sim::Sim s;
    int64_t took = 0;
    run_with_panel(s, true, [&] {
        SendWindow.xoff_received = true;
        int64_t t0 = machine::now_ns();
        poll_acknowledgements(1000);
        took = (machine::now_ns() - t0) / sim::ms;
    });
    s.run_for_ms(20);
    s.peer(3).pace = false;
    s.peer(3).send("\x13zzzz");
    s.run_for_ms(0);
    s.key(0x18);
    ASSERT_TRUE(s.run_until_exit(5000));
    EXPECT_LT(took, 100);
    EXPECT_TRUE(SendWindow.cancel_requested);
    EXPECT_FALSE(SendWindow.xoff_received);
    EXPECT_EQ(SendWindow.last_key, 0x18);
}

TEST(PollAcknowledgements, WritesTheRavelinChangesIntoThePanel) {
    sim::Sim s;
    run_with_panel(s, true, [] {
        SendWindow.blocks_acked = 5;
        SendWindow.highest_sent = 5;
        poll_acknowledgements(40);
    });
    s.peer(3).send(bytes({xoff, nak, 3}));
    ASSERT_TRUE(s.run_until_exit(5000));
    EXPECT_EQ(field(s, 8), "Received - waiting.");
    EXPECT_EQ(panel_text(s, 2, 12, 40), " Invalid NAK seq    7   2  3            ");
}

TEST(SendCodedByte, EscapesOnlyInRavelin) {
    const std::string data = bytes({0x10, 0x11, 0x13, 0x16, 0x90, 0x91, 0x93, 0x96, 0x01, 0x18, 0x41});
    for (bool windowed : {true, false}) {
        sim::Sim s;
        run_with_panel(s, windowed, [&] {
            for (unsigned char c : data) send_coded_byte(c);
            send_coded_byte(0x1E3);  // only the low byte counts
        });
        ASSERT_TRUE(s.run_until_exit(5000));
        std::string want = windowed ? bytes({0x10, 0x50, 0x10, 0x51, 0x10, 0x53, 0x10, 0x56, 0x90, 0x91,
                                             0x93, 0x96, 0x01, 0x18, 0x41, 0xE3})
                                    : data + bytes({0xE3});
        EXPECT_EQ(sim::Peer::hex(s.peer(3).sent_text()), sim::Peer::hex(want)) << windowed;
    }
}

// send_coded_byte of each of `data`, started once an XOFF has come in.
struct SendAfterXoff {
    sim::Sim s;
    int64_t t0 = 0;  // when the first call began
    bool ready = false;

    SendAfterXoff(bool windowed, std::string data) {
        run_with_panel(s, windowed, [this, data] {
            ready = true;
            while (rx_ring.rx_count == 0) wait_ms(1);
            t0 = machine::now_ns();
            for (char c : data) send_coded_byte(uint8_t(c));
        });
        EXPECT_TRUE(s.run_until([&] { return ready; }));
        s.peer(3).send(bytes({xoff}));
    }
    int64_t sent_ns(size_t i) { return s.peer(3).sent[i].t_ns; }
};

TEST(SendCodedByte, XoffHoldsTheByteUntilXon) {
    SendAfterXoff r(true, "a");
    r.s.peer(3).send_at(r.s.now_ns() + 300 * sim::ms, bytes({xon}));
    ASSERT_TRUE(r.s.run_until_exit(20'000));
    ASSERT_EQ(r.s.peer(3).sent_text(), "a");
    int64_t at = (r.sent_ns(0) - r.t0) / sim::ms;
    EXPECT_GE(at, 295);  // XON comes 300 ms after the XOFF
    EXPECT_LE(at, 306);
    EXPECT_EQ(field(r.s, 8), "No");
}

TEST(SendCodedByte, XoffWithoutXonTimesOutAfterTenThousandPasses) {
    SendAfterXoff r(true, "ab");
    ASSERT_TRUE(r.s.run_until_exit(60'000));
    ASSERT_EQ(r.s.peer(3).sent_text(), "ab");
    int64_t held = (r.sent_ns(0) - r.t0) / sim::ms;
    EXPECT_GE(held, 10'000);
    EXPECT_LE(held, 11'200);  // a pass is a poll and a 1 ms wait
    EXPECT_LT(r.sent_ns(1) - r.sent_ns(0), 5 * sim::ms) << "XOFF forgotten";
    EXPECT_EQ(field(r.s, 8), "No - Timed Out.");
}

TEST(SendCodedByte, XoffIsIgnoredInXmodem) {
    SendAfterXoff r(false, "a");
    ASSERT_TRUE(r.s.run_until_exit(5000));
    ASSERT_EQ(r.s.peer(3).sent_text(), "a");
    EXPECT_LT(r.sent_ns(0) - r.t0, 5 * sim::ms);
    EXPECT_FALSE(SendWindow.xoff_received);
}

}  // namespace

namespace {

// What each byte means where the sender is: the whole table, a failure
// naming its cell.
TEST(AnswerTable, EveryPlaceAndByte) {
    using H = Heard;
    const int bytes_in[] = {ack, nak, can, xon, xoff, 'C', 0x57, 0, 3, 4, 'A'};
    const char* byte_names[] = {"ACK", "NAK", "CAN", "XON", "XOFF", "C", "W", "0", "3", "4", "A"};
    const Where places[] = {Where::start, Where::xmodem_block, Where::xmodem_wait,
                            Where::ravelin, Where::xmodem_eot, Where::ravelin_eot};
    const char* place_names[] = {"start", "xmodem_block", "xmodem_wait", "ravelin", "xmodem_eot", "ravelin_eot"};
    const H o = H::other;
    const H expected[6][11] = {
        //  ACK                NAK       CAN        XON      XOFF     C                   W                   0            3            4  A
        {o, H::request_checksum, H::cancel, o, o, H::request_crc, H::request_ravelin, o, o, o, o},   // start
        {H::before_its_time, H::nak, H::cancel, o, o, H::before_its_time, o, o, o, o, o},           // xmodem_block
        {H::ack, H::nak, H::cancel, o, o, H::request_again, o, o, o, o, o},                          // xmodem_wait
        {H::ack, H::nak, H::cancel, H::xon, H::xoff, o, o, H::sequence, H::sequence, o, o},          // ravelin
        {H::ack, H::nak, H::cancel, H::flow, H::flow, o, o, o, o, o, o},                              // xmodem_eot
        {H::ack, H::nak, H::cancel, H::flow, H::flow, o, o, H::sequence, H::sequence, o, o},          // ravelin_eot
    };
    for (int p = 0; p < 6; ++p)
        for (int b = 0; b < 11; ++b)
            EXPECT_EQ(int(hear(places[p], uint8_t(bytes_in[b]))), int(expected[p][b]))
                << place_names[p] << " x " << byte_names[b];
}

}  // namespace

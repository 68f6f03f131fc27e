// The CTS wait as the user meets it: typed keys in the main loop, and one
// Esc or Ctrl-X that gets the user out of a transfer on a line whose CTS
// stays low.
#include <gtest/gtest.h>

#include <string>

#include "program_fixture.h"
#include "sim/sim.h"
#include "transfer/receiver.h"
#include "transfer/sender.h"
#include "transfer_rig.h"

namespace {

using sim::ms;
using fixture::boot;

const std::string notice = "Waiting for CTS - Esc gives up";

bool notice_shown(const sim::Sim& s) { return s.row(25).substr(0, notice.size()) == notice; }

// An Esc typed ahead is data like any other key: with CTS low, "a", Esc,
// "b" all go out, in order, once CTS comes; none of them is lost to the
// notice that appears meanwhile.
TEST(CtsWaitInTheTerminal, EscTypedAheadIsData) {
    sim::Sim s;
    sim::Peer& peer = s.peer(3);
    boot(s);
    const size_t before = peer.sent.size();
    peer.set_cts(false);
    s.keys("a\x1b" "b");
    ASSERT_TRUE(s.run_until([&] { return notice_shown(s); }, 5000));
    s.run_for_ms(2000);
    EXPECT_EQ(peer.sent_since(before), "");
    peer.set_cts(true);
    s.run_for_ms(100);
    EXPECT_EQ(peer.sent_since(before), "a\x1b" "b");
    EXPECT_FALSE(notice_shown(s));
    EXPECT_EQ(fixture::lead_of(s.row(25)), fixture::status_lead);
}

// Twenty keys typed while CTS is low: one waits in write_byte, fifteen in
// the BIOS buffer, four behind them. An Esc pressed after the notice still
// gives up the waiting key; the others go out once CTS comes.
TEST(CtsWaitInTheTerminal, EscBehindAFullKeyboardBufferGivesUp) {
    sim::Sim s;
    sim::Peer& peer = s.peer(3);
    boot(s);
    const size_t before = peer.sent.size();
    peer.set_cts(false);
    const std::string typed = "abcdefghijklmnopqrst";
    s.keys(typed);
    ASSERT_TRUE(s.run_until([&] { return notice_shown(s); }, 5000));
    s.key(27);
    ASSERT_TRUE(s.run_until([&] { return !notice_shown(s); }, 1000)) << "Esc found behind 19 keys";
    peer.set_cts(true);
    s.run_for_ms(200);
    EXPECT_EQ(peer.sent_since(before), typed.substr(1));
}

struct GiveUpCase {
    const char* name;
    bool sending;
    uint8_t key;  // pressed once, after the notice
};

class OneKeyEndsATransfer : public ::testing::TestWithParam<GiveUpCase> {};

// CTS low through a whole transfer: one Esc (or the transfer's Ctrl-X)
// after the first notice ends it at once. Nothing goes out, no second
// notice comes, and no file is left behind.
TEST_P(OneKeyEndsATransfer, OnALineWithoutCts) {
    const GiveUpCase& c = GetParam();
    sim::Sim s;
    sim::Peer& peer = s.peer(1);
    s.put_file("SEND.BIN", rig::pattern(3 * 128));
    bool returned = false;
    int notices = 0;
    bool was_shown = false;
    // A receiver that asks for CRC Xmodem again and again, as one does.
    if (c.sending) {
        for (int i = 0; i < 20; i++) peer.send_at(int64_t(500 + 3000 * i) * ms, "C");
    }
    s.start([&] {
        rig::open_line();
        s.peer(1).set_cts(false);
        if (c.sending) send_file();
        else receive_file();
        returned = true;
        close_port();
    });
    s.keys(c.sending ? "send.bin" : "in.bin");
    s.enter();
    auto count_notices = [&] {
        bool shown = notice_shown(s);
        if (shown && !was_shown) notices++;
        was_shown = shown;
        return shown;
    };
    ASSERT_TRUE(s.run_until(count_notices, 10'000));
    const int64_t pressed = s.now_ns();
    s.key(c.key);
    ASSERT_TRUE(s.run_until([&] { count_notices(); return returned; }, 60'000));
    EXPECT_LT(s.now_ns() - pressed, 200 * ms) << "out at once";
    EXPECT_EQ(notices, 1);
    EXPECT_EQ(peer.sent_text(), "");
    EXPECT_EQ(fixture::lead_of(s.row(25)), fixture::status_lead);
    EXPECT_EQ(s.text_at(36, 3, 43), std::string(43, ' ')) << "the panel is gone";
    EXPECT_FALSE(s.file_present("IN.BIN"));
    EXPECT_EQ(ActiveSettings.data_bits, rig::user_data_bits);
}

INSTANTIATE_TEST_SUITE_P(CtsWait, OneKeyEndsATransfer,
                         ::testing::Values(GiveUpCase{"receive_esc", false, 27},
                                           GiveUpCase{"receive_ctrl_x", false, 0x18},
                                           GiveUpCase{"send_esc", true, 27},
                                           GiveUpCase{"send_ctrl_x", true, 0x18}),
                         [](const ::testing::TestParamInfo<GiveUpCase>& i) { return std::string(i.param.name); });

// The give-up lasts only for the transfer it happened in: the next one
// waits for CTS again, and once CTS is back its bytes go out.
TEST(CtsWait, TheNextTransferStartsAfresh) {
    sim::Sim s;
    sim::Peer& peer = s.peer(1);
    int receptions = 0;
    s.start([&] {
        rig::open_line();
        s.peer(1).set_cts(false);
        receive_file();
        receptions++;
        receive_file();
        receptions++;
        close_port();
    });
    s.keys("in.bin");
    s.enter();
    ASSERT_TRUE(s.run_until([&] { return notice_shown(s); }, 10'000));
    s.key(27);
    ASSERT_TRUE(s.run_until([&] { return receptions == 1; }, 10'000));
    EXPECT_EQ(peer.sent_text(), "");
    s.keys("in.bin");
    s.enter();
    s.run_for_ms(1000);
    peer.set_cts(true);
    ASSERT_TRUE(s.run_until([&] { return !peer.sent.empty(); }, 10'000));
    EXPECT_EQ(peer.sent_text(), "\x57");
    s.key(0x18);
    ASSERT_TRUE(s.run_until([&] { return receptions == 2; }, 60'000));
}

}  // namespace

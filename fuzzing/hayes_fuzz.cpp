// The Hayes modem: its AT command interpreter and the data-mode +++ guard,
// bytes from the terminal with a virtual clock, and the transport's events.
//
// Input: a list of steps. A step byte below 0x80 is followed by that many
// + 1 bytes from the terminal, 1 ms apart; 0x80 to 0xBF lets time pass
// (the low bits squared, in 20 ms); 0xC0 and up is a transport or line
// event. Checks:
// - the modem leaves data mode for command mode only after a guard time of
//   silence, three escape characters each within the guard time of the
//   one before, and a guard time of silence again (or DTR dropped with &D1);
// - in data mode every byte from the terminal goes on to the far side;
// - ticks at the deadlines move it into the future: a host loop waiting
//   for it never spins;
// - a dial request names a host and a numeric port.
#include <climits>
#include <vector>

#include "fuzz_common.h"
#include "host/line/hayes.h"

namespace {

constexpr int64_t ms = 1'000'000;
using Mode = host::HayesModem::Mode;

struct Byte {
    uint8_t b;
    int64_t t;
};

struct Harness {
    host::HayesModem m;
    int64_t now = 0;
    std::vector<Byte> since_online;  // terminal bytes in data mode
    int64_t online_since = 0;
    Mode mode_before = Mode::command;
    bool dtr_drop = false;  // the step was DTR falling

    void check_requests() {
        for (const host::HayesRequest& r : m.requests) {
            if (r.kind != host::HayesRequest::dial) continue;
            FUZZ_CHECK(!r.host.empty(), "a dial request without a host");
            FUZZ_CHECK(!r.port.empty(), "a dial request without a port");
            for (char c : r.port) FUZZ_CHECK(c >= '0' && c <= '9', "dial port \"%s\"", r.port.c_str());
        }
        m.requests.clear();
        m.to_dte.clear();
        m.to_remote.clear();
    }

    // Called after every step: what changed in the mode must be allowed.
    void after_step() {
        if (mode_before != Mode::online && m.mode == Mode::online) {
            since_online.clear();
            online_since = now;
        }
        if (mode_before == Mode::online && m.mode == Mode::online_command && !dtr_drop) check_escape();
        if (m.mode != Mode::online) since_online.clear();
        mode_before = m.mode;
        dtr_drop = false;
        check_requests();
    }

    void check_escape() {
        int64_t guard = int64_t(m.s[12]) * 20 * ms;
        uint8_t escape = m.s[2];
        size_t n = since_online.size();
        FUZZ_CHECK(n >= 3, "left data mode after %zu bytes", n);
        const Byte* last = &since_online[n - 3];
        for (int i = 0; i < 3; i++)
            FUZZ_CHECK(last[i].b == escape, "left data mode after byte %02X, not the escape %02X", last[i].b,
                       escape);
        int64_t before = n > 3 ? since_online[n - 4].t : online_since;
        FUZZ_CHECK(last[0].t - before >= guard, "escape %lld ms after data, guard %lld ms",
                   (long long)((last[0].t - before) / ms), (long long)(guard / ms));
        for (int i = 1; i < 3; i++)
            FUZZ_CHECK(last[i].t - last[i - 1].t < guard, "escape characters %lld ms apart, guard %lld ms",
                       (long long)((last[i].t - last[i - 1].t) / ms), (long long)(guard / ms));
        FUZZ_CHECK(now - last[2].t >= guard, "command mode %lld ms after the escape, guard %lld ms",
                   (long long)((now - last[2].t) / ms), (long long)(guard / ms));
    }

    void from_dte(uint8_t b) {
        bool data_mode = m.mode == Mode::online;
        size_t before = m.to_remote.size();
        host::hayes_from_dte(m, b, now);
        if (data_mode) {
            FUZZ_CHECK(m.to_remote.size() == before + 1 && uint8_t(m.to_remote.back()) == b,
                       "byte %02X in data mode did not go to the far side", b);
            since_online.push_back({b, now});
        }
        after_step();
    }

    // Time passes up to `until`, with a tick at every deadline on the way.
    // A tick may leave a deadline at the same moment (S7=0 gives up a call
    // at once), but a few ticks at one moment must settle it.
    void pass(int64_t until) {
        int same_moment = 0;
        for (;;) {
            int64_t next = host::hayes_deadline(m);
            if (next > until) break;
            if (next > now) now = next, same_moment = 0;
            FUZZ_CHECK(++same_moment <= 4, "ticks at %lld ms leave the deadline at %lld ms",
                       (long long)(now / ms), (long long)(next / ms));
            host::hayes_tick(m, now);
            after_step();
        }
        if (until > now) now = until;
        host::hayes_tick(m, now);
        after_step();
    }

    void event(uint8_t e, fuzz::Reader& in) {
        switch (e & 0x0F) {
        case 0: host::hayes_call_connected(m, now); break;
        case 1: host::hayes_call_failed(m, host::HayesResult::busy, now); break;
        case 2: host::hayes_call_failed(m, host::HayesResult::no_answer, now); break;
        case 3: host::hayes_call_failed(m, host::HayesResult::no_dialtone, now); break;
        case 4: host::hayes_carrier_lost(m, now); break;
        case 5: host::hayes_incoming_call(m, now); break;
        case 6: host::hayes_caller_gone(m, now); break;
        case 7:
            dtr_drop = m.dtr;
            host::hayes_set_dtr(m, false, now);
            break;
        case 8: host::hayes_set_dtr(m, true, now); break;
        case 9: {
            static const int32_t rates[] = {300, 1200, 2400, 9600, 0, -5, 115200, 14400};
            host::hayes_set_rate(m, rates[in.byte() & 7]);
            break;
        }
        default: {
            std::string far = in.bytes(in.byte() & 0x3F);
            host::hayes_from_remote(m, reinterpret_cast<const uint8_t*>(far.data()), far.size());
            break;
        }
        }
        (void)host::hayes_dcd(m);
        (void)host::hayes_ri(m, now);
        (void)host::hayes_can_take_call(m);
        (void)host::hayes_wants_remote_data(m);
        after_step();
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::Reader in{data, size};
    Harness h;
    host::hayes_power_on(h.m);
    host::hayes_set_dtr(h.m, true, 0);
    while (!in.done()) {
        uint8_t step = in.byte();
        if (step < 0x80) {
            std::string bytes = in.bytes(size_t(step) + 1);
            for (unsigned char b : bytes) {
                h.pass(h.now + 1 * ms);
                h.from_dte(b);
            }
        } else if (step < 0xC0) {
            int64_t n = step & 0x3F;
            h.pass(h.now + n * n * 20 * ms);
        } else {
            h.event(step, in);
        }
    }
    h.pass(h.now + 120'000 * ms);
    return 0;
}

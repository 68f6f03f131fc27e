// The Hayes modem: the AT command interpreter, result codes, S registers,
// the +++ escape, rings and the call states, as a byte-in, byte-out core
// driven by the clock passed in. It owns no socket: it asks its transport
// for a call (requests) and is told what became of it (the hayes_call_*
// events), so it is tested with no network at all.
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

namespace host {

// Numeric codes as a Hayes modem gives them.
enum class HayesResult : uint8_t {
    ok = 0,
    connect = 1,
    ring = 2,
    no_carrier = 3,
    error = 4,
    no_dialtone = 6,
    busy = 7,
    no_answer = 8,
};

struct HayesRequest {
    enum Kind : uint8_t { dial, answer, hangup } kind;
    std::string host;  // dial: where to
    std::string port;
    bool telnet = true;
};

struct HayesModem {
    enum class Mode : uint8_t { command, dialing, answering, online, online_command };

    // settings (ATZ and AT&F put them back)
    bool echo = true, quiet = false, verbose = true;
    int x_level = 4, speaker = 1, volume = 2;
    int dcd_mode = 1;  // &C
    int dtr_mode = 2;  // &D
    uint8_t s[64] = {};
    int selected = 0;  // ATSn without = or ?

    // state
    Mode mode = Mode::command;
    bool dtr = false;
    int32_t rate = 9600;  // the programmed DTE rate, shown in CONNECT
    std::string line;     // the command line after "AT"
    bool in_line = false;
    bool got_a = false;
    std::string last_line;  // for A/
    int64_t last_data_ns = 0;
    int plus_count = 0;
    int64_t last_plus_ns = 0;
    bool ringing = false;
    int64_t next_ring_ns = 0, ri_until_ns = 0;
    int64_t call_deadline_ns = 0;

    // output
    std::deque<uint8_t> to_dte;          // echo, results, remote data
    // The last run of remote data in to_dte, and how much came after it.
    size_t remote_run = 0, after_run = 0;
    std::string to_remote;               // online data for the transport
    std::vector<HayesRequest> requests;  // for the transport, in order

    // For a log of the calls (gannet --modem-on): the last result codes
    // given, ATQ1's silent ones too, counted; and the last dial string.
    static constexpr uint32_t recent_results = 8;
    HayesResult recent[recent_results] = {};
    uint32_t results = 0;
    std::string dialled;
    uint32_t dials = 0;
};

void hayes_power_on(HayesModem& m);

// The terminal side.
void hayes_from_dte(HayesModem& m, uint8_t byte, int64_t now);
void hayes_set_dtr(HayesModem& m, bool on, int64_t now);
void hayes_set_rate(HayesModem& m, int32_t rate);
bool hayes_dcd(const HayesModem& m);
bool hayes_ri(const HayesModem& m, int64_t now);

// Time passes: guard times, rings, the wait for carrier.
void hayes_tick(HayesModem& m, int64_t now);
// The next clock value at which hayes_tick has something to do.
int64_t hayes_deadline(const HayesModem& m);

// The transport side.
void hayes_call_connected(HayesModem& m, int64_t now);
void hayes_call_failed(HayesModem& m, HayesResult why, int64_t now);
void hayes_carrier_lost(HayesModem& m, int64_t now);
bool hayes_can_take_call(const HayesModem& m);
void hayes_incoming_call(HayesModem& m, int64_t now);
void hayes_caller_gone(HayesModem& m, int64_t now);
// Data from the far side: shown only while online in data mode.
bool hayes_wants_remote_data(const HayesModem& m);
void hayes_from_remote(HayesModem& m, const uint8_t* bytes, size_t n);
// Remote data not yet taken by the UART is dropped (the carrier went, or
// the peer flushed its output with a telnet Synch); results stay.
void hayes_drop_remote_data(HayesModem& m);

// What a dial string (after ATD and its T or P) calls. Only digits and
// dialling characters make a phone number: it calls its phone-book entry,
// or nowhere (`phone_number` true, false returned). A string with a dot, a
// colon, a letter other than W, or "tcp:" is a host. false for a string
// that calls nothing; anything else is no destination at all (ERROR).
bool hayes_destination(const std::string& dial, HayesRequest* r, bool* phone_number);

// The phonebook of --phonebook FILE: lines "NUMBER HOST[:PORT]" (blank
// lines and lines starting with # are skipped). A dialled number found
// there calls that host. Only a regular file of bounded size and line
// length is read: false with a one-line message when the file cannot be
// read, is not such a file or has a bad line (a host that cannot be
// dialled, a port outside 1 to 65535); the old phonebook then stays. The
// message is raw: its reader makes it printable.
bool set_phonebook(const std::string& path, std::string* error);
constexpr size_t phonebook_max_bytes = 256 * 1024;
constexpr size_t phonebook_max_line = 1024;

}  // namespace host

#include "host/line/telnet_filter.h"

namespace host {

namespace {

void say(std::string* reply, uint8_t command, uint8_t option) {
    *reply += char(telnet::iac);
    *reply += char(command);
    *reply += char(option);
}

// Inside a subnegotiation a lone 255 would start a command, so a value byte of 255 goes out as 255
// 255.
void put_doubled(std::string* out, uint8_t b) {
    *out += char(b);
    if (b == telnet::iac) *out += char(telnet::iac);
}

// NAWS: the size of the terminal area, once we agreed to tell it.
void send_window_size(std::string* reply) {
    *reply += char(telnet::iac);
    *reply += char(telnet::sb);
    *reply += char(telnet::opt_naws);
    put_doubled(reply, uint8_t(telnet::window_columns >> 8));
    put_doubled(reply, uint8_t(telnet::window_columns & 0xFF));
    put_doubled(reply, uint8_t(telnet::window_rows >> 8));
    put_doubled(reply, uint8_t(telnet::window_rows & 0xFF));
    *reply += char(telnet::iac);
    *reply += char(telnet::se);
}

// The pointer is kept, not the text, so the caller's string must outlive its use here.
const char* terminal_type = nullptr;

bool terminal_type_set() { return terminal_type != nullptr && *terminal_type != 0; }

// TTYPE: SEND is answered with IS and our one type, as often as asked (the
// same name twice ends a server's walk through our list).
void send_terminal_type(const uint8_t* data, size_t n, std::string* reply) {
    if (n < 1 || data[0] != telnet::ttype_send) return;
    *reply += char(telnet::iac);
    *reply += char(telnet::sb);
    *reply += char(telnet::opt_ttype);
    *reply += char(telnet::ttype_is);
    for (const char* c = terminal_type; *c; c++) put_doubled(reply, uint8_t(*c));
    *reply += char(telnet::iac);
    *reply += char(telnet::se);
}

// The peer's longest: SEND, or IS and a name of up to 40 characters
// (RFC 1091); NAWS's two sizes; nothing for the others.
constexpr size_t ttype_longest = 41, naws_longest = 4;

//   code                 offer  ask    we_may him_may
constexpr TelnetOption options[] = {
    {telnet::opt_binary, true, true, true, true, nullptr, nullptr, nullptr, 0},
    {telnet::opt_sga, true, true, true, true, nullptr, nullptr, nullptr, 0},
    // We never echo ourselves: a server that echoes is what the user needs.
    {telnet::opt_echo, false, false, false, true, nullptr, nullptr, nullptr, 0},
    {telnet::opt_naws, true, false, true, false, send_window_size, nullptr, nullptr, naws_longest},
    {telnet::opt_ttype, false, false, true, false, nullptr, send_terminal_type, terminal_type_set, ttype_longest},
};
constexpr size_t option_count = sizeof options / sizeof options[0];
static_assert(option_count <= telnet_max_options);
static_assert(ttype_longest < telnet_max_subnegotiation && naws_longest < telnet_max_subnegotiation);

int find(uint8_t option) {
    for (size_t i = 0; i < option_count; i++)
        if (options[i].code == option) return int(i);
    return -1;
}

// The peer asks or tells; we answer only when a state changes, so two
// sides of this kind never loop.
void negotiate(TelnetFilter& f, uint8_t command, uint8_t option, std::string* reply) {
    int w = find(option);
    const TelnetOption* o = w < 0 ? nullptr : &options[w];
    switch (command) {
    case telnet::do_:
        // Refuses an option that is unknown, not allowed on our side, or unavailable now, such as
        // the terminal type before a name is set.
        if (!o || !o->we_may || (o->available && !o->available())) {
            say(reply, telnet::wont, option);
        } else {
            TelnetQ was = f.us[w];
            // From want_yes our WILL has already gone out, so the peer's DO is its answer and gets
            // none back.
            if (was == TelnetQ::no) say(reply, telnet::will, option);
            f.us[w] = TelnetQ::yes;
            // Runs on the change to yes, after any WILL, so the window size follows the agreement.
            // A repeated DO sends nothing.
            if (was != TelnetQ::yes && o->on_enabled) o->on_enabled(reply);
        }
        break;
    case telnet::dont:
        if (!o) break;  // already off
        // From want_yes, DONT is a refusal of our offer and needs no reply; only an option in
        // force is confirmed as off.
        if (f.us[w] == TelnetQ::yes) say(reply, telnet::wont, option);
        f.us[w] = TelnetQ::no;
        break;
    case telnet::will:
        if (!o || !o->him_may) {
            say(reply, telnet::dont, option);
        } else {
            // The same rule for the peer's side: an unasked WILL gets a DO, while one that answers
            // our own DO is just recorded.
            if (f.him[w] == TelnetQ::no) say(reply, telnet::do_, option);
            f.him[w] = TelnetQ::yes;
        }
        break;
    case telnet::wont:
        if (!o) break;
        if (f.him[w] == TelnetQ::yes) say(reply, telnet::dont, option);
        f.him[w] = TelnetQ::no;
        break;
    }
}

void subnegotiation(TelnetFilter& f, std::string* reply) {
    // Guarantees the option code in the first byte, and keeps the length minus one below from
    // wrapping around.
    if (f.sb_length == 0) return;
    int w = find(f.sb_data[0]);
    // Only what we agreed to do is answered.
    if (w < 0 || !options[w].on_subnegotiation || f.us[w] != TelnetQ::yes) return;
    options[w].on_subnegotiation(f.sb_data + 1, f.sb_length - 1, reply);
}

void data_byte(TelnetFilter& f, uint8_t b, std::string* data) {
    // During a Synch data is thrown away while commands are still obeyed, which is how the Data
    // Mark gets recognised.
    if (f.synch) return;
    // Outside binary mode CR NUL means a bare CR.
    bool drop = f.after_cr && b == 0 && !telnet_him(f, telnet::opt_binary);
    // Kept in the filter, so a CR ending one read and a NUL starting the next still pair up. CR
    // NUL NUL yields CR NUL: only the first NUL is dropped.
    f.after_cr = b == '\r';
    if (!drop) *data += char(b);
}

size_t longest_subnegotiation(uint8_t option) {
    int w = find(option);
    return w < 0 ? telnet_max_subnegotiation - 1 : options[w].longest_subnegotiation;
}

// A byte past the option's longest is not the subnegotiation's: it and
// what follows are data again.
void sb_byte(TelnetFilter& f, uint8_t b, std::string* data) {
    if (f.sb_length == 0 || f.sb_length <= longest_subnegotiation(f.sb_data[0])) {
        f.sb_data[f.sb_length++] = b;
        return;
    }
    f.subnegotiations_cut++;
    f.state = TelnetFilter::State::data;
    data_byte(f, b, data);
}

}  // namespace

void telnet_set_terminal_type(const char* name) { terminal_type = name; }

const TelnetOption* telnet_options(size_t* count) {
    *count = option_count;
    return options;
}

void telnet_start(TelnetFilter& f, std::string* reply) {
    f = TelnetFilter{};
    for (size_t i = 0; i < option_count; i++) {
        if (options[i].offer) {
            // want_yes marks a request already sent, so the peer's agreement is not taken for a
            // new request and answered again.
            f.us[i] = TelnetQ::want_yes;
            say(reply, telnet::will, options[i].code);
        }
        if (options[i].ask) {
            f.him[i] = TelnetQ::want_yes;
            say(reply, telnet::do_, options[i].code);
        }
    }
}

// True only once agreed; an offer still waiting for its answer counts as no.
bool telnet_us(const TelnetFilter& f, uint8_t option) {
    int w = find(option);
    return w >= 0 && f.us[w] == TelnetQ::yes;
}

bool telnet_him(const TelnetFilter& f, uint8_t option) {
    int w = find(option);
    return w >= 0 && f.him[w] == TelnetQ::yes;
}

void telnet_urgent(TelnetFilter& f) { f.synch = true; }

void telnet_receive(TelnetFilter& f, const uint8_t* in, size_t n, std::string* data, std::string* reply) {
    using S = TelnetFilter::State;
    for (size_t i = 0; i < n; i++) {
        uint8_t b = in[i];
        switch (f.state) {
        case S::data:
            if (b == telnet::iac) f.state = S::iac;
            else data_byte(f, b, data);
            break;
        case S::iac:
            f.state = S::data;
            if (b == telnet::iac) {
                data_byte(f, b, data);
            } else if (b >= telnet::will) {
                f.command = b;
                f.state = S::option;
            } else if (b == telnet::sb) {
                f.sb_length = 0;
                f.state = S::sb;
            } else if (b == telnet::dm) {
                f.synch = false;
            } else if (b == telnet::brk) {
                f.breaks++;
            }
            // NOP, GA, AYT, IP and the rest: nothing for a serial line
            break;
        case S::option:
            negotiate(f, f.command, b, reply);
            f.state = S::data;
            break;
        case S::sb:
            if (b == telnet::iac) f.state = S::sb_iac;
            else sb_byte(f, b, data);
            break;
        case S::sb_iac:
            if (b == telnet::se) {
                f.state = S::data;
                subnegotiation(f, reply);
            } else {
                f.state = S::sb;
                if (b == telnet::iac) sb_byte(f, b, data);
            }
            break;
        }
    }
}

void telnet_encode(const TelnetFilter& f, uint8_t byte, std::string* out) {
    *out += char(byte);
    // Binary is in the option table, so find() cannot give -1 here. With binary off, CR goes out
    // as CR NUL, the form data_byte() undoes on receipt.
    if (byte == telnet::iac) *out += char(telnet::iac);
    else if (byte == '\r' && f.us[find(telnet::opt_binary)] == TelnetQ::no) *out += '\0';
}

void telnet_encode_break(std::string* out) {
    *out += char(telnet::iac);
    *out += char(telnet::brk);
}

}  // namespace host

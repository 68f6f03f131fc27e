#include "host/line/hayes.h"

#include "host/line/line_common.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <map>

namespace host {

namespace {

constexpr int64_t ms = 1'000'000;
constexpr int64_t ring_period_ns = 6000 * ms;  // two seconds on, four off
constexpr int64_t ring_on_ns = 2000 * ms;
constexpr size_t max_line = 255;

// S registers
enum : int { s_rings_to_answer = 0, s_ring_count = 1, s_escape = 2, s_cr = 3, s_lf = 4, s_bs = 5,
             s_wait_carrier = 7, s_guard = 12 };

std::map<std::string, std::string> phonebook;

void defaults(HayesModem& m) {
    m.echo = true;
    m.quiet = false;
    m.verbose = true;
    m.x_level = 4;
    m.speaker = 1;
    m.volume = 2;
    m.dcd_mode = 1;
    m.dtr_mode = 2;
    for (uint8_t& r : m.s) r = 0;
    m.s[s_escape] = '+';
    m.s[s_cr] = 13;
    m.s[s_lf] = 10;
    m.s[s_bs] = 8;
    m.s[6] = 2;
    m.s[s_wait_carrier] = 50;
    m.s[8] = 2;
    m.s[9] = 6;
    m.s[10] = 14;
    m.s[11] = 95;
    m.s[s_guard] = 50;  // 50ths of a second
    m.selected = 0;
}

int64_t guard_ns(const HayesModem& m) { return int64_t(m.s[s_guard]) * 20 * ms; }

void out(HayesModem& m, const std::string& text) {
    m.to_dte.insert(m.to_dte.end(), text.begin(), text.end());
    if (m.remote_run > 0) m.after_run += text.size();
}
void out(HayesModem& m, char c) {
    m.to_dte.push_back(uint8_t(c));
    if (m.remote_run > 0) m.after_run++;
}

std::string crlf(const HayesModem& m) { return std::string{char(m.s[s_cr]), char(m.s[s_lf])}; }

// A line of information (ATI, ATSn?): framed like a verbose result.
void info(HayesModem& m, const std::string& text) {
    if (m.quiet) return;
    if (m.verbose) out(m, crlf(m));
    out(m, text + crlf(m));
}

// Rockwell's numbering of the connect rates.
int connect_code(int32_t rate) {
    struct Code {
        int32_t rate;
        int code;
    };
    static constexpr Code codes[] = {{1200, 5},   {600, 9},    {2400, 10},   {4800, 11},  {9600, 12},
                                     {7200, 13},  {12000, 14}, {14400, 15},  {19200, 16}, {38400, 17},
                                     {57600, 18}, {115200, 19}};
    for (const Code& c : codes)
        if (c.rate == rate) return c.code;
    return 1;
}

void result(HayesModem& m, HayesResult r) {
    // What the X level lets through: the extended codes fall back to NO CARRIER.
    if (r == HayesResult::no_dialtone && m.x_level != 2 && m.x_level != 4) r = HayesResult::no_carrier;
    if ((r == HayesResult::busy || r == HayesResult::no_answer) && m.x_level < 3) r = HayesResult::no_carrier;
    m.recent[m.results % HayesModem::recent_results] = r;
    m.results++;
    if (m.quiet) return;
    bool rated = r == HayesResult::connect && m.x_level >= 1;
    if (!m.verbose) {
        int code = rated ? connect_code(m.rate) : int(r);
        out(m, std::to_string(code) + char(m.s[s_cr]));
        return;
    }
    static const char* const names[] = {"OK",    "CONNECT", "RING",        "NO CARRIER", "ERROR",
                                        "",      "NO DIALTONE", "BUSY",    "NO ANSWER"};
    std::string text = names[int(r)];
    if (rated) {
        text += ' ';
        text += std::to_string(m.rate);
    }
    out(m, crlf(m) + text + crlf(m));
}

bool in_call(const HayesModem& m) { return m.mode != HayesModem::Mode::command; }

void stop_ringing(HayesModem& m) {
    m.ringing = false;
    m.ri_until_ns = 0;
    m.s[s_ring_count] = 0;
}

// Ends the call in whatever state it is; what the far side sent and the
// UART has not taken goes with the carrier.
void hang_up(HayesModem& m) {
    if (in_call(m)) m.requests.push_back({HayesRequest::hangup, "", "", true});
    hayes_drop_remote_data(m);
    m.mode = HayesModem::Mode::command;
    m.plus_count = 0;
    m.to_remote.clear();
}

void answer(HayesModem& m, int64_t now) {
    m.requests.push_back({HayesRequest::answer, "", "", true});
    m.mode = HayesModem::Mode::answering;
    m.call_deadline_ns = now + int64_t(m.s[s_wait_carrier]) * 1000 * ms;
    m.ringing = false;
    m.ri_until_ns = 0;
}

std::string upper(std::string s) {
    for (char& c : s) c = char(std::toupper(uint8_t(c)));
    return s;
}

std::string trim(const std::string& s) {
    size_t a = s.find_first_not_of(" \t");
    if (a == std::string::npos) return "";
    size_t b = s.find_last_not_of(" \t");
    return s.substr(a, b - a + 1);
}

std::string phone_number(const std::string& s) {
    std::string n;
    for (char c : s)
        if (c != ' ' && c != '-' && c != '(' && c != ')' && c != '.') n += c;
    return n;
}

// What a modem dials on a telephone line: digits, tone keys and the wait,
// flash and pause characters.
bool dialling_character(char c) {
    return std::isdigit(uint8_t(c)) || std::strchr(" -(),;W@!*#w", c) != nullptr;
}

bool looks_like_host(const std::string& s) {
    for (char c : s)
        if (c == '.' || c == ':' || (std::isalpha(uint8_t(c)) && c != 'W' && c != 'w')) return true;
    return false;
}

// "host", "host:port", "tcp:host:port", with the port 1 to 65535.
bool parse_host(std::string text, HayesRequest* r) {
    r->telnet = true;
    if (upper(text.substr(0, 4)) == "TCP:") {
        r->telnet = false;
        text = text.substr(4);
    }
    r->port = "23";
    // "[v6 address]:port", "host:port"; a bare v6 address has no port
    size_t colon = std::string::npos;
    if (!text.empty() && text[0] == '[') {
        size_t close = text.find(']');
        if (close == std::string::npos) return false;
        if (close + 1 < text.size() && text[close + 1] != ':') return false;
        if (close + 1 < text.size()) colon = close + 1;
    } else if (text.find(':') == text.rfind(':')) {
        colon = text.find(':');
    }
    if (colon != std::string::npos) {
        r->port = text.substr(colon + 1);
        text = text.substr(0, colon);
        if (parse_port(r->port) == 0) return false;
    }
    if (text.size() >= 2 && text.front() == '[' && text.back() == ']') text = text.substr(1, text.size() - 2);
    r->host = text;
    return !text.empty();
}

// Digits after a command letter; absent is 0.
int number(const std::string& s, size_t& i) {
    int v = 0;
    bool any = false;
    while (i < s.size() && std::isdigit(uint8_t(s[i]))) {
        v = v * 10 + (s[i++] - '0');
        if (v > 999) v = 999;
        any = true;
    }
    return any ? v : 0;
}

std::string three_digits(int v) {
    char text[8];
    std::snprintf(text, sizeof text, "%03d", v);
    return text;
}

// Runs one command line (what followed "AT"). The result is given here
// unless the line starts a call, whose result comes when it is decided.
void execute(HayesModem& m, const std::string& raw, int64_t now) {
    using Mode = HayesModem::Mode;
    std::string s = upper(raw);
    size_t i = 0;
    auto fail = [&] { result(m, HayesResult::error); };
    while (i < s.size()) {
        char c = s[i++];
        if (c == ' ') continue;
        switch (c) {
        case 'E': m.echo = number(s, i) != 0; break;
        case 'Q': m.quiet = number(s, i) != 0; break;
        case 'V': m.verbose = number(s, i) != 0; break;
        case 'X': {
            int v = number(s, i);
            if (v > 4) return fail();
            m.x_level = v;
            break;
        }
        case 'M': m.speaker = number(s, i); break;
        case 'L': m.volume = number(s, i); break;
        case 'B': case 'N': case 'W': case 'Y': case 'T': case 'P': number(s, i); break;
        case 'I': {
            int v = number(s, i);
            if (v == 0) info(m, "Gannet modem emulator");
            else if (v == 3) info(m, "Hayes compatible, calls out by telnet");
            break;
        }
        case 'H': {
            bool had_call = in_call(m);
            if (number(s, i) == 0) {
                hang_up(m);
                if (had_call) {
                    result(m, HayesResult::no_carrier);
                    return;
                }
            }
            break;
        }
        case 'Z':
            hang_up(m);
            defaults(m);
            result(m, HayesResult::ok);
            return;  // the rest of the line is not looked at
        case 'O':
            number(s, i);
            if (m.mode == Mode::online_command) {
                m.mode = Mode::online;
                m.plus_count = 0;
                m.last_data_ns = now;
                result(m, HayesResult::connect);
            } else {
                result(m, HayesResult::no_carrier);
            }
            return;
        case 'A':
            if (in_call(m)) return fail();
            if (!m.ringing) {
                result(m, HayesResult::no_carrier);
                return;
            }
            answer(m, now);
            return;
        case 'D': {
            if (in_call(m)) return fail();
            if (i < s.size() && (s[i] == 'T' || s[i] == 'P')) i++;
            m.dialled = raw.substr(i);
            m.dials++;
            HayesRequest r{HayesRequest::dial, "", "", true};
            bool phone = false;
            if (!hayes_destination(raw.substr(i), &r, &phone)) {
                if (!phone) return fail();
                // A telephone number with no entry: there is no telephone
                // line to call it on.
                stop_ringing(m);
                result(m, HayesResult::no_carrier);
                return;
            }
            stop_ringing(m);
            m.requests.push_back(r);
            m.mode = Mode::dialing;
            m.call_deadline_ns = now + int64_t(m.s[s_wait_carrier]) * 1000 * ms;
            return;
        }
        case 'S': {
            int reg = (i < s.size() && std::isdigit(uint8_t(s[i]))) ? number(s, i) : m.selected;
            if (reg >= int(sizeof m.s)) return fail();
            m.selected = reg;
            if (i < s.size() && s[i] == '=') {
                i++;
                int v = number(s, i);
                if (v > 255) return fail();
                m.s[reg] = uint8_t(v);
            } else if (i < s.size() && s[i] == '?') {
                i++;
                info(m, three_digits(m.s[reg]));
            }
            break;
        }
        case '&': {
            if (i >= s.size()) return fail();
            char k = s[i++];
            int v = number(s, i);
            if (k == 'C') {
                if (v > 1) return fail();
                m.dcd_mode = v;
            } else if (k == 'D') {
                if (v > 3) return fail();
                m.dtr_mode = v;
            } else if (k == 'F') {
                defaults(m);
            } else if (k == 'V') {
                std::string p = "E" + std::to_string(m.echo) + " Q" + std::to_string(m.quiet) + " V" +
                                std::to_string(m.verbose) + " X" + std::to_string(m.x_level) + " &C" +
                                std::to_string(m.dcd_mode) + " &D" + std::to_string(m.dtr_mode);
                for (int r : {0, 2, 3, 4, 5, 7, 12}) p += " S" + std::to_string(r) + "=" + three_digits(m.s[r]);
                info(m, p);
            } else if (!std::strchr("KQSRWYBGTJLMPX", k)) {
                return fail();
            }
            break;
        }
        case '\\': case '%': case '#':
            if (i >= s.size() || !std::isalpha(uint8_t(s[i]))) return fail();
            i++;
            number(s, i);
            break;
        default: return fail();
        }
    }
    result(m, HayesResult::ok);
}

void command_byte(HayesModem& m, uint8_t b, int64_t now) {
    if (m.echo) out(m, char(b));
    if (!m.in_line) {
        char c = char(std::toupper(b));
        if (m.got_a && c == 'T') {
            m.in_line = true;
            m.line.clear();
        } else if (m.got_a && c == '/') {
            m.got_a = false;
            execute(m, m.last_line, now);
            return;
        }
        m.got_a = c == 'A';
        return;
    }
    if (b == m.s[s_cr]) {
        m.in_line = false;
        m.got_a = false;
        m.last_line = m.line;
        if (m.line.size() > max_line) result(m, HayesResult::error);
        else execute(m, m.line, now);
        return;
    }
    if (b == m.s[s_bs] || b == 127) {
        if (!m.line.empty()) m.line.pop_back();
        return;
    }
    if (b == m.s[s_lf] || b < 32) return;
    if (m.line.size() <= max_line) m.line += char(b);
}

}  // namespace

void hayes_power_on(HayesModem& m) {
    m = HayesModem{};
    defaults(m);
}

void hayes_from_dte(HayesModem& m, uint8_t b, int64_t now) {
    using Mode = HayesModem::Mode;
    switch (m.mode) {
    case Mode::command:
    case Mode::online_command: command_byte(m, b, now); break;
    case Mode::dialing:
    case Mode::answering:
        // A key while waiting for carrier gives up the call.
        hang_up(m);
        result(m, HayesResult::no_carrier);
        break;
    case Mode::online: {
        m.to_remote += char(b);
        int64_t guard = guard_ns(m);
        if (b == m.s[s_escape] && m.s[s_escape] < 128) {
            if (m.plus_count == 0 && now - m.last_data_ns >= guard) m.plus_count = 1;
            else if (m.plus_count > 0 && m.plus_count < 3 && now - m.last_plus_ns < guard) m.plus_count++;
            else m.plus_count = 0;
            m.last_plus_ns = now;
        } else {
            m.plus_count = 0;
        }
        m.last_data_ns = now;
        break;
    }
    }
}

void hayes_set_dtr(HayesModem& m, bool on, int64_t now) {
    (void)now;
    bool fell = m.dtr && !on;
    m.dtr = on;
    if (!fell) return;
    using Mode = HayesModem::Mode;
    switch (m.dtr_mode) {
    case 1:
        if (m.mode == Mode::online) {
            m.mode = Mode::online_command;
            m.plus_count = 0;
            result(m, HayesResult::ok);
        }
        break;
    case 2:
    case 3:
        if (in_call(m)) {
            hang_up(m);
            result(m, HayesResult::no_carrier);
        }
        if (m.dtr_mode == 3) defaults(m);
        break;
    default: break;
    }
}

void hayes_set_rate(HayesModem& m, int32_t rate) {
    if (rate > 0) m.rate = rate;
}

bool hayes_dcd(const HayesModem& m) {
    if (m.dcd_mode == 0) return true;
    return m.mode == HayesModem::Mode::online || m.mode == HayesModem::Mode::online_command;
}

bool hayes_ri(const HayesModem& m, int64_t now) { return m.ringing && now < m.ri_until_ns; }

void hayes_tick(HayesModem& m, int64_t now) {
    using Mode = HayesModem::Mode;
    if (m.mode == Mode::online && m.plus_count == 3 && now - m.last_plus_ns >= guard_ns(m)) {
        m.plus_count = 0;
        m.mode = Mode::online_command;
        m.got_a = m.in_line = false;
        result(m, HayesResult::ok);
    }
    if ((m.mode == Mode::dialing || m.mode == Mode::answering) && now >= m.call_deadline_ns) {
        bool dialing = m.mode == Mode::dialing;
        hang_up(m);
        result(m, dialing ? HayesResult::no_answer : HayesResult::no_carrier);
    }
    if (m.ri_until_ns > 0 && now >= m.ri_until_ns) m.ri_until_ns = 0;
    if (m.ringing && m.mode == Mode::command && now >= m.next_ring_ns) {
        m.next_ring_ns = now + ring_period_ns;
        m.ri_until_ns = now + ring_on_ns;
        if (m.s[s_ring_count] < 255) m.s[s_ring_count]++;
        result(m, HayesResult::ring);
        bool may_answer = m.dtr || m.dtr_mode == 0;
        if (m.s[s_rings_to_answer] > 0 && m.s[s_ring_count] >= m.s[s_rings_to_answer] && may_answer) answer(m, now);
    }
}

int64_t hayes_deadline(const HayesModem& m) {
    using Mode = HayesModem::Mode;
    int64_t next = INT64_MAX;
    auto consider = [&](int64_t t) { next = t < next ? t : next; };
    if (m.mode == Mode::online && m.plus_count == 3) consider(m.last_plus_ns + guard_ns(m));
    if (m.mode == Mode::dialing || m.mode == Mode::answering) consider(m.call_deadline_ns);
    if (m.ringing && m.mode == Mode::command) {
        consider(m.next_ring_ns);
        if (m.ri_until_ns > 0) consider(m.ri_until_ns);
    }
    return next;
}

void hayes_call_connected(HayesModem& m, int64_t now) {
    using Mode = HayesModem::Mode;
    if (m.mode != Mode::dialing && m.mode != Mode::answering) return;
    m.mode = Mode::online;
    m.plus_count = 0;
    m.last_data_ns = now;
    stop_ringing(m);
    result(m, HayesResult::connect);
}

void hayes_call_failed(HayesModem& m, HayesResult why, int64_t now) {
    (void)now;
    using Mode = HayesModem::Mode;
    if (m.mode != Mode::dialing && m.mode != Mode::answering) return;
    m.mode = Mode::command;
    result(m, why);
}

void hayes_carrier_lost(HayesModem& m, int64_t now) {
    (void)now;
    if (!in_call(m)) return;
    hayes_drop_remote_data(m);
    m.mode = HayesModem::Mode::command;
    m.plus_count = 0;
    m.to_remote.clear();
    result(m, HayesResult::no_carrier);
}

bool hayes_can_take_call(const HayesModem& m) { return m.mode == HayesModem::Mode::command && !m.ringing; }

void hayes_incoming_call(HayesModem& m, int64_t now) {
    if (!hayes_can_take_call(m)) return;
    m.ringing = true;
    m.s[s_ring_count] = 0;
    m.next_ring_ns = now;
    hayes_tick(m, now);
}

void hayes_caller_gone(HayesModem& m, int64_t now) {
    (void)now;
    if (m.ringing) stop_ringing(m);
    if (m.mode == HayesModem::Mode::answering) {
        m.mode = HayesModem::Mode::command;
        result(m, HayesResult::no_carrier);
    }
}

bool hayes_wants_remote_data(const HayesModem& m) { return m.mode == HayesModem::Mode::online; }

void hayes_from_remote(HayesModem& m, const uint8_t* bytes, size_t n) {
    if (m.mode != HayesModem::Mode::online) return;
    if (m.after_run > 0) m.remote_run = m.after_run = 0;
    m.to_dte.insert(m.to_dte.end(), bytes, bytes + n);
    m.remote_run += n;
}

void hayes_drop_remote_data(HayesModem& m) {
    // The UART takes from the front: what it took of the run is gone already.
    size_t end = m.to_dte.size() - std::min(m.after_run, m.to_dte.size());
    size_t begin = end - std::min(m.remote_run, end);
    m.to_dte.erase(m.to_dte.begin() + std::ptrdiff_t(begin), m.to_dte.begin() + std::ptrdiff_t(end));
    m.remote_run = m.after_run = 0;
}

bool hayes_destination(const std::string& dial, HayesRequest* r, bool* phone) {
    std::string text = trim(dial);
    while (!text.empty() && (text.back() == ';' || text.back() == ',')) text.pop_back();
    text = trim(text);
    *phone = false;
    if (text.empty()) return false;
    auto entry = phonebook.find(phone_number(text));
    if (entry != phonebook.end() && !phone_number(text).empty()) return parse_host(entry->second, r);
    if (std::all_of(text.begin(), text.end(), dialling_character)) {
        *phone = true;
        return false;
    }
    return looks_like_host(text) && parse_host(text, r);
}

namespace {

// The whole phone book file, if it is a regular file of bounded size.
bool read_phonebook_file(const std::string& path, std::string* text, std::string* error) {
    const std::string shown = "the phone book \"" + path + "\"";
    // O_NONBLOCK: a FIFO must not hold the start up; it is refused below.
    int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        *error = "cannot read " + shown + ": " + std::strerror(errno);
        return false;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        *error = shown + " is not a regular file";
        return false;
    }
    text->clear();
    char buffer[4096];
    for (;;) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            *error = "cannot read " + shown + ": " + std::strerror(errno);
            ::close(fd);
            return false;
        }
        if (n == 0) break;
        text->append(buffer, size_t(n));
        if (text->size() > phonebook_max_bytes) {
            ::close(fd);
            *error = shown + " is larger than " + std::to_string(phonebook_max_bytes / 1024) + " KiB";
            return false;
        }
    }
    ::close(fd);
    return true;
}

}  // namespace

bool set_phonebook(const std::string& path, std::string* error) {
    if (path.empty()) {
        *error = "--phonebook needs a file name";
        return false;
    }
    std::string file;
    if (!read_phonebook_file(path, &file, error)) return false;
    std::map<std::string, std::string> book;
    int number_of_line = 0;
    size_t at = 0;
    while (at < file.size()) {
        size_t end = file.find('\n', at);
        if (end == std::string::npos) end = file.size();
        std::string text = file.substr(at, end - at);
        at = end + 1;
        number_of_line++;
        const std::string where_line = path + " line " + std::to_string(number_of_line);
        if (text.size() > phonebook_max_line) {
            *error = where_line + " is longer than " + std::to_string(phonebook_max_line) + " characters";
            return false;
        }
        text = trim(text);
        if (!text.empty() && text.back() == '\r') text = trim(text.substr(0, text.size() - 1));
        if (text.empty() || text[0] == '#') continue;
        size_t gap = text.find_first_of(" \t");
        std::string num = gap == std::string::npos ? "" : phone_number(text.substr(0, gap));
        std::string where = gap == std::string::npos ? "" : trim(text.substr(gap));
        if (num.empty() || where.empty() || where.find_first_of(" \t") != std::string::npos) {
            *error = where_line + ": not \"NUMBER HOST[:PORT]\"";
            return false;
        }
        // Refused now, not with a bare ERROR when the number is dialled.
        HayesRequest unused;
        if (!parse_host(where, &unused)) {
            *error = where_line + ": no host, or a port that is not 1 to 65535";
            return false;
        }
        book[num] = where;
    }
    phonebook = std::move(book);
    return true;
}

}  // namespace host

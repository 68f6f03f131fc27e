#include "host/host_notice.h"

#include <climits>
#include <cstdio>

#include "host/clock.h"

namespace host {

namespace {

struct Notice {
    std::string text;
    int64_t end = INT64_MIN;
    uint32_t count = 0;
};
Notice notice;

constexpr size_t width = 80;

}  // namespace

std::string printable(std::string_view text) {
    std::string out;
    for (size_t i = 0; i < text.size(); i++) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        // A literal "\x" is written "\x5C" so that no reader takes it for an escape.
        bool backslash_x = c == '\\' && i + 1 < text.size() && text[i + 1] == 'x';
        // U+0080 to U+009F in UTF-8: C1 controls (CSI, OSC) to a terminal.
        bool c1 = c == 0xC2 && i + 1 < text.size() && (static_cast<unsigned char>(text[i + 1]) & 0xE0) == 0x80;
        if (c < 0x20 || c == 0x7F || backslash_x || c1) {
            char hex[16];
            if (c1) std::snprintf(hex, sizeof hex, "\\xC2\\x%02X", static_cast<unsigned char>(text[++i]));
            else std::snprintf(hex, sizeof hex, "\\x%02X", c);
            out += hex;
        } else {
            out += char(c);
        }
    }
    return out;
}

void host_notice(std::string_view text) {
    notice.text = printable(text);
    if (notice.text.size() > width) notice.text.resize(width);
    notice.end = monotonic_ns() + notice_ns;
    notice.count++;
}

bool host_notice_now(int64_t mono, std::string* text) {
    if (mono >= notice.end) return false;
    *text = notice.text;
    return true;
}

int64_t host_notice_end() { return host_notice_end_at(monotonic_ns()); }
int64_t host_notice_end_at(int64_t mono) { return notice.end > mono ? notice.end : INT64_MAX; }

uint32_t host_notice_count() { return notice.count; }

}  // namespace host

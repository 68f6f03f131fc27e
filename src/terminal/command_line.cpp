// The switches of the command tail. The host has checked what the user
// gave, so a switch we do not know is passed over; a rate we cannot run at
// is refused by set_baud_rate as one from the settings file is.
#include "terminal/command_line.h"

#include <cstdint>
#include <string_view>

#include "machine/machine.h"
#include "platform/console.h"
#include "settings/settings.h"

LineHabits Habits;

namespace {

// `word` starts with `name`, in either case.
bool starts_with(std::string_view word, std::string_view name) {
    if (word.size() < name.size()) return false;
    for (size_t i = 0; i < name.size(); ++i)
        if (upcase_char(word[i]) != name[i]) return false;
    return true;
}

int32_t decimal_value(std::string_view digits) {
    int32_t value = 0;
    for (char c : digits) {
        if (c < '0' || c > '9' || value > 10'000'000) return 0;
        value = value * 10 + (c - '0');
    }
    return value;
}

// "CRCRLF,LFCRLF": the mappings of received line ends.
void read_mappings(std::string_view list) {
    while (!list.empty()) {
        const size_t comma = list.find(',');
        const std::string_view name = list.substr(0, comma);
        if (name.size() == 6 && starts_with(name, "CRCRLF")) Habits.cr_shown_as_crlf = true;
        if (name.size() == 6 && starts_with(name, "LFCRLF")) Habits.lf_shown_as_crlf = true;
        if (comma == std::string_view::npos) break;
        list.remove_prefix(comma + 1);
    }
}

}  // namespace

void command_line_power_on() { Habits = LineHabits{}; }

void read_command_line() {
    std::string_view tail = machine::dos_command_tail();
    while (!tail.empty()) {
        if (tail.front() == ' ') {
            tail.remove_prefix(1);
            continue;
        }
        // The init string may hold blanks: it is the rest of the tail.
        if (starts_with(tail, "/INIT:")) {
            run_with_init_string(tail.substr(6));
            return;
        }
        const size_t end = tail.find(' ');
        const std::string_view word = tail.substr(0, end);
        if (starts_with(word, "/RATE:")) run_with_rate(decimal_value(word.substr(6)));
        else if (word.size() == 6 && starts_with(word, "/BSDEL")) Habits.backspace_sends_del = true;
        else if (word.size() == 5 && starts_with(word, "/ECHO")) Habits.local_echo = true;
        else if (starts_with(word, "/IMAP:")) read_mappings(word.substr(6));
        if (end == std::string_view::npos) break;
        tail.remove_prefix(end);
    }
}

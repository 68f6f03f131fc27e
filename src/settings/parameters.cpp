// The parameters dialog: the current values, five one-key questions, the
// init line and the save question, in panel coordinates.

#include "settings/parameters.h"

#include <string_view>

#include "platform/console.h"
#include "platform/files.h"
#include "settings/settings.h"

namespace {

constexpr int prompt_column = 3;
// Row 8 holds 36 characters between "InitStr  : " and the frame's right edge.
constexpr int init_room = 36;
constexpr uint8_t continues_mark = 0xAF;  // CP437 double right angle, "»"

void put_text(int column, int row, std::string_view text) {
    move_cursor(column, row);
    write_text(text);
    io_check();
}

void put_number(long value, int width) {
    write_number(value, width);
    io_check();
}

std::string_view parity_word(uint8_t parity) {
    switch (parity) {
        case 0: return "NONE";
        case 1: return "EVEN";
        default: return "????";
    }
}

// A string too long for row 8 would run over the frame and into the row of
// "Change(Y/N)?"; it is cut at the frame and marked as going on.
void show_init_string(const Str<60>& s) {
    if (s.length <= init_room) {
        write_text(s.view());
    } else {
        write_text(s.view().substr(0, init_room - 1));
        write_char(continues_mark);
    }
    io_check();
}

void show_current() {
    const Settings& s = ActiveSettings;
    put_text(prompt_column, 2, "Current Parameters:");
    put_text(prompt_column, 3, "Baud Rate:");
    put_number(s.baud_rate, 6);
    put_text(prompt_column, 4, "Data Bits:");
    put_number(s.data_bits, 6);
    put_text(prompt_column, 5, "Stop Bits:");
    put_number(s.stop_bits, 6);
    put_text(prompt_column, 6, "Parity   : ");
    write_text(parity_word(s.parity), 6);
    io_check();
    put_text(prompt_column, 7, "Comm Port: ");
    put_number(s.port_number, 0);
    put_text(prompt_column, 8, "InitStr  : ");
    show_init_string(s.init_string);
}

bool ask_yes_no(int row, std::string_view prompt) {
    put_text(prompt_column, row, prompt);
    for (;;) {
        char answer = yes_no_answer(read_answer_key());
        if (answer != 0) return answer == 'Y';
    }
}

int32_t ask(ParameterQuestion question, int row, std::string_view prompt) {
    put_text(prompt_column, row, prompt);
    for (;;) {
        int32_t answer = parameter_answer(question, read_answer_key());
        if (answer != answer_ignored) return answer;
    }
}

// The faster rates, under the rate question's own four while it waits; the
// next question's row then looks as it always did.
constexpr std::string_view faster_rates = "    4)19200 5)38400 6)57600 7)115200";

int32_t ask_rate() {
    put_text(prompt_column, 11, faster_rates);
    int32_t answer = ask(ParameterQuestion::rate, 10, "Bps 3)00 1)200 2)400 9)600 <CR>=keep.");
    move_cursor(prompt_column, 11);
    write_text("", static_cast<int>(faster_rates.size()));
    io_check();
    return answer;
}

}  // namespace

int32_t parameter_answer(ParameterQuestion question, uint8_t key) {
    if (key == key_enter) return answer_keep;
    switch (question) {
        case ParameterQuestion::rate:
            switch (key) {
                case '1': return 1200;
                case '2': return 2400;
                case '3': return 300;
                case '9': return 9600;
                case '4': return 19200;
                case '5': return 38400;
                case '6': return 57600;
                case '7': return 115200;
            }
            break;
        case ParameterQuestion::data_bits:
            if (key == '7' || key == '8') return key - '0';
            break;
        case ParameterQuestion::stop_bits:
            if (key == '1' || key == '2') return key - '0';
            break;
        case ParameterQuestion::parity:  // capitals only
            if (key == 'E') return 1;
            if (key == 'N') return 0;
            break;
        case ParameterQuestion::port: {
            char c = upcase_char(static_cast<char>(key));
            if (c >= '1' && c <= '4') return c - '0';
            break;
        }
    }
    return answer_ignored;
}

char yes_no_answer(uint8_t key) {
    char c = upcase_char(static_cast<char>(key));
    return (c == 'Y' || c == 'N') ? c : 0;
}

void edit_parameters() {
    show_current();
    if (!ask_yes_no(9, "Change(Y/N)?")) return;

    // Each answer takes effect at once and lasts for the run, saved or not.
    Settings& s = ActiveSettings;
    int32_t a = ask_rate();
    if (a != answer_keep) {
        s.baud_rate = a;
        rate_answered();
    }
    a = ask(ParameterQuestion::data_bits, 11, "New Data Bits[7/8] <cr> to keep.");
    if (a != answer_keep) s.data_bits = static_cast<uint8_t>(a);
    a = ask(ParameterQuestion::stop_bits, 12, "New Stop Bits[1/2] <cr> to keep.");
    if (a != answer_keep) s.stop_bits = static_cast<uint8_t>(a);
    a = ask(ParameterQuestion::parity, 13, "New Parity E or N <cr> to keep:");
    if (a != answer_keep) s.parity = static_cast<uint8_t>(a);
    a = ask(ParameterQuestion::port, 14, "New com port 1..4 or <cr> to keep.");
    if (a != answer_keep) s.port_number = static_cast<uint8_t>(a);

    put_text(prompt_column, 15, "InitStr or <cr> to keep");
    write_line();
    io_check();
    write_char(':');  // over the frame's left edge; the echo starts after it
    io_check();
    Str<80> line = read_line(settings_string_max);
    io_check();
    Str<60> typed;
    str_assign(typed, line.view());

    // The init string alone waits for the save.
    if (!ask_yes_no(16, "Save changes[Y/N]?")) return;
    if (!str_empty(typed)) {
        s.init_string = typed;
        init_string_answered();
    }
    save_settings();
}

// The dialling directory: its file, its panel and the dialling.
#include "terminal/directory.h"

#include "machine/dos_files.h"
#include "machine/machine.h"
#include "machine/scan_codes.h"
#include "panels/panels.h"
#include "platform/console.h"
#include "platform/files.h"
#include "serial/line_control.h"
#include "serial/line_rates.h"
#include "serial/serial_port.h"
#include "serial/status_line.h"
#include "settings/settings.h"
#include "terminal/command_line.h"
#include "terminal/terminal.h"
#include "terminal/text_upload.h"

Directory DialDirectory;

namespace {

// Waiting on a call, the line, the carrier and the keys are looked at
// this often, or at once when a byte or a key comes.
constexpr int dial_look_ms = 32;

// On the data drive the host gives us; without one it is the current
// directory, as for GANNET.MST.
constexpr std::string_view directory_file = "D:GANNET.DIR";
constexpr std::string_view directory_new_file = "D:GANNET.$$$";
constexpr std::string_view shown_name = "GANNET.DIR";
constexpr std::string_view header =
    "# Gannet dialling directory: name|number|wiring|rate|habits|init|last called|notes";

constexpr int redial_pause_ms = 5'000;
constexpr int modem_answer_ms = 60'000;  // a modem gives up on a call by S7 anyway
constexpr int direct_answer_ms = 30'000;

// The whole file as read or to be written.
char file_text[directory_max_bytes + 1];

bool is_blank(char c) { return c == ' ' || c == '\t'; }

std::string_view trimmed(std::string_view s) {
    while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
    return s;
}

bool same_word(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (upcase_char(a[i]) != upcase_char(b[i])) return false;
    return true;
}

int32_t rate_value(std::string_view digits) {
    int32_t value = 0;
    if (digits.empty() || digits.size() > 6) return -1;
    for (char c : digits) {
        if (c < '0' || c > '9') return -1;
        value = value * 10 + (c - '0');
    }
    return divisor_for(value) != 0 ? value : -1;
}

// A field as it reads back: a text cut to its field's size loses the blanks
// the cut left at its end.
template <int Max>
void assign_field(Str<Max>& field, std::string_view text) {
    str_assign(field, trimmed(text));
    while (field.length > 0 && is_blank(field.chars[field.length - 1])) --field.length;
}

// The next field up to a bar (or the end), taken off `rest`.
std::string_view next_field(std::string_view& rest) {
    const size_t bar = rest.find('|');
    std::string_view field = rest.substr(0, bar);
    rest = bar == std::string_view::npos ? std::string_view{} : rest.substr(bar + 1);
    return trimmed(field);
}

// "NUMBER HOST[:PORT]", the phone book's own line.
bool phone_book_line(std::string_view line, DirectoryEntry& e) {
    line = trimmed(line);
    size_t gap = 0;
    while (gap < line.size() && !is_blank(line[gap])) ++gap;
    const std::string_view number = line.substr(0, gap);
    const std::string_view host = trimmed(line.substr(gap));
    if (number.empty() || host.empty()) return false;
    for (char c : host)
        if (is_blank(c)) return false;
    assign_field(e.name, number);
    assign_field(e.number, host);
    return true;
}

bool entry_of_line(std::string_view line, DirectoryEntry& e) {
    e = DirectoryEntry{};
    if (line.find('|') == std::string_view::npos) return phone_book_line(line, e);
    std::string_view rest = line;
    assign_field(e.name, next_field(rest));
    assign_field(e.number, next_field(rest));
    const std::string_view wiring = next_field(rest);
    if (same_word(wiring, "direct")) e.wiring = DialWiring::direct;
    else if (!wiring.empty() && !same_word(wiring, "modem")) return false;
    const std::string_view rate = next_field(rest);
    if (!rate.empty()) {
        e.rate = rate_value(rate);
        if (e.rate < 0) return false;
    }
    if (!parse_habits(next_field(rest), e)) return false;
    assign_field(e.init, next_field(rest));
    assign_field(e.last_called, next_field(rest));
    assign_field(e.notes, rest);  // the notes are the rest of the line
    return !str_empty(e.name);
}

void append_number(Str<255>& s, long value) { str_append(s, number_text(value, 0).view()); }

// A refusal leaves the directory as it was before the text.
DirectoryVerdict refused(Directory& into, int count_before, DirectoryProblem problem, int line) {
    into.count = count_before;
    return {problem, line};
}

}  // namespace

bool parse_habits(std::string_view text, DirectoryEntry& e) {
    e.habits_given = false;
    e.bs_del = e.echo = e.cr_crlf = e.lf_crlf = false;
    while (!text.empty()) {
        size_t end = 0;
        while (end < text.size() && !is_blank(text[end]) && text[end] != ',') ++end;
        const std::string_view word = text.substr(0, end);
        text.remove_prefix(end < text.size() ? end + 1 : end);
        if (word.empty()) continue;
        if (same_word(word, "bs-del")) e.bs_del = true;
        else if (same_word(word, "echo")) e.echo = true;
        else if (same_word(word, "crcrlf")) e.cr_crlf = true;
        else if (same_word(word, "lfcrlf")) e.lf_crlf = true;
        else if (!same_word(word, "none")) return false;
        e.habits_given = true;
    }
    return true;
}

DirectoryVerdict parse_directory(std::string_view text, Directory& into) {
    if (long(text.size()) > directory_max_bytes) return {DirectoryProblem::too_large, 0};
    const int count_before = into.count;
    int line_number = 0;
    while (!text.empty()) {
        ++line_number;
        const size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        DirectoryProblem problem = DirectoryProblem::none;
        for (char c : line)
            if ((uint8_t(c) < 0x20 && c != '\t') || uint8_t(c) == 0x7F) problem = DirectoryProblem::not_text;
        if (problem == DirectoryProblem::none && int(line.size()) > directory_max_line)
            problem = DirectoryProblem::line_too_long;
        if (problem != DirectoryProblem::none) return refused(into, count_before, problem, line_number);
        if (trimmed(line).empty() || trimmed(line).front() == '#') continue;
        if (into.count >= directory_max_entries)
            return refused(into, count_before, DirectoryProblem::too_many, line_number);
        if (!entry_of_line(line, into.entries[into.count]))
            return refused(into, count_before, DirectoryProblem::bad_field, line_number);
        ++into.count;
    }
    return {};
}

Str<255> entry_line(const DirectoryEntry& e) {
    Str<255> s;
    str_append(s, e.name.view());
    str_append(s, '|');
    str_append(s, e.number.view());
    str_append(s, e.wiring == DialWiring::direct ? "|direct|" : "|modem|");
    if (e.rate != 0) append_number(s, e.rate);
    str_append(s, '|');
    if (e.habits_given) {
        const std::string_view words[] = {"bs-del", "echo", "crcrlf", "lfcrlf"};
        const bool on[] = {e.bs_del, e.echo, e.cr_crlf, e.lf_crlf};
        bool any = false;
        for (int i = 0; i < 4; ++i) {
            if (!on[i]) continue;
            if (any) str_append(s, ',');
            str_append(s, words[i]);
            any = true;
        }
        if (!any) str_append(s, "none");
    }
    str_append(s, '|');
    str_append(s, e.init.view());
    str_append(s, '|');
    str_append(s, e.last_called.view());
    str_append(s, '|');
    str_append(s, e.notes.view());
    return s;
}

Str<80> verdict_text(std::string_view file, const DirectoryVerdict& v) {
    Str<80> s;
    str_assign(s, file);
    str_append(s, ": ");
    Str<80> line;
    str_assign(line, "line ");
    str_append(line, number_text(v.line, 0).view());
    switch (v.problem) {
        case DirectoryProblem::none: str_append(s, "read"); break;
        case DirectoryProblem::too_large:
            str_append(s, "larger than ");
            str_append(s, number_text(directory_max_bytes, 0).view());
            str_append(s, " bytes, not read");
            break;
        case DirectoryProblem::not_text:
            str_append(s, line.view());
            str_append(s, " holds control bytes: not a text file");
            break;
        case DirectoryProblem::line_too_long:
            str_append(s, line.view());
            str_append(s, " is longer than ");
            str_append(s, number_text(directory_max_line, 0).view());
            str_append(s, " characters");
            break;
        case DirectoryProblem::too_many:
            str_append(s, "more than ");
            str_append(s, number_text(directory_max_entries, 0).view());
            str_append(s, " entries (");
            str_append(s, line.view());
            str_append(s, ")");
            break;
        case DirectoryProblem::bad_field:
            str_append(s, line.view());
            str_append(s, " is not an entry");
            break;
    }
    return s;
}

namespace {

// ---- the file -----------------------------------------------------------

Str<80> dos_failure(std::string_view file, std::string_view what, int code) {
    Str<80> s;
    str_assign(s, file);
    str_append(s, ": ");
    str_append(s, what);
    str_append(s, code == machine::dos_access_denied ? " (access denied)" : " (DOS error ");
    if (code != machine::dos_access_denied) {
        str_append(s, number_text(code, 0).view());
        str_append(s, ")");
    }
    return s;
}

// Reads `name` whole into file_text and appends its entries to `into`.
// An absent file is an empty one when `absent_is_empty`. false and the one
// line that says why on any refusal; nothing is then changed.
bool read_directory_file(std::string_view name, std::string_view shown, bool absent_is_empty, Directory& into,
                         Str<80>& problem) {
    FileHandle f;
    file_assign(f, name);
    file_open_existing(f, 1);
    if (const int code = last_io_error(); code != 0) {
        // No file yet, nor the directory it is to go in: nothing saved yet.
        const bool absent = code == machine::dos_file_not_found || code == machine::dos_path_not_found;
        if (absent && absent_is_empty) return true;
        problem = dos_failure(shown, code == machine::dos_file_not_found ? "not found" : "cannot be opened", code);
        return false;
    }
    const long size = file_size(f);
    int actual = 0;
    if (size <= directory_max_bytes) file_read_records(f, file_text, int(size), &actual);
    file_close(f);
    if (const int code = last_io_error(); code != 0) {
        problem = dos_failure(shown, "cannot be read", code);
        return false;
    }
    if (size > directory_max_bytes) {
        problem = verdict_text(shown, {DirectoryProblem::too_large, 0});
        return false;
    }
    const DirectoryVerdict v = parse_directory(std::string_view(file_text, size_t(actual)), into);
    if (v.problem == DirectoryProblem::none) return true;
    problem = verdict_text(shown, v);
    return false;
}

// A new file written whole, then renamed over the old one: a failure on the
// way leaves the old file as it was.
size_t put_line(size_t n, std::string_view text) {
    for (char c : text)
        if (n < sizeof file_text) file_text[n++] = c;
    if (n < sizeof file_text) file_text[n++] = '\n';
    return n;
}

bool save_directory(Str<80>& problem) {
    size_t n = put_line(0, header);
    for (int i = 0; i < DialDirectory.count; ++i) n = put_line(n, entry_line(DialDirectory.entries[i]).view());
    FileHandle f;
    file_assign(f, directory_new_file);
    file_create(f, 1);
    file_write_records(f, file_text, int(n));
    file_commit(f);
    file_close(f);
    if (const int code = last_io_error(); code != 0) {
        file_erase(f);
        (void)last_io_error();
        problem = dos_failure(shown_name, "not saved", code);
        return false;
    }
    file_rename(f, directory_file);
    if (const int code = last_io_error(); code != 0) {
        file_erase(f);
        (void)last_io_error();
        problem = dos_failure(shown_name, "not saved", code);
        return false;
    }
    return true;
}

// ---- the panel ------------------------------------------------------------

constexpr PanelRect panel{3, 2, 78, 23};
constexpr int list_top = 4;
constexpr int list_rows = 12;
constexpr int details_row = 17, notes_row = 18, message_row = 19, prompt_row = 20, keys_row = 21;
constexpr uint8_t marker = 0x10;  // CP437 right-pointing triangle
constexpr char title[] = "\xC4\xC4\xC4 GANNET \xC4\xC4\xC4  Dialling Directory";
constexpr std::string_view keys_text = "<Enter> Dial  A)dd  E)dit  D)elete  I)mport  <Esc> Close";

struct PanelState {
    int selected = 0;
    int top = 0;  // the entry on the list's first row
};
PanelState view;

void put_at(int column, int row, std::string_view text, int width = 0) {
    move_cursor(column, row);
    Str<80> shown;
    str_assign(shown, text.substr(0, width > 0 && int(text.size()) > width ? size_t(width) : text.size()));
    write_text(shown.view());
    for (int i = shown.length; i < width; ++i) write_char(' ');
}

void blank_row(int row) { write_field(panel, first_inside, row, first_inside, ""); }

void message(std::string_view text) {
    blank_row(message_row);
    write_field(panel, 3, message_row, 3, text);
}

void draw_list() {
    if (view.selected >= DialDirectory.count) view.selected = DialDirectory.count - 1;
    if (view.selected < 0) view.selected = 0;
    if (view.selected < view.top) view.top = view.selected;
    if (view.selected >= view.top + list_rows) view.top = view.selected - list_rows + 1;
    for (int r = 0; r < list_rows; ++r) {
        const int i = view.top + r;
        const int row = list_top + r;
        blank_row(row);
        if (i >= DialDirectory.count) continue;
        const DirectoryEntry& e = DialDirectory.entries[i];
        move_cursor(first_inside, row);
        write_char(i == view.selected ? marker : ' ');
        put_at(3, row, e.name.view(), 21);
        put_at(25, row, e.number.view(), 24);
        move_cursor(50, row);
        if (e.rate != 0) write_number(e.rate, 6);
        put_at(58, row, e.last_called.view(), 10);
    }
    blank_row(details_row);
    blank_row(notes_row);
    if (DialDirectory.count == 0) {
        put_at(3, list_top, "No entries: A adds one, I imports a phone book.");
        return;
    }
    const DirectoryEntry& e = DialDirectory.entries[view.selected];
    Str<255> details;
    str_assign(details, e.wiring == DialWiring::direct ? "Wiring: direct" : "Wiring: modem");
    Str<255> line = entry_line(e);  // the habits as the file has them
    std::string_view rest = line.view();
    for (int i = 0; i < 4; ++i) (void)next_field(rest);
    const std::string_view habits = next_field(rest);
    str_append(details, "  Habits: ");
    str_append(details, habits.empty() ? "the run's" : habits);
    str_append(details, "  Init: ");
    str_append(details, str_empty(e.init) ? "none" : e.init.view());
    write_field(panel, 3, details_row, 3, details.view().substr(0, 72));
    Str<80> notes;
    str_assign(notes, "Notes: ");
    str_append(notes, e.notes.view());
    write_field(panel, 3, notes_row, 3, notes.view());
}

void draw_panel() {
    draw_frame(panel, true);
    put_at(3, 2, title);
    put_at(3, 3, "Name");
    put_at(25, 3, "Number");
    put_at(52, 3, "Rate");
    put_at(58, 3, "Last call");
    put_at(3, keys_row, keys_text);
    draw_list();
}

// A line typed at the prompt row; Enter alone gives "" (keep).
Str<80> ask_line(std::string_view prompt, int max) {
    blank_row(prompt_row);
    put_at(3, prompt_row, prompt);
    Str<80> answer = read_line(max, room_to_frame(panel));
    blank_row(prompt_row);
    return answer;
}

// A text field: Enter keeps it, "-" empties it; a bar has no place in one.
// Blanks around a field are not kept, as the file does not keep them.
template <int Max>
void ask_text(std::string_view prompt, Str<Max>& field, bool clearable) {
    for (;;) {
        Str<80> line = ask_line(prompt, Max);
        const std::string_view answer = trimmed(line.view());
        if (answer.find('|') != std::string_view::npos) {
            message("A field cannot hold |: type it again.");
            continue;
        }
        message("");
        if (clearable && answer == "-") str_clear(field);
        else if (!answer.empty()) assign_field(field, answer);
        return;
    }
}

// "Label [current]: ", the value shown as far as 20 characters.
Str<80> with_current(std::string_view label, std::string_view current) {
    Str<80> prompt;
    str_assign(prompt, label);
    if (!current.empty()) {
        str_append(prompt, " [");
        str_append(prompt, current.substr(0, 20));
        str_append(prompt, "]");
    }
    str_append(prompt, ": ");
    return prompt;
}

void edit_entry(DirectoryEntry& e) {
    const Str<30> old_name = e.name;
    for (;;) {
        ask_text(with_current("Name", e.name.view()).view(), e.name, false);
        // A line that starts with # is a comment: the entry would be lost.
        if (str_empty(e.name) || e.name[0] != '#') break;
        message("A name cannot start with #.");
        e.name = old_name;
    }
    ask_text(with_current("Number or host:port", e.number.view()).view(), e.number, true);
    blank_row(prompt_row);
    put_at(3, prompt_row, e.wiring == DialWiring::direct ? "Wiring M)odem D)irect [direct]: "
                                                          : "Wiring M)odem D)irect [modem]: ");
    for (;;) {
        const char c = upcase_char(char(read_answer_key()));
        if (c == 'M') e.wiring = DialWiring::modem;
        if (c == 'D') e.wiring = DialWiring::direct;
        if (c == 'M' || c == 'D' || c == char(key_enter)) break;
    }
    for (;;) {
        Str<10> rate;
        if (e.rate != 0) str_assign(rate, number_text(e.rate, 0).view());
        ask_text(with_current("Rate, - for the one in force", rate.view()).view(), rate, true);
        const int32_t value = str_empty(rate) ? 0 : rate_value(rate.view());
        if (value >= 0) {
            e.rate = value;
            break;
        }
        message("Rates: 300 1200 2400 9600 19200 38400 57600 115200.");
    }
    for (;;) {
        Str<255> line = entry_line(e);
        std::string_view rest = line.view();
        for (int i = 0; i < 4; ++i) (void)next_field(rest);
        Str<40> habits;
        str_assign(habits, next_field(rest));
        ask_text(with_current("Habits bs-del echo crcrlf lfcrlf none, - the run's", habits.view()).view(), habits,
                 true);
        if (parse_habits(habits.view(), e)) break;
        message("Habits are bs-del, echo, crcrlf, lfcrlf or none.");
    }
    ask_text(with_current("Init string, - none", e.init.view()).view(), e.init, true);
    ask_text(with_current("Notes, - none", e.notes.view()).view(), e.notes, true);
}

void save_and_tell() {
    Str<80> problem;
    if (save_directory(problem)) message("");
    else message(problem.view());
}

void add_entry() {
    if (DialDirectory.count >= directory_max_entries) {
        message("The directory is full.");
        return;
    }
    DirectoryEntry& e = DialDirectory.entries[DialDirectory.count];
    e = DirectoryEntry{};
    message("Enter keeps a field as it is, - empties it.");
    edit_entry(e);
    if (str_empty(e.name)) {
        message("No name: nothing added.");
        return;
    }
    view.selected = DialDirectory.count++;
    draw_list();
    save_and_tell();
}

void delete_entry() {
    if (DialDirectory.count == 0) return;
    blank_row(prompt_row);
    put_at(3, prompt_row, "Delete this entry (Y/N)?");
    char answer = 0;
    while (answer != 'Y' && answer != 'N') answer = upcase_char(char(read_answer_key()));
    blank_row(prompt_row);
    if (answer != 'Y') return;
    for (int i = view.selected; i + 1 < DialDirectory.count; ++i)
        DialDirectory.entries[i] = DialDirectory.entries[i + 1];
    --DialDirectory.count;
    draw_list();
    save_and_tell();
}

void import_phone_book() {
    Str<80> name = ask_line("Phone book or directory to import: ", 79);
    if (str_empty(name)) return;
    const int before = DialDirectory.count;
    Str<80> problem;
    if (!read_directory_file(name.view(), name.view(), false, DialDirectory, problem)) {
        message(problem.view());
        return;
    }
    draw_list();
    Str<80> done;
    str_assign(done, number_text(DialDirectory.count - before, 0).view());
    str_append(done, " entries imported.");
    Str<80> save_problem;
    if (save_directory(save_problem)) message(done.view());
    else message(save_problem.view());
}

// ---- dialling ---------------------------------------------------------------

// What a dial came to.
enum class CallResult : uint8_t { answered, failed, stopped };

// The tail of what the modem said, to find its result words in.
struct Heard {
    char text[16] = {};
    int length = 0;
};

void hear(Heard& h, uint8_t b) {
    if (h.length == int(sizeof h.text)) {
        for (int i = 1; i < h.length; ++i) h.text[i - 1] = h.text[i];
        --h.length;
    }
    h.text[h.length++] = char(b);
}

bool heard_end(const Heard& h, std::string_view word) {
    if (int(word.size()) > h.length) return false;
    return std::string_view(h.text + h.length - word.size(), word.size()) == word;
}

// Shows what arrives, as the main loop does, and notes it.
void show_incoming(Heard& h) {
    while (rx_ring.rx_count > 0) {
        hear(h, rx_ring.storage[rx_ring.rx_tail]);
        display_incoming(false);
    }
}

bool stop_key() {
    if (!key_waiting()) return false;
    (void)read_answer_key();
    return true;
}

CallResult await_modem(Heard& h) {
    constexpr std::string_view failures[] = {"NO CARRIER", "BUSY", "NO ANSWER", "NO DIALTONE", "ERROR"};
    const int64_t deadline = machine::now_ns() + int64_t{modem_answer_ms} * 1'000'000;
    while (machine::now_ns() < deadline) {
        // Byte by byte: a result word is found where it ends, however many
        // bytes came at once (a line without pacing brings them together).
        while (rx_ring.rx_count > 0) {
            hear(h, rx_ring.storage[rx_ring.rx_tail]);
            display_incoming(false);
            if (heard_end(h, "CONNECT")) return CallResult::answered;
            for (std::string_view f : failures)
                if (heard_end(h, f)) return CallResult::failed;
        }
        if (stop_key()) {
            write_byte(13);  // a key typed while a modem dials ends the call
            return CallResult::stopped;
        }
        wait_ms_for_news(dial_look_ms);
    }
    write_byte(13);
    return CallResult::failed;
}

CallResult await_carrier(Heard& h) {
    const int64_t deadline = machine::now_ns() + int64_t{direct_answer_ms} * 1'000'000;
    while (machine::now_ns() < deadline) {
        show_incoming(h);
        if (carrier_present()) return CallResult::answered;
        if (stop_key()) return CallResult::stopped;
        wait_ms_for_news(dial_look_ms);
    }
    return CallResult::failed;
}

CallResult call_once(const DirectoryEntry& e) {
    Heard h;
    if (e.wiring == DialWiring::direct) {
        if (carrier_present()) return CallResult::answered;
        // A cable calls again when DTR has dropped and a byte goes out.
        set_dtr(false);
        set_dtr(true);
        write_byte(13);
        return await_carrier(h);
    }
    Str<80> dial;
    str_assign(dial, "ATDT");
    str_append(dial, e.number.view());
    send_modem_string(dial.view());
    return await_modem(h);
}

// The pause between calls, the screen kept up to date; false if a key
// stopped the redialling.
bool redial_pause(const DirectoryEntry& e, int attempt) {
    Str<80> note;
    str_assign(note, e.name.view());
    str_append(note, ": no answer, call ");
    str_append(note, number_text(attempt + 1, 0).view());
    str_append(note, " in ");
    str_append(note, number_text(redial_pause_ms / 1000, 0).view());
    str_append(note, " s; a key stops");
    progress_line(note.view());
    Heard h;
    const int64_t deadline = machine::now_ns() + int64_t{redial_pause_ms} * 1'000'000;
    while (machine::now_ns() < deadline) {
        show_incoming(h);
        if (stop_key()) return false;
        wait_ms_for_news(dial_look_ms);
    }
    return true;
}

void today(Str<10>& date) {
    const machine::DosDate d = machine::dos_get_date();
    str_assign(date, number_text(d.year, 4).view());
    str_append(date, '-');
    if (d.month < 10) str_append(date, '0');
    str_append(date, number_text(d.month, 0).view());
    str_append(date, '-');
    if (d.day < 10) str_append(date, '0');
    str_append(date, number_text(d.day, 0).view());
}

void use_entry_settings(const DirectoryEntry& e) {
    if (e.habits_given) {
        Habits.backspace_sends_del = e.bs_del;
        Habits.local_echo = e.echo;
        Habits.cr_shown_as_crlf = e.cr_crlf;
        Habits.lf_shown_as_crlf = e.lf_crlf;
    }
    if (e.rate != 0 && e.rate != ActiveSettings.baud_rate) {
        run_with_rate(e.rate);
        set_baud_rate(ActiveSettings.baud_rate);
        show_status_line();
    }
    if (!str_empty(e.init)) {
        send_modem_string(e.init.view());
        Heard h;
        wait_ms(500);
        show_incoming(h);
    }
}

void dial(int index) {
    DirectoryEntry& e = DialDirectory.entries[index];
    write_text("Dialling ");
    write_text(e.name.view());
    if (!str_empty(e.number)) {
        write_text(" (");
        write_text(e.number.view());
        write_text(")");
    }
    write_line();
    use_entry_settings(e);
    for (int attempt = 1;; ++attempt) {
        Str<80> note;
        str_assign(note, "Calling ");
        str_append(note, e.name.view());
        str_append(note, ", call ");
        str_append(note, number_text(attempt, 0).view());
        str_append(note, "; a key stops");
        progress_line(note.view());
        const CallResult r = call_once(e);
        if (r == CallResult::answered) {
            today(e.last_called);
            Str<80> problem;
            show_status_line();
            if (!save_directory(problem)) {
                write_line();
                write_text(problem.view());
                write_line();
            }
            return;
        }
        if (r == CallResult::stopped || !redial_pause(e, attempt)) {
            show_status_line();
            write_line();
            write_text("Redial stopped after call ");
            write_number(attempt);
            write_line();
            return;
        }
    }
}

}  // namespace

void directory_panel() {
    DialDirectory.count = 0;
    Str<80> problem;
    const bool read = read_directory_file(directory_file, shown_name, true, DialDirectory, problem);
    draw_panel();
    if (!read) {
        // Nothing is written over a file we could not read.
        DialDirectory.count = 0;
        draw_list();
        message(problem.view());
        blank_row(keys_row);
        put_at(3, keys_row, "<Press any key to continue>");
        (void)read_answer_key();
        close_panel_window();
        move_cursor(saved_cursor.column, saved_cursor.row);
        return;
    }
    for (;;) {
        const uint8_t key = read_key();
        if (key == 0) {
            const uint8_t scan_code = read_key();
            if (scan_code == machine::scan::up) --view.selected;
            if (scan_code == machine::scan::down) ++view.selected;
            if (scan_code == machine::scan::pgup) view.selected -= list_rows;
            if (scan_code == machine::scan::pgdn) view.selected += list_rows;
            draw_list();
            continue;
        }
        if (key == key_esc) break;
        if (key == key_enter && DialDirectory.count > 0) {
            close_panel_window();
            move_cursor(saved_cursor.column, saved_cursor.row);
            dial(view.selected);
            return;
        }
        switch (upcase_char(char(key))) {
            case 'A': add_entry(); break;
            case 'E':
                if (DialDirectory.count == 0) break;
                message("Enter keeps a field as it is, - empties it.");
                edit_entry(DialDirectory.entries[view.selected]);
                draw_list();
                save_and_tell();
                break;
            case 'D': delete_entry(); break;
            case 'I': import_phone_book(); break;
            default: break;
        }
    }
    close_panel_window();
    move_cursor(saved_cursor.column, saved_cursor.row);
}

void directory_power_on() {
    DialDirectory.count = 0;
    view = {};
}

// Text upload: the file's lines as typed keys, with their pacing.
#include "terminal/text_upload.h"

#include "machine/machine.h"
#include "panels/panels.h"
#include "platform/console.h"
#include "platform/files.h"
#include "serial/serial_port.h"
#include "serial/status_line.h"
#include "terminal/terminal.h"

namespace {

constexpr uint8_t lsr_transmitter_idle = 0x40;  // holding and shift registers both empty
constexpr uint8_t dos_end_of_file = 0x1A;       // ^Z ends a DOS text file
constexpr int chunk = 512;

struct Upload {
    UploadSettings how;
    bool stopped = false;
    long sent = 0;         // bytes of the file taken so far
    long size = 0;
    long lines_sent = 0;   // line ends sent
    long lines_heard = 0;  // line ends echoed
    bool last_heard_cr = false;
    char tail[40] = {};  // the latest bytes received, for the prompt
    int tail_length = 0;
    Str<80> name;
};
Upload up;

uint8_t buffer[chunk];

void hear(uint8_t b) {
    if (b == 13 || (b == 10 && !up.last_heard_cr)) ++up.lines_heard;
    up.last_heard_cr = b == 13;
    if (up.tail_length == int(sizeof up.tail)) {
        for (int i = 1; i < up.tail_length; ++i) up.tail[i - 1] = up.tail[i];
        --up.tail_length;
    }
    up.tail[up.tail_length++] = char(b);
}

bool prompt_heard() {
    const std::string_view p = up.how.prompt.view();
    if (p.empty() || int(p.size()) > up.tail_length) return false;
    return std::string_view(up.tail + up.tail_length - p.size(), p.size()) == p;
}

// The received bytes to the screen, as the main loop shows them.
void show_arrivals() {
    while (rx_ring.rx_count > 0) {
        hear(rx_ring.storage[rx_ring.rx_tail]);
        display_incoming(false);
    }
}

// And the keys: of them only Ctrl-X counts.
void keep_up() {
    show_arrivals();
    if (!key_waiting()) return;
    const uint8_t key = read_key();
    if (key == 0) (void)read_key();
    if (key == CTRL_X) up.stopped = true;
}

// `ms` on the clock, kept up meanwhile; false once stopped.
bool pause_ms(int ms) {
    const int64_t deadline = machine::now_ns() + int64_t{ms} * 1'000'000;
    for (;;) {
        keep_up();
        if (up.stopped) return false;
        const int64_t left = deadline - machine::now_ns();
        if (left <= 0) return true;
        machine::wait_ns(left < 1'000'000 ? left : 1'000'000);
        // At the deadline the keys wait for the next pause: a poll costs time.
        if (machine::now_ns() >= deadline) {
            show_arrivals();
            return true;
        }
    }
}

// Until the far side has answered the last line as `pace` asks, at most
// upload_answer_ms; false once stopped.
bool answered(UploadPace pace) {
    if (pace == UploadPace::echo) return up.lines_heard >= up.lines_sent;
    return prompt_heard();
}

bool await_answer(UploadPace pace) {
    const int64_t deadline = machine::now_ns() + int64_t{upload_answer_ms} * 1'000'000;
    while (!answered(pace)) {
        keep_up();
        if (up.stopped) return false;
        if (machine::now_ns() >= deadline) return true;
        machine::wait_ns(1'000'000);
    }
    return true;
}

// Until the last character has left the line, at the cost of port reads
// only, so a delay after it starts when it should.
void await_transmitter_idle() {
    while ((machine::in_port(port_config.line_status_port) & lsr_transmitter_idle) == 0) show_arrivals();
}

bool send(uint8_t b) {
    // With delays the keys are read in them; without, while the UART is
    // still busy with the byte before.
    if (up.how.char_ms <= 0) keep_up();
    else show_arrivals();
    if (up.stopped) return false;
    if (!wait_for_cts()) {
        up.stopped = true;
        return false;
    }
    write_byte(b);
    if (up.how.char_ms <= 0) return true;
    await_transmitter_idle();  // the delay counts from there
    return pause_ms(up.how.char_ms);
}

void show_progress() {
    Str<80> s;
    str_assign(s, "Text upload ");
    str_append(s, fitted_text(up.name.view(), 24).view());
    str_append(s, ": ");
    str_append(s, number_text(up.sent, 0).view());
    str_append(s, " of ");
    str_append(s, number_text(up.size, 0).view());
    str_append(s, " bytes, line ");
    str_append(s, number_text(up.lines_sent + 1, 0).view());
    str_append(s, "; ^X stops");
    progress_line(s.view());
}

bool end_line() {
    const UploadLineEnd e = up.how.line_end;
    if (e != UploadLineEnd::lf && !send(13)) return false;
    if (e != UploadLineEnd::cr && !send(10)) return false;
    ++up.lines_sent;
    up.tail_length = 0;
    show_progress();
    switch (up.how.pace) {
        case UploadPace::delays:
            if (up.how.line_ms > 0) {
                await_transmitter_idle();
                return pause_ms(up.how.line_ms);
            }
            return true;
        case UploadPace::echo:
            if (!await_answer(UploadPace::echo)) return false;
            up.lines_heard = up.lines_sent;  // a line not echoed in time is not waited for again
            return true;
        case UploadPace::prompt: return await_answer(UploadPace::prompt);
    }
    return true;
}

void restore_screen(int column, int row) {
    show_status_line();
    move_cursor(column, row);
}

}  // namespace

void progress_line(std::string_view text) {
    const int column = cursor_column();
    const int row = cursor_row();
    set_text_window(1, 25, 80, 25);
    move_cursor(1, 1);
    // Column 80 stays untouched: writing there would scroll the row away.
    for (int i = 0; i < 79; ++i) write_char(i < int(text.size()) ? uint8_t(text[i]) : ' ');
    set_text_window(1, 1, 80, 24);
    move_cursor(column, row);
}

long send_text_file(std::string_view name, const UploadSettings& how) {
    up = Upload{};
    up.how = how;
    str_assign(up.name, name);
    const int column = cursor_column();
    const int row = cursor_row();
    FileHandle f;
    file_assign(f, name);
    file_open_existing(f, 1);
    if (last_io_error() != 0) return -1;
    up.size = file_size(f);
    show_progress();
    bool after_cr = false;
    while (!up.stopped && up.sent < up.size) {
        int got = 0;
        file_read_records(f, buffer, chunk, &got);
        if (last_io_error() != 0 || got == 0) break;
        for (int i = 0; i < got && !up.stopped; ++i) {
            const uint8_t b = buffer[i];
            ++up.sent;
            if (b == dos_end_of_file) {
                up.sent = up.size;
                break;
            }
            // CR LF, CR alone and LF alone each end a line.
            if (b == 10 && after_cr) {
                after_cr = false;
                continue;
            }
            after_cr = b == 13;
            if (b == 13 || b == 10) {
                if (!end_line()) break;
            } else if (!send(b)) {
                break;
            }
        }
    }
    file_close(f);
    (void)last_io_error();
    restore_screen(column, row);
    return up.sent;
}

namespace {

constexpr PanelRect upload_panel{10, 8, 70, 15};

int ask_number(int row, std::string_view prompt) {
    for (;;) {
        move_cursor(3, row);
        write_text(prompt);
        Str<80> typed = read_line(5, room_to_frame(upload_panel));
        long value = 0;
        bool digits = true;
        for (char c : typed.view()) {
            if (c < '0' || c > '9') digits = false;
            else value = value * 10 + (c - '0');
        }
        if (digits) return int(value);
        write_field(upload_panel, 3, row, 3, "");
    }
}

int ask_choice(int row, std::string_view prompt, char last) {
    move_cursor(3, row);
    write_text(prompt);
    for (;;) {
        const uint8_t key = read_answer_key();
        if (key == key_enter) return 0;
        if (key >= '1' && key <= uint8_t(last)) {
            write_char(key);
            return key - '1';
        }
    }
}

void close_upload_panel() {
    close_panel_window();
    move_cursor(saved_cursor.column, saved_cursor.row);
}

}  // namespace

void text_upload() {
    draw_frame(upload_panel, true);
    move_cursor(3, 2);
    write_text("Text file to send: ");
    Str<80> name = read_line(79, room_to_frame(upload_panel));
    upcase_string(name);
    if (str_empty(name)) {
        close_upload_panel();
        return;
    }
    UploadSettings how;
    how.line_end = UploadLineEnd(ask_choice(3, "Line ends 1)CR 2)CR LF 3)LF <cr>=CR: ", '3'));
    how.pace = UploadPace(ask_choice(4, "Wait 1)delays 2)echo 3)prompt <cr>=1: ", '3'));
    how.char_ms = ask_number(5, "ms after each character <cr>=0: ");
    if (how.pace == UploadPace::delays) how.line_ms = ask_number(6, "ms after each line <cr>=0: ");
    if (how.pace == UploadPace::prompt) {
        move_cursor(3, 6);
        write_text("Prompt to wait for: ");
        Str<80> prompt = read_line(40, room_to_frame(upload_panel));
        str_assign(how.prompt, prompt.view());
    }
    close_upload_panel();
    const long sent = send_text_file(name.view(), how);
    if (sent < 0) {
        write_line();
        write_text("Could not open file: ");
        write_text(name.view());
        write_line();
    } else if (up.stopped) {
        write_line();
        write_text("Text upload stopped after ");
        write_number(sent);
        write_text(" bytes");
        write_line();
    }
}

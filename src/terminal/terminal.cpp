// The program: start-up, the main loop with its command keys, the display
// of received bytes, and the exit.
#include "terminal/terminal.h"

#include <string_view>

#include "machine/machine.h"
#include "machine/scan_codes.h"
#include "panels/panels.h"
#include "platform/ansi_console.h"
#include "platform/console.h"
#include "platform/files.h"
#include "platform/printer.h"
#include "serial/line_control.h"
#include "serial/serial_port.h"
#include "serial/status_line.h"
#include "settings/parameters.h"
#include "settings/settings.h"
#include "terminal/command_line.h"
#include "terminal/directory.h"
#include "terminal/text_upload.h"
#include "terminal/review.h"
#include "transfer/batch.h"
#include "transfer/line_coding.h"
#include "transfer/receiver.h"
#include "transfer/sender.h"
#include "transfer/zmodem.h"

bool quit_requested = false;
bool carrier_shown = false;

namespace {

constexpr char title[] = "\xC4\xC4\xC4 GANNET \xC4\xC4\xC4";

constexpr PanelRect parameters_panel{10, 2, 60, 23};
constexpr PanelRect help_panel_rect{34, 3, 78, 10};
constexpr PanelRect exit_panel_rect{20, 18, 60, 22};

// Every extended key the program knows, in one table: what it does and how
// the help panel and the status line name it. A command runs in the main
// loop; the keys that send bytes send them only when DOS has an ANSI
// console, as an ANSI-BBS or VT100 host expects them: light-bar menus, vi
// and less. Without it they send nothing, as ever.
enum class Command : uint8_t {
    review, status_line,
    send_bytes, parameters, hang_up, exit, clear, send_break, modem_init, help, send_file, receive_file,
    directory, text_upload
};

struct KeyEntry {
    uint8_t scan;
    std::string_view name;  // in the help panel's style
    Command command;
    std::string_view bytes = {};  // send_bytes: what goes out on the line
    std::string_view help = {};   // the help panel's words before the name; "" not listed
    uint8_t help_column = 0, help_row = 0;  // in the help panel
};

namespace scan = machine::scan;
using machine::letter_scan;

constexpr KeyEntry key_table[] = {
    {letter_scan('p'), "ALT-P", Command::parameters, {}, "Comm Params.", 3, 5},
    {letter_scan('h'), "ALT-H", Command::hang_up, {}, "Hangup", 24, 3},
    {letter_scan('x'), "ALT-X", Command::exit, {}, "Exit", 3, 3},
    {letter_scan('c'), "ALT-C", Command::clear, {}, "ClrSrn", 24, 4},
    {letter_scan('b'), "ALT-B", Command::send_break, {}, "Send Break", 3, 4},
    {letter_scan('m'), "ALT-M", Command::modem_init, {}, "Modem Init", 24, 5},
    {letter_scan('d'), "ALT-D", Command::directory},
    {letter_scan('u'), "ALT-U", Command::text_upload},
    {scan::home, "<Home>", Command::help},
    {scan::pgup, "<PGUP>", Command::send_file, {}, "Send Ravelin", 24, 2},
    {scan::pgdn, "<PGDN>", Command::receive_file, {}, "Rcv Ravelin", 3, 2},
    {scan::up, "<UP>", Command::send_bytes, "\x1B[A"},
    {scan::down, "<DOWN>", Command::send_bytes, "\x1B[B"},
    {scan::right, "<RIGHT>", Command::send_bytes, "\x1B[C"},
    {scan::left, "<LEFT>", Command::send_bytes, "\x1B[D"},
    {scan::end, "<END>", Command::send_bytes, "\x1B[K"},  // ANSI-BBS; Home stays the help
    {scan::ins, "<INS>", Command::send_bytes, "\x1B[2~"},
    {scan::del, "<DEL>", Command::send_bytes, "\x1B[3~"},
    {scan::f1, "<F1>", Command::send_bytes, "\x1BOP"},
    {scan::f1 + 1, "<F2>", Command::send_bytes, "\x1BOQ"},
    {scan::f1 + 2, "<F3>", Command::send_bytes, "\x1BOR"},
    {scan::f1 + 3, "<F4>", Command::send_bytes, "\x1BOS"},
    {scan::f1 + 4, "<F5>", Command::send_bytes, "\x1B[15~"},
    {scan::f1 + 5, "<F6>", Command::send_bytes, "\x1B[17~"},
    {scan::f1 + 6, "<F7>", Command::send_bytes, "\x1B[18~"},
    {scan::f1 + 7, "<F8>", Command::send_bytes, "\x1B[19~"},
    {scan::f1 + 8, "<F9>", Command::send_bytes, "\x1B[20~"},
    {scan::f10, "<F10>", Command::send_bytes, "\x1B[21~"},
    {scan::f11, "<F11>", Command::send_bytes, "\x1B[23~"},
    {scan::f12, "<F12>", Command::send_bytes, "\x1B[24~"},
    {letter_scan('r'), "ALT-R", Command::review},
    {letter_scan('s'), "ALT-S", Command::status_line},
};

constexpr uint8_t key_backspace = 8;
constexpr uint8_t key_del = 127;

// What a received byte does on the screen.
enum class ByteAction : uint8_t { drop, bell, backspace, line_feed, form_feed, carriage_return, glyph };

constexpr ByteAction byte_action(uint8_t b) {
    switch (b) {
        case 7: return ByteAction::bell;
        case 8: return ByteAction::backspace;
        case 10: return ByteAction::line_feed;
        case 12: return ByteAction::form_feed;
        case 13: return ByteAction::carriage_return;
        default: return b < 14 ? ByteAction::drop : ByteAction::glyph;
    }
}

void show_byte(uint8_t b) {
    if (ansi_console_on()) {
        ansi_console_write(b);
        return;
    }
    switch (byte_action(b)) {
        case ByteAction::drop: break;
        case ByteAction::bell: ring_bell(440); break;  // 100 ms, ending by itself
        case ByteAction::backspace:
            write_char(8);
            write_char(' ');
            write_char(8);
            break;
        case ByteAction::line_feed: write_char(10); break;
        case ByteAction::form_feed: clear_window(); break;
        case ByteAction::carriage_return: write_char(13); break;
        case ByteAction::glyph: write_char(b); break;
    }
}

// /IMAP: a host that ends its lines with CR alone, or LF alone.
void show_as_received(uint8_t b) {
    if ((b == 13 && Habits.cr_shown_as_crlf) || (b == 10 && Habits.lf_shown_as_crlf)) {
        show_byte(13);
        show_byte(10);
        return;
    }
    show_byte(b);
}

void close_panel() {
    close_panel_window();
    move_cursor(saved_cursor.column, saved_cursor.row);
}

void hang_up() {
    write_text(title);
    write_line();
    write_text("Disconnecting");
    write_line();
    set_dtr(false);
    wait_ms(hang_up_ms - dtr_settle_ms);
    set_dtr(true);
    if (carrier_present()) {
        write_text("Oops! Hangup Failed!");
        write_line();
    } else {
        show_status_line();
    }
}

void exit_panel() {
    draw_frame(exit_panel_rect, true);
    move_cursor(13, 2);
    write_text(title);
    move_cursor(4, 3);
    write_text("Do you really want to exit(Y/N)?");
    for (;;) {
        const char answer = upcase_char(char(read_answer_key()));
        if (answer == 'Y') {
            quit_requested = true;  // the panel stays until the screen is cleared
            return;
        }
        if (answer == 'N') {
            close_panel();
            return;
        }
    }
}

void help_panel() {
    draw_frame(help_panel_rect, true);
    for (const KeyEntry& k : key_table) {
        if (k.help.empty()) continue;
        move_cursor(k.help_column, k.help_row);
        write_text(k.help);
        write_char(' ');
        write_text(k.name);
    }
    move_cursor(3, 7);
    write_text("    <Press any key to continue>         ");
    while (!key_waiting()) {
    }
    // An extended key is dismissed whole, so its scan code does not go
    // out on the line afterwards.
    (void)read_answer_key();
    close_panel();
}

void modem_init() {
    write_text("Initializing Modem..");
    write_line();
    if (init_string_sent()) send_modem_string(ActiveSettings.init_string.view());
    wait_ms(500);
    while (rx_ring.rx_count > 0) display_incoming();
}

void transfer(bool sending) {
    const int column = cursor_column();
    const int row = cursor_row();
    if (sending) send_file();
    else receive_file();
    move_cursor(column, row);
}

// The status line gives row 25 to the far side, whose screen is then 80 x
// 25, or takes it back. Panels and transfers leave it as it is.
void toggle_status_line() {
    const int column = cursor_column();
    const int row = cursor_row();
    if (!status_line_hidden()) {
        set_status_line_hidden(true);
        set_text_window(1, status_row, screen_columns, status_row);
        clear_window();
        set_text_window(1, 1, screen_columns, terminal_window_rows());
        move_cursor(column, row);
        return;
    }
    // As a terminal made a row shorter keeps its bottom: with the cursor on
    // row 25 the window scrolls up one first.
    if (row == screen_rows) {
        write_char(10);
        move_cursor(column, terminal_rows);
    }
    set_status_line_hidden(false);
    show_status_line();
}

void send_bytes(std::string_view bytes) {
    if (!ansi_console_on()) return;
    for (char c : bytes) write_byte(uint8_t(c));
}

void run_command(uint8_t scan_code) {
    for (const KeyEntry& k : key_table) {
        if (k.scan != scan_code) continue;
        switch (k.command) {
            case Command::send_bytes: send_bytes(k.bytes); break;
            case Command::parameters:
                change_parameters();
                move_cursor(saved_cursor.column, saved_cursor.row);
                break;
            case Command::hang_up: hang_up(); break;
            case Command::exit: exit_panel(); break;
            case Command::clear: clear_window(); break;
            case Command::send_break: send_break(); break;
            case Command::modem_init: modem_init(); break;
            case Command::help: help_panel(); break;
            case Command::send_file: transfer(true); break;
            case Command::receive_file: transfer(false); break;
            case Command::directory: directory_panel(); break;
            case Command::text_upload: text_upload(); break;
            case Command::review: review_screen(); break;
            case Command::status_line: toggle_status_line(); break;
        }
        return;
    }
    // any other extended key is read and ignored
}

// An ordinary key: it goes out as its code; the far side echoes it unless
// the user asked for local echo.
void type_key(uint8_t code) {
    write_byte(Habits.backspace_sends_del && code == key_backspace ? key_del : code);
    if (Habits.local_echo) {
        show_as_received(code);
        ansi_console.reply_length = 0;  // what the user typed asks the far side nothing
    }
}

void main_pass() {
    if (carrier_present() && !carrier_shown) {
        carrier_shown = true;
        show_status_line();
    }
    if (!carrier_present() && carrier_shown) {
        carrier_shown = false;
        show_status_line();
    }
    while (rx_ring.rx_count > 0) display_incoming();
    if (!key_waiting()) return;
    const uint8_t code = read_key();
    if (code != 0) {
        type_key(code);
        return;
    }
    run_command(read_key());
}

}  // namespace

void terminal_power_on() {
    quit_requested = false;
    carrier_shown = false;
    shutdown_power_on();
}

void display_incoming(bool autostart) {
    if (rx_ring.rx_count <= 0) return;
    const uint8_t b = read_byte();
    // A printer keeps a log of the session: every byte as it came.
    if (printer_present()) print_char(b);
    if (autostart && zmodem_autostart(b)) return;  // a Zmodem sender's ZRQINIT: its reception ran
    show_as_received(b);
    // Its position report answers the far side at once, never the keys.
    for (int i = 0; i < ansi_console.reply_length; i++) write_byte(uint8_t(ansi_console.reply[i]));
    ansi_console.reply_length = 0;
}

void change_parameters() {
    draw_frame(parameters_panel, true);
    edit_parameters();
    clear_window();
    set_baud_rate(ActiveSettings.baud_rate);
    show_status_line();
}

void program_power_on() {
    files_power_on();
    serial_power_on();
    settings_power_on();
    panels_power_on();
    terminal_power_on();
    command_line_power_on();
    transfer_power_on();
    sender_power_on();
    directory_power_on();
    batch_power_on();
}

void run_terminal() {
    program_power_on();

    machine::bda_write_word(machine::bda_com_ports + 4, 0x03E8);
    machine::bda_write_word(machine::bda_com_ports + 6, 0x02E8);
    console_setup();
    wait_ms(100);
    clear_window();
    load_settings();
    read_command_line();
    show_status_line();
    select_port();
    take_over_port();
    set_baud_rate(ActiveSettings.baud_rate);
    if (init_string_sent()) {
        send_modem_string(ActiveSettings.init_string.view());
        wait_ms(500);
    }

    while (!quit_requested) main_pass();

    release_port();
    restore_text_attribute();
    set_text_window(1, 1, 80, 25);
    clear_window();
    machine::machine_exit(0);
}

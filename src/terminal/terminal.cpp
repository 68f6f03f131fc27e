// The program: start-up, the main loop with its command keys, the display
// of received bytes, and the exit.
#include "terminal/terminal.h"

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

// Alt with a letter gives that letter key's scan code.
constexpr uint8_t scan_alt_p = machine::letter_scan('p');
constexpr uint8_t scan_alt_h = machine::letter_scan('h');
constexpr uint8_t scan_alt_x = machine::letter_scan('x');
constexpr uint8_t scan_alt_c = machine::letter_scan('c');
constexpr uint8_t scan_alt_b = machine::letter_scan('b');
constexpr uint8_t scan_alt_m = machine::letter_scan('m');
constexpr uint8_t scan_home = machine::scan::home;
constexpr uint8_t scan_pgup = machine::scan::pgup;
constexpr uint8_t scan_pgdn = machine::scan::pgdn;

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
    wait_ms(500);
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
    move_cursor(3, 2);
    write_text("Rcv Ravelin <PGDN>   Send Ravelin <PGUP>");
    move_cursor(3, 3);
    write_text("Exit ALT-X           Hangup ALT-H       ");
    move_cursor(3, 4);
    write_text("Send Break ALT-B     ClrSrn ALT-C       ");
    move_cursor(3, 5);
    write_text("Comm Params. ALT-P   Modem Init ALT-M   ");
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
    send_modem_string(ActiveSettings.init_string.view());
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

void run_command(uint8_t scan) {
    switch (scan) {
        case scan_alt_p:
            change_parameters();
            move_cursor(saved_cursor.column, saved_cursor.row);
            break;
        case scan_alt_h: hang_up(); break;
        case scan_alt_x: exit_panel(); break;
        case scan_alt_c: clear_window(); break;
        case scan_alt_b: send_break(); break;
        case scan_alt_m: modem_init(); break;
        case scan_home: help_panel(); break;
        case scan_pgup: transfer(true); break;
        case scan_pgdn: transfer(false); break;
        default: break;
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
        write_byte(code);  // no local echo: the far side echoes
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

void display_incoming() {
    if (rx_ring.rx_count <= 0) return;
    const uint8_t b = read_byte();
    // A printer keeps a log of the session: every byte as it came.
    if (printer_present()) print_char(b);
    if (zmodem_autostart(b)) return;  // a Zmodem sender's ZRQINIT: its reception ran
    if (ansi_console_on()) {
        ansi_console_write(b);
        return;
    }
    switch (byte_action(b)) {
        case ByteAction::drop: break;
        case ByteAction::bell:
            tone_on(440);
            wait_ms(100);
            tone_off();
            break;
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
    transfer_power_on();
    sender_power_on();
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
    show_status_line();
    select_port();
    take_over_port();
    set_baud_rate(ActiveSettings.baud_rate);
    send_modem_string(ActiveSettings.init_string.view());
    wait_ms(500);

    while (!quit_requested) main_pass();

    release_port();
    restore_text_attribute();
    set_text_window(1, 1, 80, 25);
    clear_window();
    machine::machine_exit(0);
}

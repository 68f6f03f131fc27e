// The PC as the program sees it: port I/O reaching four 8250 UARTs and the
// 8259, the CPU interrupt flag, the interrupt vector table with the DOS
// get/set-vector services, the BIOS data area, text video memory with its
// cursor, the BIOS keyboard buffer, the speaker, DOS file services and the
// clock.
//
// Interrupts are delivered only at defined points: port reads and writes,
// waits, keyboard polls and enabling interrupts. There are no threads here;
// a pending, unmasked, not-in-service IRQ with the interrupt flag set calls
// its installed handler from inside one of those calls.
#pragma once

#include <cstdint>
#include <string_view>

#include "machine/board.h"
#include "machine/line.h"

namespace machine {

// ---- power-on and wiring (host and simulator only) ----------------------

// Power-on reset of every device. Lines stay unplugged until attached.
void power_on(Board* board);
// Plug a line into COM port n (1 to 4); nullptr unplugs it.
void attach_line(int com, Line* line);
Line* attached_line(int com);

// ---- clock ---------------------------------------------------------------

int64_t now_ns();
// Timed wait: ns pass on the machine's clock, interrupts are served.
void wait_ns(int64_t ns);
// The cost of a piece of work; interrupts are served.
void spend_ns(int64_t ns);
// HLT with a timer set for ns from now: the CPU waits, interrupts served,
// until one has been delivered or a key has been pressed (what the
// keyboard's interrupt would wake it for), at most ns. Returns the ns that
// passed. Its end counts as progress, as a timed wait's does. A waiting
// program sleeps here in one go, where a loop of short waits would wake
// the host at every step.
int64_t halt_ns(int64_t ns);

// For the board, which may let a machine that cannot tell time passing
// sleep until something outside happens: a count of everything the
// program did that a poll does not do (read the clock, end a timed wait,
// write a port, read from a port another value than the last time, mask
// interrupts, call DOS, take or store a key, get interrupted; a keyboard
// poll and a port read giving the same value again are polls), which
// stands still while the program only waits for news.
uint32_t progress();
// The one idle rule. True when, since progress() was `mark`, the program
// has only looked, and nothing it looks at can change before something
// outside does: no interrupt waits to be delivered and no device plans an
// event. Only then may the board sleep until the outside moves. A program
// with work in hand is never seen so: taking a byte from its ring masks
// interrupts, a timed read ends timed waits (its deadline must come), and
// a byte the UART holds or is still sending is an interrupt or an event.
bool only_looking_since(uint32_t mark);
// The earliest clock value at which a device changes by itself (never:
// only the outside can change anything).
int64_t next_event_ns();

// ---- port I/O and the CPU ----------------------------------------------

uint8_t in_port(uint16_t port);
void out_port(uint16_t port, uint8_t value);

void disable_interrupts();  // CLI
void enable_interrupts();   // STI: a delivery point
bool interrupts_enabled();

// An interrupt service routine. The machine enters it with interrupts
// disabled and restores the flag when it returns (IRET).
using InterruptHandler = void (*)();

// DOS interrupt 21h, functions 35h and 25h.
InterruptHandler dos_get_vector(uint8_t vector);
void dos_set_vector(uint8_t vector, InterruptHandler handler);

// BIOS data area, segment 0040h, as a flat array with named offsets.
constexpr uint16_t bda_com_ports = 0x0000;  // four words: COM1..COM4 base addresses
uint16_t bda_read_word(uint16_t offset);
void bda_write_word(uint16_t offset, uint16_t value);

// ---- video ----------------------------------------------------------------

constexpr int screen_columns = 80;
constexpr int screen_rows = 25;
constexpr uint8_t normal_attribute = 0x07;

// Video memory at B800:0000: a word per cell, character low, attribute high.
// Rows and columns count from 0 here, as in the hardware.
uint16_t* video_memory();
// Bumped on every change the program makes through the calls below, so a
// front end knows when to look again.
uint32_t video_generation();
void video_touched();
void set_cursor(int row, int column);  // BIOS int 10h function 02h
int cursor_row();
int cursor_column();
// The attribute's top bit: a blinking cell, as the PC starts, or with
// blinking off a bright background, the sixteen backgrounds that ANSI art
// drawn in "iCE colours" wants (int 10h AX=1003h: BL 1 blinking, 0 bright
// backgrounds). A change bumps the video generation: every cell looks new.
void bios_set_blinking(bool blinking);
bool video_blinking();

// ---- keyboard ---------------------------------------------------------------

// BIOS int 16h: a key word is (scan code << 8) | character; an extended key
// has character 0.
bool bios_key_available();   // function 01h: a poll, a delivery point
uint16_t bios_read_key();    // function 00h: waits for a key
// The front end's side: a key pressed now. Keys beyond the 15 the buffer
// holds wait in the keyboard, in order, until it has room; false only when
// the keyboard is full too (4096 keys: the caller keeps the key and tries
// again later).
bool keyboard_push(uint16_t key_word);
int keyboard_count();  // keys in the BIOS buffer, 15 at most
// Function 05h (AT BIOS): a key word stored as if typed; false when full.
bool bios_store_key(uint16_t key_word);
constexpr int keyboard_capacity = 15;
// Presses are numbered as they come. A mark taken now tells the keys
// pressed after it from those typed ahead; the take looks at every key
// waiting, in the buffer or behind it, and removes the first pressed after
// the mark with this character (the others keep their order). A poll, a
// delivery point.
uint32_t keyboard_presses();
bool keyboard_take_pressed_after(uint32_t mark, uint8_t character);

// ---- speaker ----------------------------------------------------------------

void speaker_on(int hz);  // PIT channel 2 and port 61h, in one step
void speaker_off();
bool speaker_sounding();
int speaker_hz();
uint32_t speaker_starts();  // how many times the tone has been switched on

// ---- DOS console output (int 21h function 40h on handle 1) -----------------

// A stop message also goes here, so the host can repeat it in the user's
// shell after the screen has been given back.
void dos_write_stdout(const char* text, int length);
const char* dos_stdout_text();  // what was written, NUL-terminated (cut at 1 KiB)

// ---- printer (BIOS int 17h on LPT1) -----------------------------------------

// What stands behind the printer port; the host's capture file. A printer
// cannot refuse a byte: its own troubles are its own to report.
class Printer {
public:
    virtual ~Printer() = default;
    virtual void print(uint8_t byte) = 0;
};
// Plugging a printer in gives the PC an LPT1 at power-on: the BIOS data
// area's LPT1 word (0040:0008) is 0378h, else 0.
void attach_printer(Printer* printer);
constexpr uint16_t bda_lpt_ports = 0x0008;
// Function 00h: one byte to LPT1; nothing happens without a printer.
void bios_print(uint8_t byte);

// ---- DOS configuration (what CONFIG.SYS loaded) ------------------------------

// DEVICE=ANSI.SYS: the console interprets ANSI sequences. Set by the host
// before power-on and kept by it, as the wiring is; the program asks with
// the installation check, int 2Fh AX=1A00h.
void set_ansi_console(bool loaded);
bool dos_ansi_installed();
// What AUTOEXEC.BAT left behind: blinking off from the start, as a mode
// utility run there would leave the video BIOS. Set by the host before
// power-on and kept by it.
void set_blinking_off_at_start(bool off);

// ---- the program's command line (the PSP's command tail at 80h) --------------

// What followed the program's name on the DOS command line, at most 126
// characters (a longer text is cut). Set by the host before power-on and
// kept by it; the program reads it through int 21h function 62h.
constexpr int command_tail_max = 126;
void set_command_tail(const char* text);
const char* dos_command_tail();

// ---- the date (int 21h function 2Ah) ---------------------------------------

// The day the PC was started on, as its clock chip gave it to DOS at boot.
// Set by the host before power-on and kept by it; 1980-01-01, DOS's first
// day, until then. The day does not turn over at midnight here.
struct DosDate {
    uint16_t year = 1980;
    uint8_t month = 1, day = 1;
};
void set_dos_date(DosDate date);
DosDate dos_get_date();


// ---- program end -------------------------------------------------------------

[[noreturn]] void machine_exit(int code);

// ---- costs of work, in ns ------------------------------------------------------

constexpr int64_t port_access_ns = 1'000;   // one ISA bus cycle, roughly
constexpr int64_t key_poll_ns = 100'000;    // a BIOS keyboard poll

}  // namespace machine

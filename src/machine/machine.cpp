// The PC: clock, CPU interrupt flag, port decoding, vector table, BIOS data
// area, video memory, keyboard buffer, speaker and DOS console output.
#include "machine/machine.h"

#include <cstring>

#include "machine/pic8259.h"
#include "machine/uart8250.h"

namespace machine {

namespace {

struct Com {
    uint16_t base;
    int irq;
};
constexpr Com com_ports[4] = {{0x3F8, 4}, {0x2F8, 3}, {0x3E8, 4}, {0x2E8, 3}};

constexpr int bios_buffer_keys = keyboard_capacity;  // 16 words, one always free
constexpr int keys_held = 4096;

struct Pc {
    Board* board = nullptr;
    int64_t now = 0;
    // Everything the program did that a poll does not do (see progress()).
    uint32_t progress = 0;
    int16_t last_read[0x400] = {};  // per port: the value read last, -1 none yet
    bool interrupt_flag = true;
    int in_handler = 0;  // interrupt handlers running (they may nest)
    Pic8259 pic;
    Uart8250 uarts[4];
    InterruptHandler vectors[256] = {};
    uint8_t bda[256] = {};
    uint16_t video[screen_rows * screen_columns] = {};
    uint32_t video_generation = 0;
    int cursor_row = 0, cursor_column = 0;
    bool blinking = true;
    // Every key pressed and not yet read, oldest first: the first 15 are
    // the BIOS keyboard buffer, the rest wait in the keyboard until the
    // buffer has room. Each carries the number of its press.
    uint16_t keys[keys_held] = {};
    uint32_t key_press[keys_held] = {};
    int key_head = 0, key_count = 0;
    uint32_t presses = 0;
    bool speaker_on = false;
    int speaker_hz = 0;
    uint32_t speaker_starts = 0;
    char stdout_text[1025] = {};
    int stdout_length = 0;
};

Pc pc;
Line* lines[4] = {};
Printer* printer = nullptr;
bool ansi_console = false;
char command_tail[command_tail_max + 1] = {};
bool blinking_off_at_start = false;
uint32_t deliveries = 0;  // interrupts delivered so far
void forget_poll_streak();
void clock_read_in_streak();

// The BIOS's handler for an interrupt nobody claimed: mask it and end it.
void bios_unexpected_interrupt() {
    uint8_t in_service = pc.pic.isr;
    pc.pic.imr |= in_service;
    pic_write(pc.pic, 0x20, 0x20);
}

void drive_irq_lines() {
    bool level[8] = {};
    for (auto& u : pc.uarts) {
        if (u.irq_out) level[u.irq] = true;
    }
    pic_set_line(pc.pic, 3, level[3]);
    pic_set_line(pc.pic, 4, level[4]);
}

void deliver_interrupts() {
    while (pc.interrupt_flag) {
        if (!(pc.pic.irr & ~pc.pic.imr)) return;  // nothing requested: the usual case
        int irq = pic_pending(pc.pic);
        if (irq < 0) return;
        uint8_t vector = pic_acknowledge(pc.pic, irq);
        InterruptHandler handler = pc.vectors[vector];
        pc.interrupt_flag = false;  // the CPU enters a handler with IF clear
        deliveries++;
        pc.progress++;
        pc.in_handler++;
        if (handler) handler();
        pc.in_handler--;
        pc.interrupt_flag = true;   // IRET: IF was set when the interrupt came
    }
}

// Between their events the devices change only through port accesses and
// their lines' reported changes. After a look at a UART the machine keeps
// its next event and skips the looks before it, which are all of a timed
// wait's steps on a quiet line, and all but one UART's on every step.
struct Settled {
    bool valid = false;
    int64_t until = 0;
    uint32_t line_changes = 0;
};
Settled settled[4];

void unsettle() {
    for (auto& s : settled) s.valid = false;
}
void unsettle(const Uart8250& u) { settled[&u - pc.uarts].valid = false; }

bool uart_settled(int i) {
    const Settled& s = settled[i];
    if (!s.valid || pc.now >= s.until) return false;
    const Line* l = pc.uarts[i].line;
    return !l || l->changes() == s.line_changes;
}

void settle(int i) {
    const Line* l = pc.uarts[i].line;
    settled[i].valid = !l || l->reports_changes();
    settled[i].line_changes = l ? l->changes() : 0;
    settled[i].until = uart_next_event(pc.uarts[i]);
}

void update_devices() {
    bool looked = false;
    for (int i = 0; i < 4; i++) {
        if (uart_settled(i)) continue;
        uart_advance(pc.uarts[i], pc.now);
        settle(i);
        looked = true;
    }
    if (looked) drive_irq_lines();
}

int64_t next_device_event() {
    int64_t next = never;
    for (int i = 0; i < 4; i++) {
        int64_t t = uart_settled(i) ? settled[i].until : uart_next_event(pc.uarts[i]);
        if (t < next) next = t;
    }
    return next;
}

// Moves the clock to target, serving the devices and interrupts on the
// way. A halt also ends once an interrupt has been delivered or a key
// pressed; its steps to a device's event (a character ending) are the
// device's work, and only the rest of it is a timed wait.
void run_to(int64_t target, bool real, bool halt = false) {
    const uint32_t delivered = deliveries, pressed = pc.presses;
    for (;;) {
        update_devices();
        deliver_interrupts();
        if (pc.now >= target) return;
        if (halt && (deliveries != delivered || pc.presses != pressed)) return;
        int64_t next = next_device_event();
        if (next <= pc.now) next = pc.now + 1;  // a device waits on the line: let time move
        const bool device_step = next < target;
        if (next > target) next = target;
        const bool timed = real && !(halt && device_step);
        int64_t reached = pc.board ? pc.board->advance(pc.now, next, timed) : next;
        if (reached > pc.now) pc.now = reached;
    }
}

Uart8250* uart_at(uint16_t port) {
    for (auto& u : pc.uarts) {
        if (port >= u.base && port < u.base + 8) return &u;
    }
    return nullptr;
}

}  // namespace

void power_on(Board* board) {
    pc.board = board;
    pc.now = 0;
    deliveries = 0;
    forget_poll_streak();
    for (auto& v : pc.last_read) v = -1;
    pc.interrupt_flag = true;
    pc.in_handler = 0;
    unsettle();
    pic_reset(pc.pic);
    for (int i = 0; i < 4; i++) {
        pc.uarts[i].line = lines[i];
        uart_reset(pc.uarts[i], com_ports[i].base, com_ports[i].irq);
    }
    for (auto& v : pc.vectors) v = nullptr;
    for (int v = 0x08; v <= 0x0F; v++) pc.vectors[v] = bios_unexpected_interrupt;
    std::memset(pc.bda, 0, sizeof pc.bda);
    // POST found the two standard ports
    bda_write_word(bda_com_ports + 0, 0x3F8);
    bda_write_word(bda_com_ports + 2, 0x2F8);
    bda_write_word(bda_lpt_ports, printer ? 0x378 : 0);
    for (auto& cell : pc.video) cell = uint16_t(' ' | (normal_attribute << 8));
    pc.video_generation++;
    pc.cursor_row = pc.cursor_column = 0;
    pc.blinking = !blinking_off_at_start;
    pc.key_head = pc.key_count = 0;
    pc.presses = 0;
    pc.speaker_on = false;
    pc.speaker_hz = 0;
    pc.speaker_starts = 0;
    pc.stdout_length = 0;
    pc.stdout_text[0] = '\0';
    drive_irq_lines();
}

void attach_line(int com, Line* line) {
    if (com < 1 || com > 4) return;
    lines[com - 1] = line;
    pc.uarts[com - 1].line = line;
    unsettle();
}

Line* attached_line(int com) { return (com >= 1 && com <= 4) ? lines[com - 1] : nullptr; }

int64_t now_ns() {
    pc.progress++;
    clock_read_in_streak();
    return pc.now;
}
uint32_t progress() { return pc.progress; }
int64_t next_event_ns() { return next_device_event(); }
void wait_ns(int64_t ns) {
    run_to(pc.now + (ns > 0 ? ns : 0), true);
    pc.progress++;  // the program counts time: what follows is no idle poll
}

int64_t halt_ns(int64_t ns) {
    const int64_t from = pc.now;
    run_to(pc.now + (ns > 0 ? ns : 0), true, true);
    pc.progress++;
    return pc.now - from;
}

bool only_looking_since(uint32_t mark) {
    if (pc.progress != mark) return false;
    if (pc.interrupt_flag && (pc.pic.irr & ~pc.pic.imr)) return false;
    return next_device_event() == never;
}
void spend_ns(int64_t ns) {
    pc.progress++;
    run_to(pc.now + (ns > 0 ? ns : 0), false);
}

namespace {

// The cost of looking without changing anything: a keyboard poll, a port read.
void poll_ns(int64_t ns) { run_to(pc.now + ns, false); }

}  // namespace

// A program that reads one register over and over (waiting for THRE or CTS)
// sees nothing new before the next device event, so after a few identical
// reads the clock goes straight there instead of crawling in bus cycles.
// What the program sees is the same; only the simulator's work shrinks.
namespace {

struct PollStreak {
    uint16_t port = 0;
    uint8_t value = 0;
    int count = 0;
    uint32_t deliveries = 0;
    bool clock_read = false;  // the program also reads the clock between the reads
};
PollStreak streak;
constexpr int streak_before_skip = 4;
constexpr int64_t longest_skip_ns = 1'000'000;
// A program that reads the clock between its polls watches for a moment
// of its own (a tone's end, a patience running out): the clock goes ahead
// in steps no longer than a keyboard poll, so it sees that moment about
// when it comes.
constexpr int64_t watched_skip_ns = key_poll_ns;

void forget_poll_streak() { streak = PollStreak{}; }
void clock_read_in_streak() { streak.clock_read = true; }

int64_t read_cost(uint16_t port) {
    if (streak.count < streak_before_skip || streak.port != port || streak.deliveries != deliveries)
        return port_access_ns;
    const int64_t longest = streak.clock_read ? watched_skip_ns : longest_skip_ns;
    int64_t next = next_device_event();
    int64_t skip = next == never ? longest : next - pc.now;
    if (skip > longest) skip = longest;
    return skip > port_access_ns ? skip : port_access_ns;
}

}  // namespace

uint8_t in_port(uint16_t port) {
    poll_ns(read_cost(port));
    uint8_t value = 0xFF;  // nothing decodes the address: the bus floats high
    if (Uart8250* u = uart_at(port)) {
        // Most reads are polls that change nothing (line or modem status
        // read again): those leave the devices settled.
        const Uart8250 before = *u;
        value = uart_read(*u, port - u->base, pc.now);
        drive_irq_lines();
        if (!(*u == before)) unsettle(*u);
    } else if (port == 0x20 || port == 0x21) {
        value = pic_read(pc.pic, port);
    }
    if (port == streak.port && value == streak.value && streak.deliveries == deliveries) {
        streak.count++;
    } else {
        streak = {port, value, 1, deliveries};
    }
    int16_t& last = pc.last_read[port % 0x400];
    if (last != value) pc.progress++;  // news, not a poll
    last = value;
    return value;
}

void out_port(uint16_t port, uint8_t value) {
    streak.count = 0;
    if (Uart8250* u = uart_at(port)) {
        uart_write(*u, port - u->base, value, pc.now);
        drive_irq_lines();
        unsettle(*u);
    } else if (port == 0x20 || port == 0x21) {
        pic_write(pc.pic, port, value);
    }
    spend_ns(port_access_ns);
}

void disable_interrupts() {
    // A program masks interrupts to work on what its handler shares with
    // it (it takes a byte from its ring): work, not a look.
    pc.progress++;
    pc.interrupt_flag = false;
    if (pc.in_handler == 0) {
        for (auto& u : pc.uarts)
            if (uart_program_took(u)) unsettle(u);
    }
}

void enable_interrupts() {
    pc.interrupt_flag = true;
    update_devices();
    deliver_interrupts();
}

bool interrupts_enabled() { return pc.interrupt_flag; }

InterruptHandler dos_get_vector(uint8_t vector) { return pc.vectors[vector]; }
void dos_set_vector(uint8_t vector, InterruptHandler handler) { pc.vectors[vector] = handler; }

uint16_t bda_read_word(uint16_t offset) {
    if (offset >= sizeof pc.bda - 1) return 0;
    return uint16_t(pc.bda[offset] | (pc.bda[offset + 1] << 8));
}

void bda_write_word(uint16_t offset, uint16_t value) {
    if (offset >= sizeof pc.bda - 1) return;
    pc.bda[offset] = uint8_t(value & 0xFF);
    pc.bda[offset + 1] = uint8_t(value >> 8);
}

uint16_t* video_memory() { return pc.video; }
uint32_t video_generation() { return pc.video_generation; }
void video_touched() { pc.video_generation++; }

void set_cursor(int row, int column) {
    if (row < 0 || row >= screen_rows || column < 0 || column >= screen_columns) return;
    pc.cursor_row = row;
    pc.cursor_column = column;
    pc.video_generation++;
}

int cursor_row() { return pc.cursor_row; }
int cursor_column() { return pc.cursor_column; }

void bios_set_blinking(bool blinking) {
    if (pc.blinking == blinking) return;
    pc.blinking = blinking;
    pc.video_generation++;
}

bool video_blinking() { return pc.blinking; }

bool bios_key_available() {
    poll_ns(key_poll_ns);
    return pc.key_count > 0;
}

uint16_t bios_read_key() {
    while (pc.key_count == 0) poll_ns(key_poll_ns);  // the BIOS waits with IF set
    pc.progress++;
    uint16_t key = pc.keys[pc.key_head];
    pc.key_head = (pc.key_head + 1) % keys_held;
    pc.key_count--;
    return key;
}

bool keyboard_push(uint16_t key_word) {
    if (pc.key_count == keys_held) return false;
    int at = (pc.key_head + pc.key_count) % keys_held;
    pc.keys[at] = key_word;
    pc.key_press[at] = ++pc.presses;
    pc.key_count++;
    return true;
}

int keyboard_count() { return pc.key_count < bios_buffer_keys ? pc.key_count : bios_buffer_keys; }

uint32_t keyboard_presses() { return pc.presses; }

bool keyboard_take_pressed_after(uint32_t mark, uint8_t character) {
    poll_ns(key_poll_ns);
    for (int i = 0; i < pc.key_count; i++) {
        int at = (pc.key_head + i) % keys_held;
        if (pc.key_press[at] <= mark || (pc.keys[at] & 0xFF) != character) continue;
        // The keys behind it close up, in their order.
        for (int j = i; j + 1 < pc.key_count; j++) {
            int to = (pc.key_head + j) % keys_held;
            int from = (to + 1) % keys_held;
            pc.keys[to] = pc.keys[from];
            pc.key_press[to] = pc.key_press[from];
        }
        pc.key_count--;
        pc.progress++;
        return true;
    }
    return false;
}

// Into the BIOS buffer only: with keys waiting behind it, it is full.
bool bios_store_key(uint16_t key_word) {
    if (pc.key_count >= bios_buffer_keys) return false;
    pc.progress++;
    return keyboard_push(key_word);
}

void attach_printer(Printer* p) { printer = p; }

void bios_print(uint8_t byte) {
    if (printer && bda_read_word(bda_lpt_ports) != 0) printer->print(byte);
}

void set_ansi_console(bool loaded) { ansi_console = loaded; }
bool dos_ansi_installed() { return ansi_console; }
void set_blinking_off_at_start(bool off) { blinking_off_at_start = off; }

void set_command_tail(const char* text) {
    int n = 0;
    while (text && text[n] && n < command_tail_max) {
        command_tail[n] = text[n];
        n++;
    }
    command_tail[n] = '\0';
}

const char* dos_command_tail() { return command_tail; }

namespace {
DosDate boot_date;
}  // namespace

void set_dos_date(DosDate date) { boot_date = date; }
DosDate dos_get_date() {
    spend_ns(50'000);  // a DOS call
    return boot_date;
}


void speaker_on(int hz) {
    if (!pc.speaker_on) pc.speaker_starts++;
    pc.speaker_on = true;
    pc.speaker_hz = hz;
}

void speaker_off() { pc.speaker_on = false; }
bool speaker_sounding() { return pc.speaker_on; }
int speaker_hz() { return pc.speaker_hz; }
uint32_t speaker_starts() { return pc.speaker_starts; }

void dos_write_stdout(const char* text, int length) {
    for (int i = 0; i < length && pc.stdout_length < int(sizeof pc.stdout_text) - 1; i++) {
        pc.stdout_text[pc.stdout_length++] = text[i];
    }
    pc.stdout_text[pc.stdout_length] = '\0';
}

const char* dos_stdout_text() { return pc.stdout_text; }

void machine_exit(int code) {
    if (pc.board) pc.board->exit(code);
    __builtin_trap();  // no board: nothing can end the program cleanly
}

}  // namespace machine

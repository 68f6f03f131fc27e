// The simulator: runs the real program on the machine with a virtual clock.
//
//   sim::Sim s;                       // fresh machine, empty temporary directory
//   s.start();                        // run_terminal() as the program
//   s.run_for_ms(2000);               // program runs 2 s of virtual time
//   EXPECT_TRUE(s.row(25).starts_with(fixture::title));  // program_fixture.h
//   s.peer(3).send("hello");          // the remote side sends now
//   s.alt('x'); s.keys("y");          // typed keys
//   s.run_until_exit();
//   EXPECT_EQ(s.exit_code(), 0);
//
// Test and program never run at the same time: the program runs only inside
// run_for_ms / run_until / run_until_exit (as a coroutine with a stack of
// its own, on the test's thread), so everything a test touches between
// those calls is stable. Busy waits advance virtual time, so minutes
// of program time cost milliseconds.
#pragma once

#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "machine/dos_files.h"
#include "machine/line.h"
#include "machine/scan_codes.h"

namespace sim {

constexpr int64_t ms = 1'000'000;  // ns per millisecond

// One byte the program put on the line, with the virtual time at which it
// left the UART's shift register.
struct Sent {
    int64_t t_ns;
    uint8_t byte;
};

// A modem output or break change, with its time.
struct OutputChange {
    int64_t t_ns;
    uint8_t outputs;  // machine::line_dtr | line_rts
    bool brk;
};

// A programmable peer on one COM port.
class Peer : public machine::Line {
public:
    // ---- what the program did
    std::vector<Sent> sent;
    std::vector<Sent> taken;  // bytes the UART took from this peer, when it took them
    std::vector<OutputChange> changes;
    machine::LineFormat format;
    uint8_t outputs = 0;
    bool brk = false;

    bool dtr() const { return outputs & machine::line_dtr; }
    bool rts() const { return outputs & machine::line_rts; }
    std::string sent_text() const;               // all bytes sent, as a string
    std::string sent_since(size_t index) const;  // bytes from sent[index] on
    // "tx 41 54 0D" style, for readable failures
    static std::string hex(std::string_view bytes);

    // ---- what the peer does
    void send(std::string_view bytes);                     // now (after what is queued)
    void send_at(int64_t t_ns, std::string_view bytes);    // available at t
    void set_cts(bool on);
    void set_dsr(bool on);
    void set_dcd(bool on);
    void set_ri(bool on);
    void set_inputs_at(int64_t t_ns, uint8_t inputs);      // all four at once, at t
    uint8_t inputs_now() const { return inputs_; }
    bool pace = true;
    size_t pending() const { return queue_.size(); }       // bytes not yet taken by the UART
    void drop_pending() {
        queue_.clear();
        changed();
    }

    // Called for every byte the program sends, on the program's side of the
    // clock; it may call send(). Tests use it for reactive peers (an Xmodem
    // receiver answering each block).
    std::function<void(Peer&, uint8_t byte, int64_t t_ns)> on_byte;
    // Called whenever virtual time moves (after the move): scripted peers
    // that act on time rather than on bytes.
    std::function<void(Peer&, int64_t t_ns)> on_time;
    // A peer that acts on its own clock (a fault relay, a peer with time-outs)
    // is looked at every millisecond, also through a long wait of the
    // program's: on_time then keeps the same times as a peer ticked apart.
    bool every_ms = false;

    // machine::Line
    bool rx_ready() override;
    uint8_t rx_take() override;
    void tx(uint8_t byte) override;
    void set_outputs(uint8_t dtr_rts) override;
    uint8_t inputs() override;
    void set_break(bool on) override;
    void set_format(const machine::LineFormat& f) override;
    bool paced() override { return pace; }
    int64_t next_event_ns() override;
    bool reports_changes() const override { return true; }

    int64_t now_ns = 0;  // kept by the simulator

private:
    struct Scheduled {
        int64_t t_ns;
        uint8_t byte;
    };
    std::deque<Scheduled> queue_;  // by time
    struct InputChange {
        int64_t t_ns;
        uint8_t inputs;
    };
    std::deque<InputChange> input_changes_;
    uint8_t inputs_ = machine::line_cts | machine::line_dsr;
    void apply_inputs_due();
    void set_input(uint8_t line, bool on);
};

// Fault points of the simulated disk: the next operations of a kind fail.
struct DiskFaults {
    // Writes fail short after this many more bytes (a full disk); -1 never.
    int64_t bytes_until_full = -1;
    // Names (upper-cased, as the program gives them) that open read-only:
    // opening them for writing, creating or erasing them is access denied.
    std::vector<std::string> read_only;
    // The next this-many creates fail with access denied (a read-only medium).
    int fail_creates = 0;
    // The next this-many opens fail with file not found.
    int fail_opens = 0;
    // The next this-many reads fail with a read fault.
    int fail_reads = 0;
};

class Sim {
public:
    Sim();   // fresh machine; the program's current directory is a new temp dir
    ~Sim();  // unwinds the program if it still runs; removes the dir
    Sim(const Sim&) = delete;
    Sim& operator=(const Sim&) = delete;

    Peer& peer(int com);  // 1..4; every port is wired to its peer
    // Before start(): DOS with an ANSI console (CONFIG.SYS DEVICE=ANSI.SYS).
    void ansi_console();
    // Before start(): what follows the program's name on its DOS command
    // line, as the host writes it for its options ("/RATE:115200 /ECHO").
    void command_tail(std::string_view tail);
    // Before start(): the video with blinking off, bright backgrounds (--ice).
    void blinking_off_at_start();
    // Before start(): a printer on LPT1; printed() is what it got.
    void plug_printer();
    std::string printed() const;
    void unplug(int com);  // nothing on that port: no CTS, no DCD
    DiskFaults& disk_faults();
    std::filesystem::path dir() const;
    // Writes a file into the program's directory.
    void put_file(std::string_view name, std::string_view bytes);
    std::string file(std::string_view name) const;  // "" if missing
    bool file_present(std::string_view name) const;

    // Start the real program (run_terminal); it runs only inside the run_*
    // calls below.
    void start();
    // Or run any piece of program code (a test of a single operation) as
    // if it were the program: the machine is powered on and the disk is the
    // temp dir. The function runs as the program does.
    void start(std::function<void()> program);

    void run_for_ms(int64_t ms_);
    // Runs until pred() holds (checked at every delivery point) or the
    // virtual time limit passes; returns whether pred held.
    bool run_until(const std::function<bool()>& pred, int64_t limit_ms = 600'000);
    // Runs until the program ends; returns false if it had not ended after
    // limit_ms of virtual time.
    bool run_until_exit(int64_t limit_ms = 600'000);

    int64_t now_ns() const;
    int64_t now_ms() const { return now_ns() / ms; }

    // ---- keyboard: queued, fed to the BIOS buffer as it has room
    void key(uint8_t code);            // an ordinary key
    void keys(std::string_view text);  // each character an ordinary key
    void ext(uint8_t scan);            // an extended key: 0 then scan
    void alt(char letter);             // Alt-letter as an extended key
    void enter() { key(13); }
    // scan codes of the keys the program uses
    static constexpr uint8_t scan_home = machine::scan::home, scan_pgup = machine::scan::pgup,
                             scan_pgdn = machine::scan::pgdn;

    // ---- screen
    std::string row(int r) const;  // 1..25, 80 bytes (CP437 codes as chars)
    std::string screen() const;    // 25 rows joined by '\n', trailing blanks cut
    std::string text_at(int column, int row, int length) const;  // 1-based
    uint8_t char_at(int column, int row) const;
    uint8_t attr_at(int column, int row) const;
    bool blinking() const;  // the attribute's top bit blinks (else: bright backgrounds)
    int cursor_column() const;  // 1-based screen position
    int cursor_row() const;

    // ---- speaker
    struct Tone {
        int64_t on_ns, off_ns;  // off_ns = -1 while sounding
        int hz;
    };
    const std::vector<Tone>& tones() const;

    // ---- the end
    bool exited() const;
    int exit_code() const;
    std::string stdout_text() const;  // what the program wrote to DOS standard output

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace sim

#include "sim/sim.h"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <sstream>

#include <ucontext.h>
#include <unistd.h>
#include <cstring>

#include "host/disk_posix.h"
#include "machine/board.h"
#include "machine/machine.h"
#include "terminal/terminal.h"

namespace sim {

// ---------------------------------------------------------------- Peer

std::string Peer::sent_text() const { return sent_since(0); }

std::string Peer::sent_since(size_t index) const {
    std::string s;
    for (size_t i = index; i < sent.size(); i++) s.push_back(char(sent[i].byte));
    return s;
}

std::string Peer::hex(std::string_view bytes) {
    static const char* digits = "0123456789ABCDEF";
    std::string s;
    for (unsigned char c : bytes) {
        if (!s.empty()) s.push_back(' ');
        s.push_back(digits[c >> 4]);
        s.push_back(digits[c & 15]);
    }
    return s;
}

void Peer::send(std::string_view bytes) {
    int64_t t = queue_.empty() ? now_ns : std::max(now_ns, queue_.back().t_ns);
    for (unsigned char c : bytes) queue_.push_back({t, c});
    changed();
}

void Peer::send_at(int64_t t_ns, std::string_view bytes) {
    auto at = std::upper_bound(queue_.begin(), queue_.end(), t_ns,
                               [](int64_t t, const Scheduled& s) { return t < s.t_ns; });
    std::deque<Scheduled> add;
    for (unsigned char c : bytes) add.push_back({t_ns, c});
    queue_.insert(at, add.begin(), add.end());
    changed();
}

void Peer::set_input(uint8_t line, bool on) {
    inputs_ = on ? (inputs_ | line) : (inputs_ & ~line);
    changed();
}
void Peer::set_cts(bool on) { set_input(machine::line_cts, on); }
void Peer::set_dsr(bool on) { set_input(machine::line_dsr, on); }
void Peer::set_dcd(bool on) { set_input(machine::line_dcd, on); }
void Peer::set_ri(bool on) { set_input(machine::line_ri, on); }

void Peer::set_inputs_at(int64_t t_ns, uint8_t in) {
    auto at = std::upper_bound(input_changes_.begin(), input_changes_.end(), t_ns,
                               [](int64_t t, const InputChange& c) { return t < c.t_ns; });
    input_changes_.insert(at, {t_ns, in});
    changed();
}

void Peer::apply_inputs_due() {
    while (!input_changes_.empty() && input_changes_.front().t_ns <= now_ns) {
        inputs_ = input_changes_.front().inputs;
        input_changes_.pop_front();
    }
}

bool Peer::rx_ready() { return !queue_.empty() && queue_.front().t_ns <= now_ns; }

uint8_t Peer::rx_take() {
    uint8_t b = queue_.front().byte;
    queue_.pop_front();
    taken.push_back({now_ns, b});
    return b;
}

void Peer::tx(uint8_t byte) {
    sent.push_back({now_ns, byte});
    if (on_byte) on_byte(*this, byte, now_ns);
}

void Peer::set_outputs(uint8_t dtr_rts) {
    outputs = dtr_rts;
    changes.push_back({now_ns, outputs, brk});
}

uint8_t Peer::inputs() {
    apply_inputs_due();
    return inputs_;
}

void Peer::set_break(bool on) {
    brk = on;
    changes.push_back({now_ns, outputs, brk});
}

void Peer::set_format(const machine::LineFormat& f) { format = f; }

int64_t Peer::next_event_ns() {
    int64_t next = machine::never;
    // Only what lies ahead: a byte already due waits until the UART can take it.
    auto ahead = std::upper_bound(queue_.begin(), queue_.end(), now_ns,
                                  [](int64_t t, const Scheduled& s) { return t < s.t_ns; });
    if (ahead != queue_.end()) next = ahead->t_ns;
    if (!input_changes_.empty() && input_changes_.front().t_ns > now_ns)
        next = std::min(next, input_changes_.front().t_ns);
    if (every_ms) next = std::min(next, (now_ns / 1'000'000 + 1) * 1'000'000);
    return next;
}

// ---------------------------------------------------------------- disk

namespace {

std::string upper_base_name(const char* name) {
    std::string s(name);
    size_t cut = s.find_last_of("/\\");
    if (cut != std::string::npos) s = s.substr(cut + 1);
    for (char& c : s) c = char(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

class FaultyDisk : public machine::Disk {
public:
    FaultyDisk(const std::filesystem::path& root, DiskFaults& faults) : disk_(root), faults_(faults) {}

    uint16_t create(const char* name, int* handle) override {
        if (faults_.fail_creates > 0) {
            faults_.fail_creates--;
            return machine::dos_access_denied;
        }
        if (read_only(name)) return machine::dos_access_denied;
        return disk_.create(name, handle);
    }
    uint16_t find(const char* pattern, int index, char* name, int size) override {
        return disk_.find(pattern, index, name, size);
    }
    uint16_t open(const char* name, machine::DosOpenMode mode, int* handle) override {
        if (faults_.fail_opens > 0) {
            faults_.fail_opens--;
            return machine::dos_file_not_found;
        }
        if (mode != machine::dos_read_only && read_only(name)) {
            // only if it exists: a missing file stays "not found"
            int h = -1;
            if (disk_.open(name, machine::dos_read_only, &h) == machine::dos_ok) {
                disk_.close(h);
                return machine::dos_access_denied;
            }
        }
        return disk_.open(name, mode, handle);
    }
    uint16_t close(int handle) override { return disk_.close(handle); }
    uint16_t read(int handle, uint8_t* buffer, uint32_t count, uint32_t* done) override {
        if (faults_.fail_reads > 0) {
            faults_.fail_reads--;
            *done = 0;
            return machine::dos_read_fault;
        }
        return disk_.read(handle, buffer, count, done);
    }
    uint16_t write(int handle, const uint8_t* buffer, uint32_t count, uint32_t* done) override {
        if (faults_.bytes_until_full >= 0 && count > faults_.bytes_until_full) {
            uint32_t room = uint32_t(faults_.bytes_until_full);
            uint32_t wrote = 0;
            uint16_t e = room ? disk_.write(handle, buffer, room, &wrote) : uint16_t(machine::dos_ok);
            faults_.bytes_until_full -= wrote;
            *done = wrote;
            return e;  // DOS reports a full disk as a short write
        }
        uint16_t e = disk_.write(handle, buffer, count, done);
        if (faults_.bytes_until_full >= 0) faults_.bytes_until_full -= *done;
        return e;
    }
    uint16_t seek(int handle, int64_t offset, machine::DosSeekFrom from, int64_t* position) override {
        return disk_.seek(handle, offset, from, position);
    }
    uint16_t erase(const char* name) override {
        if (read_only(name)) return machine::dos_access_denied;
        return disk_.erase(name);
    }
    uint16_t rename(const char* from, const char* to) override {
        if (read_only(from) || read_only(to)) return machine::dos_access_denied;
        return disk_.rename(from, to);
    }
    uint16_t commit(int handle) override { return disk_.commit(handle); }
    uint16_t file_time(int handle, uint16_t* date, uint16_t* time) override {
        return disk_.file_time(handle, date, time);
    }
    uint16_t set_file_time(int handle, uint16_t date, uint16_t time) override {
        return disk_.set_file_time(handle, date, time);
    }

private:
    bool read_only(const char* name) const {
        std::string n = upper_base_name(name);
        for (const auto& r : faults_.read_only) {
            if (upper_base_name(r.c_str()) == n) return true;
        }
        return false;
    }
    host::PosixDisk disk_;
    DiskFaults& faults_;
};

struct ProgramEnded {};   // thrown by Board::exit
struct ProgramAborted {};  // the test is over while the program still runs

}  // namespace

// AddressSanitizer must be told when the stack changes under it; without
// its runtime these stay null.
extern "C" {
void __sanitizer_start_switch_fiber(void** fake_stack_save, const void* bottom, size_t size) __attribute__((weak));
void __sanitizer_finish_switch_fiber(void* fake_stack_save, const void** bottom_old, size_t* size_old)
    __attribute__((weak));
}

namespace {

// The program runs as a coroutine on the test's own thread, with a stack of
// its own: handing the turn over is a switch of contexts, not the waking of
// another thread. Stacks are kept for the next simulator.
class ProgramContext {
public:
    static constexpr size_t stack_size = size_t{8} << 20;

    ProgramContext() {
        if (!spare().empty()) {
            stack_ = std::move(spare().back());
            spare().pop_back();
        } else {
            stack_.reset(new char[stack_size]);
        }
    }
    ~ProgramContext() { spare().push_back(std::move(stack_)); }
    ProgramContext(const ProgramContext&) = delete;
    ProgramContext& operator=(const ProgramContext&) = delete;

    // Prepares the program side to begin in entry(arg) at its first resume.
    void prepare(void (*entry)(void*), void* arg) {
        entry_ = entry;
        arg_ = arg;
        getcontext(&program_);
        program_.uc_stack.ss_sp = stack_.get();
        program_.uc_stack.ss_size = stack_size;
        program_.uc_link = nullptr;
        auto a = reinterpret_cast<uintptr_t>(this);
        makecontext(&program_, reinterpret_cast<void (*)()>(&ProgramContext::begin), 2, unsigned(a >> 32),
                    unsigned(a & 0xFFFFFFFFu));
    }

    // Test side: runs the program until it hands the turn back.
    void resume_program() {
        void* fake = nullptr;
        if (__sanitizer_start_switch_fiber) __sanitizer_start_switch_fiber(&fake, stack_.get(), stack_size);
        swapcontext(&test_, &program_);
        if (__sanitizer_finish_switch_fiber) __sanitizer_finish_switch_fiber(fake, nullptr, nullptr);
    }

    // Program side: back to the test; returns at the next resume. After
    // `for_good` the program's stack is never entered again.
    void resume_test(bool for_good = false) {
        void* fake = nullptr;
        if (__sanitizer_start_switch_fiber)
            __sanitizer_start_switch_fiber(for_good ? nullptr : &fake, test_bottom_, test_size_);
        swapcontext(&program_, &test_);
        if (__sanitizer_finish_switch_fiber) __sanitizer_finish_switch_fiber(fake, &test_bottom_, &test_size_);
    }

private:
    static void begin(unsigned high, unsigned low) {
        auto* self = reinterpret_cast<ProgramContext*>((uintptr_t(high) << 32) | uintptr_t(low));
        if (__sanitizer_finish_switch_fiber)
            __sanitizer_finish_switch_fiber(nullptr, &self->test_bottom_, &self->test_size_);
        self->entry_(self->arg_);  // ends in resume_test(true)
    }
    static std::vector<std::unique_ptr<char[]>>& spare() {
        static std::vector<std::unique_ptr<char[]>> stacks;
        return stacks;
    }

    std::unique_ptr<char[]> stack_;
    ucontext_t test_{}, program_{};
    const void* test_bottom_ = nullptr;
    size_t test_size_ = 0;
    void (*entry_)(void*) = nullptr;
    void* arg_ = nullptr;
};

}  // namespace

// ---------------------------------------------------------------- Sim

struct Sim::Impl : machine::Board {
    ProgramContext context;
    std::function<void()> body;
    bool started = false;
    bool ended = false;
    bool aborting = false;
    int code = -1;

    int64_t now = 0;
    int64_t stop_at = 0;
    const std::function<bool()>* pred = nullptr;

    Peer peers[4];
    bool plugged[4] = {true, true, true, true};
    bool ansi = false;
    std::string command_tail;
    bool blinking_off = false;
    struct Paper : machine::Printer {
        std::string bytes;
        void print(uint8_t byte) override { bytes.push_back(char(byte)); }
    } paper;
    bool printer = false;
    std::deque<uint16_t> keys;
    std::vector<Tone> tones;
    bool sounding = false;

    DiskFaults faults;
    std::filesystem::path dir;
    std::unique_ptr<FaultyDisk> disk;

    // -- program side
    void hand_over_to_test() {
        context.resume_test();
        if (aborting) throw ProgramAborted{};
    }

    bool should_stop() { return now >= stop_at || (pred && (*pred)()); }

    // A new pitch while the speaker sounds is a tone of its own.
    void notice_speaker() {
        bool on = machine::speaker_sounding();
        int hz = machine::speaker_hz();
        if (sounding && !tones.empty() && (!on || hz != tones.back().hz)) tones.back().off_ns = now;
        if (on && (!sounding || hz != tones.back().hz)) tones.push_back({now, -1, hz});
        sounding = on;
    }

    void feed_keys() {
        while (!keys.empty() && machine::keyboard_push(keys.front())) keys.pop_front();
    }

    int64_t advance(int64_t, int64_t target, bool) override {
        feed_keys();
        notice_speaker();
        if (should_stop()) {
            hand_over_to_test();
            feed_keys();
            return now;  // the test may have scheduled something sooner: look again
        }
        int64_t t = std::min(target, stop_at);
        if (t > now) {
            now = t;
            for (auto& p : peers) {
                p.now_ns = now;
                if (p.on_time) p.on_time(p, now);
            }
        }
        return now;
    }

    [[noreturn]] void exit(int exit_code) override {
        code = exit_code;
        throw ProgramEnded{};
    }

    // -- test side
    void start_program(std::function<void()> program) {
        if (started) return;
        started = true;
        for (int i = 0; i < 4; i++) {
            peers[i].now_ns = 0;
            machine::attach_line(i + 1, plugged[i] ? &peers[i] : nullptr);
        }
        machine::set_ansi_console(ansi);
        machine::set_command_tail(command_tail.c_str());
        machine::set_blinking_off_at_start(blinking_off);
        machine::attach_printer(printer ? &paper : nullptr);
        disk = std::make_unique<FaultyDisk>(dir, faults);
        machine::attach_disk(disk.get());
        stop_at = 0;
        body = std::move(program);
        context.prepare([](void* self) { static_cast<Impl*>(self)->program_main(); }, this);
    }

    // The program's side, on its own stack, from its first turn on.
    void program_main() {
        try {
            if (!aborting) {
                machine::power_on(this);
                body();
                code = 0;
            }
        } catch (const ProgramEnded&) {
        } catch (const ProgramAborted&) {
        }
        ended = true;
        context.resume_test(true);
    }

    bool run(int64_t limit_ns, const std::function<bool()>* p) {
        if (!started) return p && (*p)();
        if (ended) return p ? (*p)() : false;
        stop_at = now + limit_ns;
        pred = p;
        context.resume_program();
        pred = nullptr;
        return p ? (*p)() : now >= stop_at;
    }
};

Sim::Sim() : impl_(std::make_unique<Impl>()) {
    static int counter = 0;
    auto base = std::filesystem::temp_directory_path() /
                ("gannet-sim-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
    std::filesystem::remove_all(base);
    std::filesystem::create_directories(base);
    impl_->dir = base;
}

Sim::~Sim() {
    if (impl_->started && !impl_->ended) {
        impl_->aborting = true;
        impl_->context.resume_program();  // it unwinds and ends
    }
    for (int i = 1; i <= 4; i++) machine::attach_line(i, nullptr);
    machine::attach_disk(nullptr);
    machine::attach_printer(nullptr);
    machine::set_ansi_console(false);
    machine::set_command_tail("");
    machine::set_blinking_off_at_start(false);
    std::error_code ec;
    std::filesystem::remove_all(impl_->dir, ec);
}

Peer& Sim::peer(int com) { return impl_->peers[com - 1]; }
void Sim::unplug(int com) { impl_->plugged[com - 1] = false; }
void Sim::ansi_console() { impl_->ansi = true; }
void Sim::command_tail(std::string_view tail) { impl_->command_tail = std::string(tail); }
void Sim::blinking_off_at_start() { impl_->blinking_off = true; }
bool Sim::blinking() const { return machine::video_blinking(); }
void Sim::plug_printer() { impl_->printer = true; }
std::string Sim::printed() const { return impl_->paper.bytes; }
DiskFaults& Sim::disk_faults() { return impl_->faults; }
std::filesystem::path Sim::dir() const { return impl_->dir; }

void Sim::put_file(std::string_view name, std::string_view bytes) {
    std::ofstream out(impl_->dir / std::string(name), std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), std::streamsize(bytes.size()));
}

std::string Sim::file(std::string_view name) const {
    std::ifstream in(impl_->dir / std::string(name), std::ios::binary);
    if (!in) return "";
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

bool Sim::file_present(std::string_view name) const {
    return std::filesystem::exists(impl_->dir / std::string(name));
}

void Sim::start() {
    impl_->start_program([] { run_terminal(); });
}

void Sim::start(std::function<void()> program) { impl_->start_program(std::move(program)); }

void Sim::run_for_ms(int64_t duration_ms) { impl_->run(duration_ms * ms, nullptr); }

bool Sim::run_until(const std::function<bool()>& pred, int64_t limit_ms) {
    return impl_->run(limit_ms * ms, &pred);
}

bool Sim::run_until_exit(int64_t limit_ms) {
    std::function<bool()> never_true = [] { return false; };
    while (!impl_->ended) {
        int64_t before = impl_->now;
        impl_->run(limit_ms * ms, &never_true);
        if (impl_->now - before >= limit_ms * ms) break;
    }
    return impl_->ended;
}

int64_t Sim::now_ns() const { return impl_->now; }

void Sim::key(uint8_t code) { impl_->keys.push_back(code); }
void Sim::keys(std::string_view text) {
    for (unsigned char c : text) key(c);
}
void Sim::ext(uint8_t scan) { impl_->keys.push_back(uint16_t(scan << 8)); }
void Sim::alt(char letter) { ext(machine::letter_scan(letter)); }

std::string Sim::row(int r) const {
    std::string s;
    const uint16_t* v = machine::video_memory();
    for (int c = 0; c < machine::screen_columns; c++) s.push_back(char(v[(r - 1) * machine::screen_columns + c] & 0xFF));
    return s;
}

std::string Sim::screen() const {
    std::string all;
    for (int r = 1; r <= machine::screen_rows; r++) {
        std::string line = row(r);
        while (!line.empty() && line.back() == ' ') line.pop_back();
        all += line;
        if (r < machine::screen_rows) all.push_back('\n');
    }
    return all;
}

std::string Sim::text_at(int column, int r, int length) const { return row(r).substr(column - 1, length); }

uint8_t Sim::char_at(int column, int r) const {
    return uint8_t(machine::video_memory()[(r - 1) * machine::screen_columns + column - 1] & 0xFF);
}

uint8_t Sim::attr_at(int column, int r) const {
    return uint8_t(machine::video_memory()[(r - 1) * machine::screen_columns + column - 1] >> 8);
}

int Sim::cursor_column() const { return machine::cursor_column() + 1; }
int Sim::cursor_row() const { return machine::cursor_row() + 1; }

const std::vector<Sim::Tone>& Sim::tones() const { return impl_->tones; }

bool Sim::exited() const { return impl_->ended; }
int Sim::exit_code() const { return impl_->code; }
std::string Sim::stdout_text() const { return machine::dos_stdout_text(); }

}  // namespace sim

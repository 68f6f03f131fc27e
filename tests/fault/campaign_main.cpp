// The fault campaign as a benchmark: N faulted seeds per protocol and
// direction (seeds on which the relay did nothing are not counted), spread
// over worker processes (the program's records exist once per process),
// and the tables of outcomes. Each seed runs three times on the same file
// and faults: the program against the lenient peer, the program against
// the strict peer, and the strict sender and receiver alone.
//
//   gannet_campaign [N] [--jobs J] [--first SEED] [--findings FILE] [--only PROTO,PROTO...]
//   gannet_campaign --one PROTO DIRECTION SEED [--strict|--pair|--all] [--log]
//       (checksum|crc|ravelin|ymodem|zmodem|zresume, receives|sends; the batch protocols have
//        strict peers only, and zresume gives the receiving side the start of the file; --strict: the program against the strict peer;
//        --pair: the strict peers alone, the one in the program's place; --all: the three runs
//        and the seed's verdict; --log: every byte each way)
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "fault/campaign.h"

using namespace fault;

namespace {

struct Record {
    int32_t proto, sends, faults;
    int32_t outcome[3];        // lenient, strict, the strict peers alone
    int32_t false_failure[3];
    int32_t regression;
    uint64_t seed;
};

// cell folds protocol and direction into one index for the count arrays: cell 5 gives Proto(5 / 2)
// = Proto(2), and 5 % 2 = 1 means the program sends.
struct Order {
    int32_t cell;  // proto * 2 + program sends; -1: stop
    uint64_t seed;
};

bool parse_proto(const char* s, Proto* p) {
    if (!std::strcmp(s, "checksum")) *p = Proto::checksum;
    else if (!std::strcmp(s, "crc")) *p = Proto::crc;
    else if (!std::strcmp(s, "ravelin")) *p = Proto::ravelin;
    else if (!std::strcmp(s, "ymodem")) *p = Proto::ymodem;
    else if (!std::strcmp(s, "zmodem")) *p = Proto::zmodem;
    else if (!std::strcmp(s, "zresume")) *p = Proto::zmodem_resume;
    else return false;
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    long per_cell = 10000;
    int jobs = 8;
    uint64_t first = 1;
    std::string findings = "campaign-findings.txt";
    bool wanted[proto_count];
    for (bool& w : wanted) w = true;
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        if (a == "--one" && i + 3 < argc) {
            RunSetup s{};
            if (!parse_proto(argv[i + 1], &s.proto)) return 2;
            s.program_sends = !std::strcmp(argv[i + 2], "sends");
            s.seed = std::strtoull(argv[i + 3], nullptr, 10);
            bool all = false;
            for (int j = i + 4; j < argc; j++) {
                if (!std::strcmp(argv[j], "--log")) s.line_log = true;
                else if (!std::strcmp(argv[j], "--strict")) s.peer = PeerKind::strict;
                else if (!std::strcmp(argv[j], "--pair")) s.peer = PeerKind::strict, s.without_program = true;
                else if (!std::strcmp(argv[j], "--all")) all = true;
                else return 2;
            }
            if (all) {
                SeedRuns r = run_seed(s.proto, s.program_sends, s.seed);
                if (!is_batch(s.proto)) std::cout << describe(s, r.lenient);
                std::cout << describe_seed(s.proto, s.program_sends, s.seed, r);
                std::string finding = seed_finding(r);
                std::cout << "verdict: " << (finding.empty() ? "no finding" : finding) << "\n";
                return 0;
            }
            RunResult r = run_one(s);
            std::cout << describe(s, r);
            if (s.line_log) std::cout << "line:\n" << r.line_log;
            return 0;
        } else if (a == "--jobs" && i + 1 < argc) {
            jobs = std::max(1, std::atoi(argv[++i]));
        } else if (a == "--first" && i + 1 < argc) {
            first = std::strtoull(argv[++i], nullptr, 10);
        } else if (a == "--findings" && i + 1 < argc) {
            findings = argv[++i];
        } else if (a == "--only" && i + 1 < argc) {
            for (bool& w : wanted) w = false;
            std::string list = argv[++i];
            for (size_t at = 0; at <= list.size();) {
                size_t comma = list.find(',', at);
                if (comma == std::string::npos) comma = list.size();
                Proto p;
                if (!parse_proto(list.substr(at, comma - at).c_str(), &p)) return 2;
                wanted[int(p)] = true;
                at = comma + 1;
            }
        } else if (!a.empty() && a[0] != '-') {
            per_cell = std::max(1L, std::atol(a.c_str()));
        } else {
            std::cerr << "usage: gannet_campaign [N] [--jobs J] [--first SEED] [--findings FILE] [--only PROTO,...]\n"
                         "       gannet_campaign --one checksum|crc|ravelin|ymodem|zmodem|zresume receives|sends SEED "
                         "[--strict|--pair|--all] [--log]\n";
            return 2;
        }
    }
    std::cout << "fault campaign: " << per_cell
              << " faulted seeds per protocol and direction, each run against the lenient peer, against the strict "
                 "peer, and as the strict peers alone (a seed none of whose runs met a fault is not counted and the "
                 "next seed follows), seeds from "
              << first << ", " << jobs << " worker processes\n"
              << std::flush;
    auto began = std::chrono::steady_clock::now();

    // Each worker takes one (cell, seed) at a time from its order pipe and
    // answers with a Record, so every cell can be topped up with further
    // seeds until it has per_cell faulted runs. The seeds run per cell are
    // always the shortest run from `first` that holds that many.
    struct Worker {
        pid_t pid;
        int orders, results;
        int cell = -1;
    };
    std::vector<Worker> workers;
    std::vector<std::string> notes;
    for (int w = 0; w < jobs; w++) {
        int order[2], result[2];
        if (pipe(order) != 0 || pipe(result) != 0) return 1;
        std::string note = findings + ".worker" + std::to_string(w);
        pid_t pid = fork();
        if (pid == 0) {
            close(order[1]);
            close(result[0]);
            for (const Worker& other : workers) {
                close(other.orders);
                close(other.results);
            }
            std::ofstream out(note);
            Order o;
            while (read(order[0], &o, sizeof o) == ssize_t(sizeof o) && o.cell >= 0) {
                const Proto proto = Proto(o.cell / 2);
                const bool sends = o.cell % 2 == 1;
                SeedRuns runs = run_seed(proto, sends, o.seed);
                auto notable = [](const RunResult& r) {
                    return r.outcome == Outcome::wrong_good || r.outcome == Outcome::wrong_good_check ||
                           r.outcome == Outcome::no_end || r.outcome == Outcome::failed_debris ||
                           (r.faults == 0 && r.outcome != Outcome::good);
                };
                RunSetup s{proto, sends, o.seed};
                if (!is_batch(proto) && notable(runs.lenient)) out << describe(s, runs.lenient) << "\n";
                if (!seed_finding(runs).empty() || notable(runs.strict) || notable(runs.pair))
                    out << describe_seed(proto, sends, o.seed, runs) << "\n";
                out << std::flush;
                Record rec{int32_t(proto),
                           sends,
                           runs.faulted() ? 1 : 0,
                           {int32_t(runs.lenient.outcome), int32_t(runs.strict.outcome), int32_t(runs.pair.outcome)},
                           {runs.lenient.false_failure, runs.strict.false_failure, runs.pair.false_failure},
                           runs.regression(),
                           o.seed};
                if (write(result[1], &rec, sizeof rec) != ssize_t(sizeof rec)) _exit(1);
            }
            _exit(0);
        }
        close(order[0]);
        close(result[1]);
        workers.push_back({pid, order[1], result[0]});
        notes.push_back(note);
    }

    Table tables[3];  // the program against lenient peers, against strict peers; the strict peers alone
    tables[1].with_regressions = true;
    constexpr int cells = proto_count * 2;
    long faulted[cells] = {}, unfaulted[cells] = {}, unfaulted_bad[cells] = {}, in_flight[cells] = {};
    uint64_t next_seed[cells];
    for (uint64_t& n : next_seed) n = first;
    long active = 0;
    for (bool w : wanted) active += w ? 2 : 0;
    const long total = per_cell * active;
    long done = 0, next_report = total / 20;
    int rotate = 0;
    // The next order for a free worker: the cells in turn, each while it
    // may still lack faulted runs.
    auto give = [&](Worker& w) {
        for (int i = 0; i < cells; i++) {
            int c = (rotate + i) % cells;
            if (wanted[c / 2] && faulted[c] + in_flight[c] < per_cell) {
                rotate = (c + 1) % cells;
                Order o{c, next_seed[c]++};
                ++in_flight[c];
                w.cell = c;
                if (write(w.orders, &o, sizeof o) != ssize_t(sizeof o)) return false;
                return true;
            }
        }
        w.cell = -1;
        return false;
    };
    for (Worker& w : workers) give(w);
    for (;;) {
        std::vector<pollfd> fds;
        std::vector<Worker*> busy;
        for (Worker& w : workers)
            if (w.cell >= 0) {
                fds.push_back({w.results, POLLIN, 0});
                busy.push_back(&w);
            }
        if (fds.empty()) break;
        if (poll(fds.data(), fds.size(), -1) < 0) continue;
        for (size_t i = 0; i < fds.size(); i++) {
            if (!(fds[i].revents & (POLLIN | POLLHUP))) continue;
            Worker& w = *busy[i];
            Record rec;
            if (read(w.results, &rec, sizeof rec) != ssize_t(sizeof rec)) {
                std::cerr << "a worker stopped\n";
                return 1;
            }
            int c = rec.proto * 2 + rec.sends;
            --in_flight[c];
            if (rec.faults > 0) {
                ++faulted[c];
                ++done;
                const RunSetup s{Proto(rec.proto), rec.sends != 0, rec.seed};
                for (int k = is_batch(s.proto) ? 1 : 0; k < 3; k++)
                    tables[k].add(s, Outcome(rec.outcome[k]), rec.false_failure[k] != 0, k == 1 && rec.regression);
            } else {
                ++unfaulted[c];
                bool bad = false;
                for (int k = is_batch(Proto(rec.proto)) ? 1 : 0; k < 3; k++)
                    bad = bad || Outcome(rec.outcome[k]) != Outcome::good;
                if (bad) ++unfaulted_bad[c];
            }
            if (done >= next_report && done < total) {
                next_report += total / 20;
                double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
                std::cout << "  " << done << " of " << total << " (" << int(secs) << " s)\n" << std::flush;
            }
            give(w);
        }
    }
    for (Worker& w : workers) {
        Order stop{-1, 0};
        if (write(w.orders, &stop, sizeof stop) != ssize_t(sizeof stop)) {}
        close(w.orders);
        waitpid(w.pid, nullptr, 0);
        close(w.results);
    }
    std::ofstream all(findings);
    for (const std::string& n : notes) {
        std::ifstream in(n);
        all << in.rdbuf();
        in.close();
        std::remove(n.c_str());
    }
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    static const char* titles[] = {"the program against lenient peers", "the program against strict peers",
                                   "the strict sender and receiver alone (the program's column: its place)"};
    for (int k = 0; k < 3; k++) std::cout << "\n" << titles[k] << ":\n" << tables[k].text();
    std::cout << "\n";
    for (int c = 0; c < cells; c++) {
        if (!wanted[c / 2]) continue;
        std::printf("%-16s %-9s seeds %llu to %llu; %ld met no fault (not counted), %ld of those did not end good in every run\n",
                    proto_name(Proto(c / 2)), c % 2 ? "sends" : "receives", (unsigned long long)first,
                    (unsigned long long)(next_seed[c] - 1), unfaulted[c], unfaulted_bad[c]);
    }
    std::cout << "\n" << done << " faulted seeds in " << int(secs) << " s\n"
              << "wrong files reported good, transfers that did not end, debris, regressions and false failures "
                 "are described in "
              << findings << "\n";
    return done == total ? 0 : 1;
}

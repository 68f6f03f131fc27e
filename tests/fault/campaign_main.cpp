// The fault campaign as a benchmark: N faulted transfers per protocol and
// direction, spread over worker processes (the program's records exist
// once per process), and the table of outcomes.
//
//   gannet_campaign [N] [--jobs J] [--first SEED] [--findings FILE]
//   gannet_campaign --one PROTO DIRECTION SEED [--log]   (checksum|crc|ravelin, receives|sends;
//                                                         --log: every byte each way)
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
    int32_t proto, sends, outcome, faults;
    uint64_t seed;
    int64_t virtual_ms;
};

RunSpec spec_of(long index, long per_cell, uint64_t first) {
    long cell = index / per_cell;
    return RunSpec{Proto(cell / 2), cell % 2 == 1, first + uint64_t(index % per_cell)};
}

bool parse_proto(const char* s, Proto* p) {
    if (!std::strcmp(s, "checksum")) *p = Proto::checksum;
    else if (!std::strcmp(s, "crc")) *p = Proto::crc;
    else if (!std::strcmp(s, "ravelin")) *p = Proto::ravelin;
    else return false;
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    long per_cell = 10000;
    int jobs = 8;
    uint64_t first = 1;
    std::string findings = "campaign-findings.txt";
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        if (a == "--one" && i + 3 < argc) {
            RunSpec s{};
            if (!parse_proto(argv[i + 1], &s.proto)) return 2;
            s.program_sends = !std::strcmp(argv[i + 2], "sends");
            s.seed = std::strtoull(argv[i + 3], nullptr, 10);
            s.line_log = i + 4 < argc && !std::strcmp(argv[i + 4], "--log");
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
        } else if (!a.empty() && a[0] != '-') {
            per_cell = std::max(1L, std::atol(a.c_str()));
        } else {
            std::cerr << "usage: gannet_campaign [N] [--jobs J] [--first SEED] [--findings FILE]\n"
                         "       gannet_campaign --one checksum|crc|ravelin receives|sends SEED [--log]\n";
            return 2;
        }
    }
    const long total = per_cell * 6;
    std::cout << "fault campaign: " << per_cell << " faulted transfers per protocol and direction, seeds " << first
              << " to " << first + uint64_t(per_cell) - 1 << ", " << jobs << " worker processes\n"
              << std::flush;
    auto began = std::chrono::steady_clock::now();

    std::vector<int> pipes;
    std::vector<pid_t> pids;
    std::vector<std::string> notes;
    for (int w = 0; w < jobs; w++) {
        int fd[2];
        if (pipe(fd) != 0) return 1;
        std::string note = findings + ".worker" + std::to_string(w);
        pid_t pid = fork();
        if (pid == 0) {
            close(fd[0]);
            std::ofstream out(note);
            for (long i = w; i < total; i += jobs) {
                RunSpec s = spec_of(i, per_cell, first);
                RunResult r = run_one(s);
                if (r.outcome == Outcome::wrong_good || r.outcome == Outcome::no_end ||
                    r.outcome == Outcome::failed_debris)
                    out << describe(s, r) << "\n" << std::flush;
                Record rec{int32_t(s.proto), s.program_sends, int32_t(r.outcome), r.faults, s.seed, r.virtual_ms};
                if (write(fd[1], &rec, sizeof rec) != ssize_t(sizeof rec)) _exit(1);
            }
            _exit(0);
        }
        close(fd[1]);
        pipes.push_back(fd[0]);
        pids.push_back(pid);
        notes.push_back(note);
    }

    Table table;
    long done = 0, unfaulted = 0, next_report = total / 20;
    std::vector<pollfd> fds;
    for (int fd : pipes) fds.push_back({fd, POLLIN, 0});
    int open_pipes = int(fds.size());
    while (open_pipes > 0) {
        if (poll(fds.data(), fds.size(), -1) < 0) continue;
        for (auto& p : fds) {
            if (p.fd < 0 || !(p.revents & (POLLIN | POLLHUP))) continue;
            Record rec;
            ssize_t n = read(p.fd, &rec, sizeof rec);
            if (n != ssize_t(sizeof rec)) {
                close(p.fd);
                p.fd = -1;
                --open_pipes;
                continue;
            }
            table.add(RunSpec{Proto(rec.proto), rec.sends != 0, rec.seed}, Outcome(rec.outcome));
            if (rec.faults == 0) ++unfaulted;
            if (++done >= next_report && done < total) {
                next_report += total / 20;
                double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
                std::cout << "  " << done << " of " << total << " (" << int(s) << " s)\n" << std::flush;
            }
        }
    }
    for (pid_t pid : pids) waitpid(pid, nullptr, 0);
    std::ofstream all(findings);
    for (const std::string& n : notes) {
        std::ifstream in(n);
        all << in.rdbuf();
        in.close();
        std::remove(n.c_str());
    }
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    std::cout << "\n" << table.text();
    std::cout << "\n" << done << " transfers in " << int(secs) << " s; " << unfaulted
              << " of them met no fault on the way (a fault planned after the end, or a cut that came too late)\n"
              << "wrong files reported good, transfers that did not end and debris are described in " << findings
              << "\n";
    return done == total ? 0 : 1;
}

// How long the daemon stops at a million flows, and how long its forked
// writers take. Each round fills the table with new flows (no threshold)
// and reports:
//   worst_ms   the longest single account_packet while filling, and over
//              how many calls took more than 0.25 ms and more than 1 ms;
//   preempt, faulted  of the calls over 0.25 ms, how many the kernel took
//              the CPU away from (an involuntary context switch: another
//              process ran) and how many took a page fault;
//   known_ns   a packet of a known flow drawn at random, once the table is
//              full, and the table's memory on huge pages (huge_kib);
//   dump_ms    the pause of an accounting dump: start_dump, that is opening
//              the dump file, fork and reset_acct_hash, all that the loop
//              does between the request and the next datagram it serves;
//   child_ms   the dump child's time from the fork to its end, writing
//              every record into a file;
//   status_ms  the pause of a status report (getrusage and fork), and
//   schild_ms  the time its child takes to write the report, into a file.
// The last line gives the medians of all rounds, and the resident memory of
// the full table.
//
//   build/bench/pause_bench [flows [rounds [settle_s]]]   (default 1000000 5 0)
//
// With settle_s, each round waits up to that many seconds after filling,
// while the kernel's khugepaged makes more of the table's memory huge
// pages (until they have not grown for 25 seconds, two of khugepaged's
// default rounds), before it times the known flows.
//
// Files go to a directory made under $TMPDIR (or /tmp) and removed at the
// end. The children log their lines to syslog as the daemon's do.
#include "bench_support.h"
#include "dump.h"
#include "flow_table.h"
#include "settings.h"
#include "status.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

using clock_type = std::chrono::steady_clock;

double
ms_since(clock_type::time_point start)
{
    return std::chrono::duration<double, std::milli>(clock_type::now() - start).count();
}

struct fill_result {
    double worst_ms;
    unsigned over_quarter_ms, over_1ms;
    unsigned preempted, faulted;  // of the calls over 0.25 ms
};

rusage
thread_usage()
{
    rusage usage;
    getrusage(RUSAGE_THREAD, &usage);
    return usage;
}

// A flow's packet: a distinct address pair spread over the buckets.
void
flow_packet(std::array<std::uint8_t, 64> &packet, unsigned flow, unsigned round, unsigned flows)
{
    std::uint32_t src = scramble(flow + round * flows), dst = scramble(flow ^ 0x5bd1e995U);
    std::memcpy(packet.data() + 12, &src, 4);
    std::memcpy(packet.data() + 16, &dst, 4);
}

// New flows. The usage counters are read around every call, so that a
// slow one can be told apart: preempted, or faulting.
fill_result
fill(unsigned flows, unsigned round)
{
    std::array<std::uint8_t, 64> packet = ipv4_packet();
    fill_result result{};
    for (unsigned flow = 0; flow < flows; flow++) {
        flow_packet(packet, flow, round, flows);
        rusage before = thread_usage();
        clock_type::time_point start = clock_type::now();
        account_packet(packet);
        double took = ms_since(start);
        if (took > 0.25) {
            rusage after = thread_usage();
            result.preempted += after.ru_nivcsw != before.ru_nivcsw;
            result.faulted += after.ru_minflt != before.ru_minflt || after.ru_majflt != before.ru_majflt;
        }
        result.worst_ms = std::max(result.worst_ms, took);
        result.over_quarter_ms += took > 0.25;
        result.over_1ms += took > 1;
    }
    return result;
}

// The table's memory on huge pages, from the process's smaps.
std::size_t
huge_kib()
{
    std::size_t kib = 0;
    if (FILE *rollup = std::fopen("/proc/self/smaps_rollup", "r")) {
        char line[256];
        while (std::fgets(line, sizeof line, rollup))
            if (std::sscanf(line, "AnonHugePages: %zu kB", &kib) == 1)
                break;
        std::fclose(rollup);
    }
    return kib;
}

// Nanoseconds per packet of a known flow drawn at random.
double
known_ns(unsigned flows, unsigned round)
{
    std::vector<std::array<std::uint8_t, 64>> draws(1 << 16, ipv4_packet());
    for (unsigned i = 0; i < draws.size(); i++)
        flow_packet(draws[i], scramble(i * 2654435761U) % flows, round, flows);
    constexpr unsigned calls = 4'000'000;
    std::array<std::uint8_t, 64> packet = ipv4_packet();
    clock_type::time_point start = clock_type::now();
    for (unsigned i = 0; i < calls; i++) {
        std::memcpy(packet.data() + 12, draws[i & (draws.size() - 1)].data() + 12, 8);
        account_packet(packet);
    }
    return ms_since(start) * 1e6 / calls;
}

// Milliseconds from start until the child ends (-1: the only child);
// exits when it failed. A dump writer is handed to the writers' table, as
// the daemon's loop does, so that its place is free for the next.
double
wait_child(pid_t child, clock_type::time_point start)
{
    int status;
    pid_t ended = waitpid(child, &status, 0);
    if (ended <= 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "pause_bench: a writer failed\n");
        std::exit(1);
    }
    double took = ms_since(start);
    writer_ended(ended, status);
    return took;
}

double
median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values.empty() ? 0 : values[values.size() / 2];
}

}  // namespace

int
main(int argc, char **argv)
{
    unsigned flows = argc > 1 ? static_cast<unsigned>(std::strtoul(argv[1], nullptr, 10)) : 1000000;
    unsigned rounds = argc > 2 ? static_cast<unsigned>(std::strtoul(argv[2], nullptr, 10)) : 5;
    unsigned settle_s = argc > 3 ? static_cast<unsigned>(std::strtoul(argv[3], nullptr, 10)) : 0;
    const char *tmp = std::getenv("TMPDIR");
    std::string dir = std::string(tmp && *tmp ? tmp : "/tmp") + "/pause_bench.XXXXXX";
    if (mkdtemp(dir.data()) == nullptr) {
        std::perror("pause_bench: mkdtemp");
        return 1;
    }
    std::string dump_name = dir + "/dump", status_name = dir + "/status";

    settings = nettald_settings{};
    settings.ipfw_port = 8000;
    settings.threshold = -1;
    std::snprintf(settings.dumpfile, sizeof settings.dumpfile, "%s", dump_name.c_str());
    start_time = std::time(nullptr);
    reset_acct_hash();

    std::vector<double> worst, dump, child, status, status_child, known;
    std::size_t full_kib = 0;
    std::printf("%5s %9s %7s %5s %7s %7s %8s %8s %8s %9s %9s %10s\n", "round", "worst_ms", ">0.25ms", ">1ms",
                "preempt", "faulted", "known_ns", "huge_kib", "dump_ms", "child_ms", "status_ms",
                "schild_ms");
    for (unsigned round = 0; round < rounds; round++) {
        fill_result filled = fill(flows, round);
        full_kib = resident_bytes() / 1024;
        // Until the huge pages have not grown for 25 seconds, or settle_s.
        for (unsigned waited = 0, still = 0, last = 0; waited < settle_s && still < 25; waited++) {
            sleep(1);
            unsigned now = static_cast<unsigned>(huge_kib());
            still = now == last ? still + 1 : 0;
            last = now;
        }
        double known_flow_ns = known_ns(flows, round);
        std::size_t huge = huge_kib();
        if (records_in_hash != flows) {
            std::fprintf(stderr, "pause_bench: %u records for %u flows\n", records_in_hash, flows);
            return 1;
        }

        // The status report first: it leaves the table as it is.
        clock_type::time_point start = clock_type::now();
        rusage usage;
        getrusage(RUSAGE_SELF, &usage);
        pid_t writer = fork();
        if (writer == 0) {
            int fd = open(status_name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
            if (fd == -1)
                _exit(1);
            print_status(fd, &usage, std::time(nullptr));
            _exit(close(fd) == 0 ? 0 : 1);
        }
        double status_ms = ms_since(start);
        double status_child_ms = wait_child(writer, start);

        start = clock_type::now();
        start_dump(-1, fork);
        double dump_ms = ms_since(start);
        if (records_in_hash != 0) {
            std::fprintf(stderr, "pause_bench: the dump did not start\n");
            return 1;
        }
        double child_ms = wait_child(-1, start);
        unlink(dump_name.c_str());

        std::printf("%5u %9.3f %7u %5u %7u %7u %8.1f %8zu %8.3f %9.0f %9.3f %10.0f\n", round + 1,
                    filled.worst_ms, filled.over_quarter_ms, filled.over_1ms, filled.preempted,
                    filled.faulted, known_flow_ns, huge, dump_ms, child_ms, status_ms, status_child_ms);
        known.push_back(known_flow_ns);
        worst.push_back(filled.worst_ms);
        dump.push_back(dump_ms);
        child.push_back(child_ms);
        status.push_back(status_ms);
        status_child.push_back(status_child_ms);
    }
    std::printf("%5s %9.3f %7s %5s %7s %7s %8.1f %8s %8.3f %9.0f %9.3f %10.0f   (%u flows, %zu KiB resident "
                "when full)\n",
                "median", median(worst), "", "", "", "", median(known), "", median(dump), median(child),
                median(status), median(status_child), flows, full_kib);
    unlink(status_name.c_str());
    rmdir(dir.c_str());
    return 0;
}

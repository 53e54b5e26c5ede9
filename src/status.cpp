// The status report: forked like a dump, at the cap of writers refused
// like one, it appends to the status file the daemon's usage, the last
// dump writer's outcome, how long each chain of the flow table is, and
// every record with its first-seen time. Reads the flow table; changes
// nothing in it.
#include "status.h"

#include "flow_table.h"
#include "framing.h"
#include "listing.h"
#include "log.h"
#include "report_files.h"
#include "settings.h"

#include <array>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

const char status_path[] = "/var/tmp/nettald_dump";

// The status report's line on the last dump writer that ended.
static void
add_last_dump()
{
    const dump_outcome &w = last_dump_outcome();
    if (!w.known) {
        add_text("Last dump: none ended yet\n");
        return;
    }
    char name[64], how[48];
    period_text(name, w.sequence, '-');
    outcome_text(how, w.status);
    add_text("Last dump: period %s to %s %s (%" PRIu64 " records, %" PRIu64 " packets, %" PRIu64 " bytes)\n",
             name, w.destination.data(), how, w.records, w.packets, w.bytes);
}

// The daemon's usage at the last status request, handed to the child.
static rusage status_usage;

void
start_status_dump(fork_function fork_writer)
{
    const rusage *usage = &status_usage;
    if (getrusage(RUSAGE_SELF, &status_usage) == -1) {
        log_port(LOG_ERR, "getrusage: %m");
        usage = nullptr;
    }
    int slot = free_writer("status report");
    if (slot == -1)
        return;
    pid_t pid = fork_writer();
    if (pid == -1) {
        log_port(LOG_ERR, "fork: %m");
        return;
    }
    if (pid == 0) {
        status_dump(usage);
        _exit(0);
    }
    record_status_writer(static_cast<unsigned>(slot), pid);
}

// Every step along a chain waits for memory; walking several chains in
// step lets those waits overlap.
static void
chain_lengths(std::array<std::uint32_t, hash_buckets> &lengths)
{
    constexpr std::size_t lanes = 16;
    static_assert(hash_buckets % lanes == 0);
    for (std::size_t b = 0; b < hash_buckets; b += lanes) {
        std::array<record_number, lanes> at;
        for (std::size_t i = 0; i < lanes; i++) {
            at[i] = acct_hash[b + i];
            lengths[b + i] = 0;
        }
        for (bool walking = true; walking;) {
            walking = false;
            for (std::size_t i = 0; i < lanes; i++) {
                if (at[i] != no_record) {
                    lengths[b + i]++;
                    at[i] = is_ipv6_record(at[i]) ? ipv6_record(at[i])->next : ipv4_record(at[i])->next;
                    walking = true;
                }
            }
        }
    }
}

// The counts of the report are shown as the 32-bit signed values they
// have always been shown as.
static int
as_int(long value)
{
    return static_cast<int>(static_cast<std::int32_t>(value));
}

void
print_status(int fd, const rusage *usage, std::time_t now)
{
    begin_lines(fd);
    add_text("\n\n\tNettald status dump on %s\n", std::ctime(&now));
    add_text("Nettald version %s\n", version_id);
    add_text("Compiled on %s\n", NETTALD_BUILD_TIME);
    add_text("Started at %s", std::ctime(&start_time));
    add_last_dump();
    add_text("\n");
    if (usage != nullptr) {
        add_text("Resource usage:\n");
        add_text("\t%d.%01du + %d.%01ds time\n", as_int(usage->ru_utime.tv_sec),
                 as_int(usage->ru_utime.tv_usec / 100000), as_int(usage->ru_stime.tv_sec),
                 as_int(usage->ru_stime.tv_usec / 100000));
        add_text("\t%d maxrss\n", as_int(usage->ru_maxrss));
        add_text("\t%d + %d flts\n", as_int(usage->ru_minflt), as_int(usage->ru_majflt));
        add_text("\t%d swaps\n", as_int(usage->ru_nswap));
        add_text("\t%di + %do ops\n", as_int(usage->ru_inblock), as_int(usage->ru_oublock));
        add_text("\t%d signals\n", as_int(usage->ru_nsignals));
        add_text("\t%d + %d csw\n", as_int(usage->ru_nvcsw), as_int(usage->ru_nivcsw));
    }

    add_text("\nHash usage statistic:\n");
    static std::array<std::uint32_t, hash_buckets> lengths;
    chain_lengths(lengths);
    int buckets_in_use = 0;
    for (std::size_t b = 0; b < hash_buckets; b++) {
        std::uint32_t length = lengths[b];
        if (length != 0) {
            add_text("\t%05i:%i\n", static_cast<int>(b), as_int(length));
            line_done();
            buckets_in_use++;
        }
    }
    // "~%i bytes" is the report's own 40 per record, which readers of it
    // know: a record takes 48 bytes (64 for IPv6), and what a million of
    // them keep resident, the index with them, is in bench/README.md.
    add_text("\n\tTotal number of records in hash: %i ( ~%i bytes, %i buckets in use)\n\n",
             as_int(records_in_hash), as_int(records_in_hash * 40u), buckets_in_use);

    add_text("Current accounting records:\n");
    listing_layout layout = dump_layout();
    layout.timestamps = true;
    std::uint64_t packets, bytes;
    list_records(layout, packets, bytes);
    // The totals in full: below 2^31 the same text as the signed 32-bit
    // values shown before, beyond it the true figure, not a negative one.
    add_text("\n\tTotal number of packets accounted: %" PRIu64 " (%" PRIu64 " bytes)\n\n", packets, bytes);
    // Only when there are any, so that every other report reads as before.
    if (unknown_length_packets != 0)
        add_text("\tTotal number of packets of unknown length: %" PRIu64 " (not accounted)\n\n",
                 unknown_length_packets);
    end_lines_or_exit();
}

// Appends one report to the status file, shared by the daemons of every
// port; locked for the whole report, so that overlapping reports never mix.
void
status_dump(const rusage *usage)
{
    std::time_t now = std::time(nullptr);
    int fd = open_report_file(status_path, O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (fd == -1) {
        log_port(LOG_ERR, "can't open %s: %m", status_path);
        log_what_stands_at(status_path);
        _exit(1);
    }
    lock_report_file(fd, status_path);
    print_status(fd, usage, now);
    close(fd);
    log_port(LOG_NOTICE, "Nettald dump finished to %s", status_path);
}

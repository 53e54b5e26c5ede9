// The writers: the table of the children forked for reports, each with
// its period until it is reaped, which caps how many work at once; how
// each ended, in the log and for the status report; a held period whose
// writer was killed handed to another that sets it aside; and the stop's
// bounded wait for them. Forks through the core's function; writes no
// report line itself.
#include "writers.h"

#include "flow_table.h"
#include "framing.h"
#include "held_periods.h"
#include "log.h"
#include "test_bounds.h"

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <ctime>
#include <sys/wait.h>
#include <type_traits>
#include <unistd.h>

/*
 * Every child the daemon forked for a report has an entry here until it is
 * reaped: its period (number, start and end), where it writes, and what
 * the period held. In socket mode with a set-aside directory the period
 * itself stays in the daemon too, held in the flow table's slot of the
 * entry's number, until its writer has ended well: a writer killed at any
 * moment (before its first line, while it writes, while its client has yet
 * to acknowledge) leaves the period to another writer, which sets it
 * aside; the collector stores a period by its name, so one that reached
 * it already is stored once. A writer that exits with a failure has
 * logged what it lost, as it always did. The number of entries caps the
 * writers: at the cap no dump starts and the period goes on.
 */
constexpr unsigned writers_most = held_period_slots;
// Writers a held period may have before it is given up: a period that
// kills each of its writers (the OOM killer) must not fork for ever.
constexpr unsigned writers_per_period = 8;

namespace {

enum class writer_kind : std::uint8_t { dump, again, status };

struct writer_entry {
    pid_t pid;  // 0: none at work
    writer_kind kind;
    bool held;     // the period is held in the slot of the entry's number
    bool waiting;  // held, and its writer died: another one is due
    unsigned writers;
    std::uint64_t sequence;
    std::time_t started, ended;
    std::uint64_t records, packets, bytes;
    std::array<char, dump_name_size> destination;
};

}  // namespace

static std::array<writer_entry, writers_most> writers;
static dump_outcome last_dump;
static bool writers_stopping;  // the stop reaps; it forks no writer any more
static_assert(std::is_trivially_destructible_v<writer_entry> &&
              std::is_trivially_destructible_v<dump_outcome>);

int
free_writer(const char *asked)
{
    for (unsigned i = 0; i < writers.size(); i++)
        if (writers[i].pid == 0 && !writers[i].held)
            return static_cast<int>(i);
    log_port(LOG_WARNING, "%u writers at work: no %s now, the period goes on", writers_most, asked);
    return -1;
}

// An entry for the period now ending, written by pid into destination.
static void
record_writer(unsigned slot, pid_t pid, writer_kind kind, const char *destination)
{
    writer_entry &w = writers[slot];
    w = writer_entry{};
    w.pid = pid;
    w.kind = kind;
    w.writers = 1;
    w.sequence = period_now.sequence;
    w.started = period_now.started;
    w.ended = period_now.ended;
    w.records = records_in_hash;
    w.packets = period_packets;
    w.bytes = period_bytes;
    std::snprintf(w.destination.data(), w.destination.size(), "%s", destination);
}

// The period of an entry becomes the one period_now names, for a writer
// that writes it again.
static void
name_period_of(const writer_entry &w)
{
    period_now.sequence = w.sequence;
    period_now.started = w.started;
    period_now.ended = w.ended;
}

void
outcome_text(char (&text)[48], int status)
{
    if (WIFSIGNALED(status))
        std::snprintf(text, sizeof text, "killed by signal %d", WTERMSIG(status));
    else if (WIFEXITED(status) && WEXITSTATUS(status) != 0)
        std::snprintf(text, sizeof text, "exited with status %d", WEXITSTATUS(status));
    else
        std::snprintf(text, sizeof text, "ended well");
}

static bool
ended_well(int status)
{
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void
writer_ended(pid_t pid, int status)
{
    auto w =
        std::find_if(writers.begin(), writers.end(), [&](const writer_entry &e) { return e.pid == pid; });
    if (w == writers.end())
        return;
    auto slot = static_cast<unsigned>(w - writers.begin());
    char how[48];
    outcome_text(how, status);
    if (w->kind == writer_kind::status) {
        if (!ended_well(status))
            log_port(LOG_WARNING, "writer %d for the status report %s", int(pid), how);
        *w = writer_entry{};
        return;
    }
    last_dump = dump_outcome{true, status, w->sequence, w->records, w->packets, w->bytes, w->destination};
    w->pid = 0;
    if (w->held && WIFSIGNALED(status))  // it may have been setting the period aside
        remove_partial(w->sequence, pid);
    bool again = w->held && WIFSIGNALED(status) && w->writers < writers_per_period;
    if (!ended_well(status)) {
        char name[64], fate[64];
        period_text(name, w->sequence, '-');
        if (again)
            std::snprintf(fate, sizeof fate, "held for another writer");
        else if (w->held && WIFSIGNALED(status))
            std::snprintf(fate, sizeof fate, "lost after %u writers", w->writers);
        else if (WIFSIGNALED(status))
            std::snprintf(fate, sizeof fate, "lost in part or whole");
        else
            std::snprintf(fate, sizeof fate, "not written whole");
        log_port(LOG_WARNING, "writer %d for period %s to %s %s: %" PRIu64 " packets, %" PRIu64 " bytes, %s",
                 int(pid), name, w->destination.data(), how, w->packets, w->bytes, fate);
    }
    if (again) {
        w->waiting = true;
        return;
    }
    if (w->held)
        release_held_period(slot);
    *w = writer_entry{};
}

void
serve_held_periods(fork_function fork_writer)
{
    for (unsigned slot = 0; slot < writers.size() && !writers_stopping; slot++) {
        writer_entry &w = writers[slot];
        if (!w.waiting)
            continue;
        pid_t pid = fork_writer();
        if (pid == -1) {
            log_port(LOG_ERR, "fork: %m");
            return;  // the period stays held; the next reaped writer tries again
        }
        if (pid == 0) {
            swap_held_period(slot);
            name_period_of(w);
            _exit(set_aside("left by a writer that was killed") == -1 ? 1 : 0);
        }
        w.pid = pid;
        w.kind = writer_kind::again;
        w.waiting = false;
        w.writers++;
        std::snprintf(w.destination.data(), w.destination.size(), "%s", unacked_directory());
    }
}

void
reap_writers(fork_function fork_writer)
{
    int status;
    for (pid_t pid; (pid = waitpid(-1, &status, WNOHANG)) > 0;)
        writer_ended(pid, status);
    serve_held_periods(fork_writer);
}

/*
 * A writer still at work holds a period that the daemon no longer has: a
 * dump being written, or one waiting for its client's acknowledgement.
 * Under the unit, whatever is left when the daemon exits is killed, so the
 * stop waits for the writers first, a bounded time (a client that stops
 * reading holds its writer for protocol.h's client_wait_seconds). A
 * framed period's client gets most of it to acknowledge; then its writer
 * sets the period aside.
 */
bool
wait_for_writers()
{
    static const int writer_wait_seconds = test_bound("writer_wait_seconds", 30);
    static const int release_after_seconds = test_bound("release_after_seconds", 20);
    constexpr timespec pause{0, 10'000'000};
    timespec start, now;
    clock_gettime(CLOCK_MONOTONIC, &start);
    bool released = false;
    writers_stopping = true;
    for (;;) {
        int status;
        pid_t pid = waitpid(-1, &status, WNOHANG);
        if (pid > 0)
            writer_ended(pid, status);
        if (pid > 0 || (pid == -1 && errno == EINTR))
            continue;
        if (pid == -1)  // ECHILD: none left
            return true;
        clock_gettime(CLOCK_MONOTONIC, &now);
        if (!released && now.tv_sec - start.tv_sec >= release_after_seconds) {
            release_unacked_periods();
            released = true;
        }
        if (now.tv_sec - start.tv_sec >= writer_wait_seconds)
            break;
        nanosleep(&pause, nullptr);
    }
    log_port(LOG_WARNING, "writers still at work after %d s; stopping without them", writer_wait_seconds);
    return false;
}

void
set_aside_held_periods(std::uint64_t &lost_packets, std::uint64_t &lost_bytes)
{
    auto counting = period_now;
    for (unsigned slot = 0; slot < writers.size(); slot++) {
        writer_entry &w = writers[slot];
        if (!w.held)
            continue;
        swap_held_period(slot);
        name_period_of(w);
        if (set_aside(w.pid != 0 ? "still with its writer at the stop"
                                 : "left by a writer that was killed") == -1) {
            lost_packets += w.packets;
            lost_bytes += w.bytes;
        }
        swap_held_period(slot);
        release_held_period(slot);
        w = writer_entry{};
    }
    period_now = counting;
}

void
record_dump_writer(unsigned slot, pid_t pid, const char *destination)
{
    record_writer(slot, pid, writer_kind::dump, destination);
}

void
record_status_writer(unsigned slot, pid_t pid)
{
    writers[slot] = writer_entry{};
    writers[slot].pid = pid;
    writers[slot].kind = writer_kind::status;
}

void
hold_period(unsigned slot)
{
    hold_acct_hash(slot);
    writers[slot].held = true;
}

const dump_outcome &
last_dump_outcome()
{
    return last_dump;
}

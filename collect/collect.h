// The collector's commands, each behind its own door: collecting from a
// daemon's dump-request socket, importing dump files, and reports. Each
// returns the process's exit status.
#pragma once

#include "dump_lines.h"
#include "protocol.h"

#include <memory>
#include <string>

struct collect_options {
    std::string database = std::string(state_directory) + "/nettal.db";
    std::string spool;    // empty: /var/lib/nettald/spool.<port>
    std::string host;     // empty: this host's name
    std::string socket;   // empty: /tmp/nettal/nettal.<port>
    std::string unacked;  // the daemon's set-aside periods; empty: /var/lib/nettald/unacked.<port>
    std::string dumps;    // the reload's period files, imported each round; empty: none
    int port = -1;
    int every = 300;  // seconds between requests
    bool once = false;
    int timeout = 60;      // seconds without data before a dump counts as cut
    int spool_max = 1024;  // MiB the spool may hold, the dump coming in included
    line_layout layout;
    std::size_t ipfix_size = 0;  // the largest IPFIX message; 0: the default
    std::string metrics;         // address:port of the metrics endpoint, or empty
    std::string metrics_file;    // the node exporter's textfile, or empty
    // Retention, in seconds: flow rows (and each period's own roll-ups)
    // for keep_flows, the periods and their hour and day buckets for
    // keep_rollups. A busy gateway stores some 14 M rows a day.
    std::int64_t keep_flows = 14 * 86400;
    std::int64_t keep_rollups = 400 * 86400;
};

int collect_main(const collect_options &o);
class store;
struct timespec;
// The roll-ups of the periods an older database held when it was brought
// up to date, made one period a transaction until none is left (0), or
// until two seconds before the monotonic time until (1; nullptr: no end);
// -1 when one fails, said on standard error. A terminal sees the progress.
int make_pending_rollups(const collect_options &o, store &db, const timespec *until);
// The hour and day buckets that have closed, built one a transaction in
// the same way (store::build_buckets).
int build_closed_buckets(const collect_options &o, store &db, const timespec *until);
int import_main(const collect_options &o, int count, char **files);
// What came of importing one dump file; every outcome is said on standard
// error.
enum class import_result {
    stored,       // its new lines, now or by an earlier import that died
    nothing_new,  // imported before, or no whole line
    failed,       // this file: unreadable, locked, or the database failed on it
    no_database,  // none could be opened: the files after it fare no better
};
// One dump file into db (opened when it is not); db may be dropped after a
// failure.
import_result import_dump_file(const collect_options &o, std::unique_ptr<store> &db, const char *name);
int report_main(const std::string &database, int argc, char **argv);

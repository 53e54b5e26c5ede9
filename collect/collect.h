// The collector's commands, each behind its own door: collecting from a
// daemon's dump-request socket, importing dump files, and reports. Each
// returns the process's exit status.
#pragma once

#include "collect_options.h"

#include <memory>
#include <string>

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

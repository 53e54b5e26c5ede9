// The schema's statements for SQLite and PostgreSQL, and the upgrades that
// bring a database made by an older collector up to date: what the engines
// run when they open a database. ClickHouse keeps its own. This room only
// makes the statements; it opens and runs nothing.
#pragma once

#include <string>
#include <vector>

// The schema's statements for one engine, in order; each is a no-op where
// its table or index is there already.
enum class engine { sqlite, postgresql };
std::vector<std::string> schema_statements(engine e);

// What brings a database made before the roll-ups up to date, run after
// schema_statements when the roll-ups' tables were not there before.
std::vector<std::string> rollup_upgrade_statements();
// What brings a database whose buckets were added into period by period
// up to buckets built once they close, run after schema_statements when
// rollup_built was not there before: the buckets before the newest
// period's are complete and marked built; the newest, still open, go, to
// be built when they close.
std::vector<std::string> built_upgrade_statements();

// The SQLite schema's version, kept in its user_version. 0 is a database
// made before IPv6 was stored; 1 stores IPv6 addresses as 16-byte blobs
// beside the IPv4 integers; 2 has the roll-ups, and no indexes on the
// flows' addresses; 3 keeps each period's start and run; 4 builds each
// bucket once when it closes; 5 keeps what the stop of the run before a
// period's own lost.
constexpr int sqlite_schema_version = 5;
// What brings a database of version found to sqlite_schema_version, run
// after schema_statements in the one transaction of its first open (a new
// database, without tables before, is made at once at the current
// version); -1
// with error set for a version newer than this program's.
int sqlite_schema_upgrade(int found, std::vector<std::string> &statements, std::string &error);

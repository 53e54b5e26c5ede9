// The spool: one file per period, made durable before the period goes to
// the database and removed only after the database has committed it. A
// file's name tells its state: ".reading" while the dump comes in, ".whole"
// or ".short" once it is complete on disk. Nothing else is kept here.
#pragma once

#include "period.h"

#include <string>
#include <vector>

// Opens (creating, mode 0700) and locks the spool directory; its
// descriptor, or -1 with errno (EBUSY: another collector holds it; EPERM:
// it is not this user's with mode 0700). Its files are used only when they
// are regular files of this user's with one name.
int spool_open(const char *path);

struct spool_file {
    int fd = -1;
    std::string name;  // without the state suffix
    int error = 0;     // the first failure; once set, nothing more is written
};

// Starts p's file: its header now, its data through spool_append. Failures
// are kept in f.error so that the caller can go on reading the connection.
void spool_begin(int dir, const period &p, spool_file &f);
void spool_append(spool_file &f, const char *data, std::size_t size);
// Makes the file durable under its final name (whole or short); 0, or -1
// with errno, in which case the file is gone and p lives only in memory.
int spool_finish(int dir, spool_file &f, bool whole);

// Removes a file begun for a request that never reached the daemon.
void spool_cancel(int dir, spool_file &f);

// A period held only in memory, written whole.
int spool_write(int dir, const period &p);

// Every complete period in the spool, oldest first, without its data (a
// spool that waited long for its database may not fit in memory). A
// ".reading" file left by a collector that was killed is made durable as a
// short period first.
int spool_load(int dir, std::vector<period> &periods);
// The data of a period spool_load found.
int spool_read(int dir, period &p);

// The bytes of every file in the spool; -1 with errno.
long long spool_size(int dir);

// After the commit: 0, or -1 with errno.
int spool_remove(int dir, const period &p);

// Renames a period the database can never take to a name spool_load
// passes over (".refused"), for a person to look at; 0, or -1 with errno.
int spool_set_aside(int dir, const period &p);

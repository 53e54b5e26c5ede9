// The collector's commands, each behind its own door: collecting from a
// daemon's dump-request socket, importing dump files, and reports. Each
// returns the process's exit status.
#pragma once

#include "dump_lines.h"

#include <memory>
#include <string>

struct collect_options {
    std::string database = "/var/lib/nettald/nettal.db";
    std::string spool;   // empty: /var/lib/nettald/spool.<port>
    std::string host;    // empty: this host's name
    std::string socket;  // empty: /tmp/nettal/nettal.<port>
    int port = -1;
    int every = 300;     // seconds between requests
    bool once = false;
    int timeout = 60;    // seconds without data before a dump counts as cut
    line_layout layout;
    std::size_t ipfix_size = 0;  // the largest IPFIX message; 0: the default
    std::string metrics;       // address:port of the metrics endpoint, or empty
    std::string metrics_file;  // the node exporter's textfile, or empty
};

int collect_main(const collect_options &o);
int import_main(const collect_options &o, int count, char **files);
int report_main(const std::string &database, int argc, char **argv);

// Shared by the commands that store: this host's name, and one period into
// db (opened if need be); 1 stored, 0 stored before, -1 not stored.
class store;
std::string host_name();
int store_period(std::unique_ptr<store> &db, const std::string &database, const struct period &p,
                 const line_layout &layout);

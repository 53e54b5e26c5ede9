// The collector's settings, as its command line gives them: where the
// periods come from and go, how often, and how much the spool may hold.
// A header of its own, so that a room that reads them does not include
// the commands that run them.
#pragma once

#include "dump_lines.h"
#include "protocol.h"

#include <cstddef>
#include <cstdint>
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

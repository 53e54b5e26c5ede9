// How fast nettal-collect stores a period: a dump of N verbose flow lines
// (1,000,000 by default) is parsed, written to a spool file and made
// durable, and stored into each database given, several rounds into the
// same database (so later rounds meet fuller indexes). Prints each step's
// time per round and the median, and flow rows per second. With -6 the
// flows are IPv6 ones (RFC 5952 text, as the daemon writes it).
//
//   collect_bench [-6] [-n flows] [-r rounds] [-s spooldir] DATABASE...
//
// A DATABASE is an SQLite path or a PostgreSQL connection string, as for
// nettal-collect -D; bench/collect_bench.sh starts a scratch PostgreSQL
// server and runs both engines.
#include "period.h"
#include "spool.h"
#include "store.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>
#include <vector>

static double
seconds_since(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

static double
median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

static std::string
dump_text(long n, bool ipv6)
{
    std::string text;
    text.reserve(std::size_t(n) * (ipv6 ? 72 : 48));
    char line[128];
    for (long i = 0; i < n; i++) {
        int len = ipv6 ? std::snprintf(line, sizeof line,
                                       "2001:db8:%lx:%lx::%lx\t%ld\t2001:db8:ffff::%lx\t443\ttcp\t%ld\t%ld\n",
                                       (i >> 16) & 255, (i >> 8) & 255, (i & 255) + 1, 1024 + i % 60000,
                                       i % 250 + 1, 1500 * (i % 97 + 1), i % 97 + 1)
                       : std::snprintf(line, sizeof line, "10.%ld.%ld.%ld\t%ld\t192.0.2.%ld\t443\ttcp\t%ld\t%ld\n",
                                       (i >> 16) & 255, (i >> 8) & 255, i & 255, 1024 + i % 60000, i % 250,
                                       1500 * (i % 97 + 1), i % 97 + 1);
        text.append(line, std::size_t(len));
    }
    return text;
}

int
main(int argc, char **argv)
{
    long n = 1000000;
    int rounds = 3;
    bool ipv6 = false;
    std::string spool_dir = "/var/tmp";
    int c;
    while ((c = getopt(argc, argv, "6n:r:s:")) != -1) {
        if (c == '6')
            ipv6 = true;
        else if (c == 'n')
            n = std::atol(optarg);
        else if (c == 'r')
            rounds = std::atoi(optarg);
        else if (c == 's')
            spool_dir = optarg;
        else
            return 1;
    }
    period p;
    p.host = "bench";
    p.port = 8000;
    p.source = "bench";
    p.data = dump_text(n, ipv6);
    std::printf("period: %ld flows, %.1f MB of dump text\n", n, double(p.data.size()) / 1e6);

    std::string spool_path = spool_dir + "/collect_bench_spool." + std::to_string(getpid());
    int spool = spool_open(spool_path.c_str());
    if (spool == -1) {
        std::perror(spool_path.c_str());
        return 1;
    }
    std::vector<double> parse_times, spool_times;
    period_rows rows;
    for (int r = 0; r < rounds; r++) {
        p.key = "bench-spool-" + std::to_string(r);
        auto start = std::chrono::steady_clock::now();
        parse_period(p, line_layout{}, rows);
        parse_times.push_back(seconds_since(start));
        start = std::chrono::steady_clock::now();
        if (spool_write(spool, p) == -1 || spool_remove(spool, p) == -1) {
            std::perror("spool");
            return 1;
        }
        spool_times.push_back(seconds_since(start));
    }
    rmdir(spool_path.c_str());
    std::printf("parse: median %.3f s (%.0f rows/s)\n", median(parse_times), double(n) / median(parse_times));
    std::printf("spool write + fsync + remove: median %.3f s\n", median(spool_times));

    for (int i = optind; i < argc; i++) {
        std::string error;
        std::unique_ptr<store> db = store_open(argv[i], error);
        if (!db) {
            std::fprintf(stderr, "%s: %s\n", argv[i], error.c_str());
            return 1;
        }
        std::vector<double> times;
        for (int r = 0; r < rounds; r++) {
            p.key = "bench-" + std::to_string(getpid()) + "-" + std::to_string(r);
            auto start = std::chrono::steady_clock::now();
            if (db->put(p, rows, error) != 1) {
                std::fprintf(stderr, "%s: %s\n", argv[i], error.c_str());
                return 1;
            }
            times.push_back(seconds_since(start));
            std::printf("%s round %d: %.3f s\n", is_postgresql_target(argv[i]) ? "postgresql" : "sqlite", r + 1,
                        times.back());
        }
        std::printf("%s: store median %.3f s, %.0f rows/s\n", is_postgresql_target(argv[i]) ? "postgresql" : "sqlite",
                    median(times), double(n) / median(times));
    }
    return 0;
}

// How fast nettal-collect stores a period: a dump of N verbose flow lines
// (1,000,000 by default) is parsed, written to a spool file and made
// durable, and stored into each database given, several rounds into the
// same database (so later rounds meet fuller indexes). Prints each step's
// time per round and the median, and flow rows per second. With -6 the
// flows are IPv6 ones (RFC 5952 text, as the daemon writes it). With -x,
// every stored period is also exported over IPFIX, read back from the
// database, to a receiver on 127.0.0.1 in this process, which counts what
// arrives.
//
//   collect_bench [-6] [-x] [-n flows] [-r rounds] [-s spooldir] DATABASE...
//
// A DATABASE is an SQLite path or a PostgreSQL connection string, as for
// nettal-collect -D; bench/collect_bench.sh starts a scratch PostgreSQL
// server and runs both engines.
#include "ipfix.h"
#include "period.h"
#include "spool.h"
#include "store.h"

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <thread>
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
        int len =
            ipv6 ? std::snprintf(line, sizeof line,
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

// The receiving end of the export: counts messages and bytes until told
// to stop. Its buffer is as large as root may make it, so that what it
// loses is what a collector with a large buffer would.
struct receiver {
    int fd = -1;
    std::atomic<bool> stop{false};
    std::atomic<std::uint64_t> messages{0}, bytes{0};
    std::thread thread;

    int start()
    {
        fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        int size = 256 << 20;
        setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size);
        timeval tick{0, 100000};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tick, sizeof tick);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof a;
        if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == -1 ||
            getsockname(fd, reinterpret_cast<sockaddr *>(&a), &length) == -1)
            return -1;
        thread = std::thread([this] {
            char buf[65536];
            while (!stop) {
                ssize_t got = recv(fd, buf, sizeof buf, 0);
                if (got > 0) {
                    messages++;
                    bytes += std::uint64_t(got);
                }
            }
        });
        return ntohs(a.sin_port);
    }
    void finish()
    {
        // What is queued is read before the thread ends.
        std::uint64_t seen;
        do {
            seen = messages;
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
        } while (seen != messages);
        stop = true;
        thread.join();
        close(fd);
    }
};

int
main(int argc, char **argv)
{
    long n = 1000000;
    int rounds = 3;
    bool ipv6 = false;
    std::string spool_dir = "/var/tmp";
    bool export_ipfix = false;
    int c;
    while ((c = getopt(argc, argv, "6n:r:s:x")) != -1) {
        if (c == '6')
            ipv6 = true;
        else if (c == 'x')
            export_ipfix = true;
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

    receiver collector;
    ipfix_settings settings;
    settings.host = p.host;
    settings.port = p.port;
    if (export_ipfix) {
        int port = collector.start();
        std::string error;
        if (port == -1 || ipfix_add_collector("127.0.0.1:" + std::to_string(port), error) == -1) {
            std::fprintf(stderr, "receiver: %s\n", port == -1 ? "can't bind" : error.c_str());
            return 1;
        }
    }
    for (int i = optind; i < argc; i++) {
        const char *engine = is_postgresql_target(argv[i]) ? "postgresql" : "sqlite";
        std::string error;
        std::unique_ptr<store> db = store_open(argv[i], error);
        if (!db || (export_ipfix && ipfix_prepare(*db, settings, error) == -1)) {
            std::fprintf(stderr, "%s: %s\n", argv[i], error.c_str());
            return 1;
        }
        std::vector<double> times, export_times;
        for (int r = 0; r < rounds; r++) {
            p.key = "bench-" + std::to_string(getpid()) + "-" + std::to_string(r);
            auto start = std::chrono::steady_clock::now();
            if (db->put(p, rows, error) != 1) {
                std::fprintf(stderr, "%s: %s\n", argv[i], error.c_str());
                return 1;
            }
            times.push_back(seconds_since(start));
            std::printf("%s round %d: %.3f s\n", engine, r + 1, times.back());
            if (export_ipfix) {
                start = std::chrono::steady_clock::now();
                if (ipfix_export_due(*db, settings, error) == -1) {
                    std::fprintf(stderr, "%s: export: %s\n", argv[i], error.c_str());
                    return 1;
                }
                export_times.push_back(seconds_since(start));
                std::printf("%s round %d: export %.3f s\n", engine, r + 1, export_times.back());
            }
        }
        std::printf("%s: store median %.3f s, %.0f rows/s\n", engine, median(times),
                    double(n) / median(times));
        if (export_ipfix)
            std::printf("%s: export median %.3f s, %.0f records/s\n", engine, median(export_times),
                        double(n) / median(export_times));
    }
    if (export_ipfix) {
        collector.finish();
        ipfix_totals t = ipfix_sent();
        std::printf("ipfix: %llu messages sent, %llu received (%llu bytes); %llu records, %llu send errors\n",
                    (unsigned long long)t.messages, (unsigned long long)collector.messages.load(),
                    (unsigned long long)collector.bytes.load(), (unsigned long long)t.records,
                    (unsigned long long)t.send_errors);
    }
    return 0;
}

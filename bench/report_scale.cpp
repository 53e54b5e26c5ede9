// The data of bench/report_scale.sh: synthetic periods of three gateways
// (2,000 internal hosts and 200,000 external ones, both Zipf-like, a
// handful of services, 10k to 100k flows per five minutes over a day's
// curve, some 13.8 M rows a day), made once each and stored through the
// collector's own path (dump text, parse, store) into every database
// given, and sent through its own IPFIX encoder to a flow collector on
// 127.0.0.1 (nfcapd), so that nfdump answers for the same flows. Prints,
// per database, the rows stored, the seconds storing took and rows per
// second; then the records sent.
//
//   report_scale -n rows [-t first_end] [-x port] [-f flows] DATABASE...
//
// -f: every period of one gateway, of exactly that many flows (the last
// one the rest), as when a period of a million flows is stored; the time a
// period took is printed too.
#include "ipfix.h"
#include "period.h"
#include "store.h"

#include <algorithm>
#include <arpa/inet.h>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <netinet/in.h>
#include <random>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {
struct service {
    const char *proto;
    int port;
    double weight;
};
// -1: one of high_ports; -2: any port above 1023.
constexpr service services[] = {{"tcp", 443, 50}, {"tcp", 80, 15}, {"udp", 53, 15}, {"tcp", 22, 3},
                                {"udp", 123, 3},  {"icmp", 8, 2},  {"tcp", -1, 10}, {"udp", -2, 2}};

// Zipf's law over ranks 0 to n - 1: rank k drawn in proportion to
// 1 / (k + 1)^a, by the inverse of its cumulative table.
struct zipf {
    std::vector<double> cumulative;
    zipf(long n, double a)
    {
        double sum = 0;
        for (long k = 1; k <= n; k++)
            cumulative.push_back(sum += 1 / std::pow(double(k), a));
    }
    long operator()(std::mt19937_64 &rng) const
    {
        double u = std::uniform_real_distribution<double>(0, cumulative.back())(rng);
        return long(std::upper_bound(cumulative.begin(), cumulative.end(), u) - cumulative.begin());
    }
};
const zipf internal_hosts(2000, 1.0), external_hosts(200000, 1.2), packet_counts(3000, 1.5);
constexpr int high_ports[] = {8080, 8443, 3478, 5222, 1935, 3389, 5060, 1194, 51820, 9000};

std::string
period_text(std::mt19937_64 &rng, long flows)
{
    std::string text;
    text.reserve(std::size_t(flows) * 52);
    std::discrete_distribution<int> pick({50, 15, 15, 3, 3, 2, 10, 2});
    char line[128];
    for (long i = 0; i < flows; i++) {
        long inside = internal_hosts(rng), outside = external_hosts(rng);
        const service &s = services[pick(rng)];
        char in[48], out[48];
        std::snprintf(in, sizeof in, "10.0.%ld.%ld", inside / 250, inside % 250 + 1);
        std::snprintf(out, sizeof out, "100.%ld.%ld.%ld", 64 + outside / 65536, outside / 256 % 256,
                      outside % 256);
        int ephemeral = 32768 + int(rng() % 28000);
        int port = s.port == -1 ? high_ports[rng() % 10] : s.port == -2 ? 1024 + int(rng() % 64512) : s.port;
        long packets = 1 + packet_counts(rng);
        long bytes = packets * (60 + long(rng() % 1440));
        bool outbound = rng() % 2;
        int len;
        if (std::string(s.proto) == "icmp")
            len = std::snprintf(line, sizeof line, "%s\t8\t%s\t0\ticmp\t%ld\t%ld\n", outbound ? in : out,
                                outbound ? out : in, bytes, packets);
        else if (outbound)
            len = std::snprintf(line, sizeof line, "%s\t%d\t%s\t%d\t%s\t%ld\t%ld\n", in, ephemeral, out, port,
                                s.proto, bytes, packets);
        else
            len = std::snprintf(line, sizeof line, "%s\t%d\t%s\t%d\t%s\t%ld\t%ld\n", out, port, in, ephemeral,
                                s.proto, bytes, packets);
        text.append(line, std::size_t(len));
    }
    return text;
}
}  // namespace

int
main(int argc, char **argv)
{
    long rows = 1000000;
    std::int64_t first_end = 1767225600 + 300;  // 2026-01-01 00:05 UTC
    int ipfix_port = 0;
    int c;
    long period_flows = 0;
    while ((c = getopt(argc, argv, "n:t:x:f:")) != -1) {
        if (c == 'n')
            rows = std::atol(optarg);
        else if (c == 't')
            first_end = std::atoll(optarg);
        else if (c == 'x')
            ipfix_port = std::atoi(optarg);
        else if (c == 'f')
            period_flows = std::atol(optarg);
        else
            return 2;
    }
    std::vector<std::unique_ptr<store>> dbs;
    std::vector<std::string> names;
    std::vector<double> took;
    for (int i = optind; i < argc; i++) {
        std::string error;
        dbs.push_back(store_open(argv[i], error));
        if (!dbs.back()) {
            std::fprintf(stderr, "report_scale: %s: %s\n", argv[i], error.c_str());
            return 1;
        }
        names.push_back(argv[i]);
        took.push_back(0);
    }
    int fd = -1;
    sockaddr_in to{};
    if (ipfix_port) {
        fd = socket(AF_INET, SOCK_DGRAM, 0);
        to.sin_family = AF_INET;
        to.sin_port = htons(std::uint16_t(ipfix_port));
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connect(fd, reinterpret_cast<sockaddr *>(&to), sizeof to);
    }
    std::mt19937_64 rng(29);
    const char *gateways[] = {"gw1", "gw2", "gw3"};
    const double shares[] = {0.5, 0.3, 0.2};
    long stored = 0, periods = 0;
    std::uint64_t records = 0;
    std::uint32_t sequence[3] = {0, 0, 0};
    std::string error;
    for (long slot = 0; stored < rows; slot++) {
        std::int64_t ended = first_end + 300 * slot;
        // A day's curve between 10k and 100k flows a slot, over the three.
        double hour = double(ended % 86400) / 3600;
        long total = long(55000 + 45000 * std::sin((hour - 9) / 24 * 2 * M_PI));
        for (int g = 0; g < (period_flows ? 1 : 3) && stored < rows; g++) {
            long flows = std::min(
                rows - stored, period_flows ? period_flows : std::max(1L, long(double(total) * shares[g])));
            periods++;
            period p;
            p.host = gateways[g];
            p.port = 8000;
            p.ended = ended;
            p.key = p.host + ":bench:" + std::to_string(ended);
            p.source = "bench";
            p.data = period_text(rng, flows);
            for (std::size_t d = 0; d < dbs.size(); d++) {
                auto start = std::chrono::steady_clock::now();
                if (store_period(dbs[d], names[d], p, line_layout{}) != store_result::stored)
                    return 1;
                took[d] += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            }
            if (fd != -1) {
                period_rows parsed;
                parse_period(p, line_layout{}, parsed);
                ipfix_period info{std::uint32_t(8000 + g), (ended - 300) * 1000, ended * 1000, 0, 0};
                std::vector<std::string> messages;
                ipfix_encode(parsed.flows, info, sequence[g], 1400, messages);
                sequence[g] += std::uint32_t(ipfix_record_count(parsed.flows.size(), info));
                records += ipfix_record_count(parsed.flows.size(), info);
                std::string templates = ipfix_templates(info.domain, sequence[g]);
                ipfix_stamp(templates, std::uint32_t(std::time(nullptr)));
                send(fd, templates.data(), templates.size(), 0);
                // Paced, so that a collector on a loaded machine keeps up.
                for (std::size_t m = 0; m < messages.size(); m++) {
                    ipfix_stamp(messages[m], std::uint32_t(std::time(nullptr)));
                    send(fd, messages[m].data(), messages[m].size(), 0);
                    if (m % 64 == 63)
                        std::this_thread::sleep_for(std::chrono::microseconds(600));
                }
            }
            stored += flows;
        }
        // The collector's upkeep between rounds: the buckets closed by now,
        // counted in the ingest's time.
        for (std::size_t d = 0; d < dbs.size(); d++) {
            auto start = std::chrono::steady_clock::now();
            int built;
            while ((built = dbs[d]->build_buckets(ended, error)) == 1) {
            }
            if (built == -1) {
                std::fprintf(stderr, "report_scale: %s: buckets not built: %s\n", names[d].c_str(),
                             error.c_str());
                return 1;
            }
            took[d] += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        }
    }
    for (std::size_t d = 0; d < dbs.size(); d++) {
        const char *engine = names[d].starts_with("clickhouse")        ? "clickhouse"
                             : names[d].find('=') != std::string::npos ? "postgresql"
                                                                       : "sqlite";
        std::printf("stored %s %ld rows %.1f s %.0f rows/s, %ld periods %.3f s a period\n", engine, stored,
                    took[d], double(stored) / took[d], periods, took[d] / double(periods));
    }
    if (fd != -1)
        std::printf("ipfix %llu records\n", (unsigned long long)records);
    return 0;
}

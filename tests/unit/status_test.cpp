// The status report's tests: the report piece by piece, both families, an
// empty table, unknown lengths and totals at the 32-bit edges.
#include "listing_fixture.h"
#include "status.h"
#include "test_support.h"

#include <cctype>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <fcntl.h>
#include <string>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <syslog.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

class status_test : public listing_test {};

// The status report with its build line, which names the moment the
// library was compiled ("Mmm dd yyyy hh:mm:ss"), checked and then left out.
std::string
status_text(const rusage *usage, std::time_t now)
{
    std::string text = listing_test::written([&](int fd) { print_status(fd, usage, now); });
    const std::string head = "\nCompiled on ";
    std::size_t at = text.find(head);
    std::size_t end = at == std::string::npos ? at : text.find('\n', at + head.size());
    EXPECT_NE(end, std::string::npos) << text;
    if (end == std::string::npos)
        return text;
    std::string built = text.substr(at + head.size(), end - at - head.size());
    const std::string shape = "Aaa d9 9999 99:99:99";  // A, a: letters; d: digit or blank; 9: digit
    bool fits = built.size() == shape.size();
    for (std::size_t i = 0; fits && i < shape.size(); i++) {
        unsigned char c = built[i];
        switch (shape[i]) {
        case 'A': fits = std::isupper(c); break;
        case 'a': fits = std::islower(c); break;
        case 'd': fits = c == ' ' || std::isdigit(c); break;
        case '9': fits = std::isdigit(c); break;
        default: fits = c == shape[i];
        }
    }
    EXPECT_TRUE(fits) << built;
    return text.substr(0, at) + "\n" + text.substr(end + 1);
}

std::string
ctime_text(std::time_t t)
{
    return std::ctime(&t);
}

TEST_F(status_test, status_report_piece_by_piece)
{
    settings.threshold = 4;
    start_time = 1700000000;
    std::time_t now = 1700003600;
    record(ipv4_packet({10, 1, 2, 3}, {10, 1, 200, 7}, 6, 40), 2, 80);   // bucket 0
    record(ipv4_packet(host_a, host_b, 6, 40), 3, 120);                  // bucket 13062
    record(ipv4_packet({10, 1, 200, 7}, {10, 1, 2, 3}, 6, 40), 4, 160);  // bucket 0
    record(ipv4_packet({255, 63, 1, 1}, {0, 0, 2, 2}, 17, 60), 1, 60);   // bucket 16383
    account_packet(ipv4_packet(host_b, host_a, 6, 1500));                // over the threshold

    rusage usage{};
    usage.ru_utime = {3, 456789};
    usage.ru_stime = {12, 99999};
    usage.ru_maxrss = (1L << 32) + 5;  // shown narrowed to 32 bits
    usage.ru_minflt = 7;
    usage.ru_inblock = 8;
    usage.ru_oublock = 9;
    usage.ru_nsignals = 10;
    usage.ru_nvcsw = 11;
    usage.ru_nivcsw = 12;
    const std::string head = "\n\n\tNettald status dump on " + ctime_text(now) + "\n" + "Nettald version " +
                             version_id + "\n" + "Started at " + ctime_text(start_time) +
                             "Last dump: none ended yet\n\n";
    const std::string resources =
        "Resource usage:\n\t3.4u + 12.0s time\n\t5 maxrss\n\t7 + 0 flts\n\t0 swaps\n"
        "\t8i + 9o ops\n\t10 signals\n\t11 + 12 csw\n";
    const std::string tail = "\nHash usage statistic:\n\t00000:2\n\t13062:1\n\t16383:1\n"
                             "\n\tTotal number of records in hash: 4 ( ~160 bytes, 3 buckets in use)\n\n"
                             "Current accounting records:\n"
                             "10.1.2.3\t10.1.200.7\t80\t2\t1700000000\n"
                             "10.1.200.7\t10.1.2.3\t160\t4\t1700000000\n"
                             "192.0.2.1\t198.51.100.7\t120\t3\t1700000000\n"
                             "255.63.1.1\t0.0.2.2\t60\t1\t1700000000\n"
                             "Accounting threshold exceeded for 1 packet(s) and 1500 byte(s)\n"
                             "\n\tTotal number of packets accounted: 10 (420 bytes)\n\n";
    EXPECT_EQ(status_text(&usage, now), head + resources + tail);
    EXPECT_EQ(logged().size(), 0u);  // the threshold is the dump's to log
    // Without a usage record the block is left out: two empty lines stand
    // before the hash usage.
    EXPECT_EQ(status_text(nullptr, now), head + tail);
    // A report changes nothing of the table; only its own process lists
    // with the first-seen time.
    EXPECT_EQ(records_in_hash, 4u);
    EXPECT_EQ(overflow_packets, 1u);
}

// IPv6 records count in the chains they stand in, and in the total.
TEST_F(status_test, status_report_with_both_families)
{
    record(ipv4_packet({10, 1, 2, 3}, {10, 1, 200, 7}, 6, 40), 2, 80);  // bucket 0
    record6(ipv6_packet(host6_a, host6_b, 6, 20), 3, 180);              // bucket 0
    record6(ipv6_packet(ipv6_of({0xfe80, 0, 0, 0, 0xa00, 0x27ff, 0xfe4e, 0x66a1}),
                        ipv6_of({0xff02, 0, 0, 0, 0, 0, 0, 1}), 58, 32),
            1, 72);  // bucket 3317
    std::string text = status_text(nullptr, 1700003600);
    const std::string tail = "\nHash usage statistic:\n\t00000:2\n\t03317:1\n"
                             "\n\tTotal number of records in hash: 3 ( ~120 bytes, 2 buckets in use)\n\n"
                             "Current accounting records:\n"
                             "10.1.2.3\t10.1.200.7\t80\t2\t1700000000\n"
                             "2001:db8::1\t2001:db8:0:1::7\t180\t3\t1700000000\n"
                             "fe80::a00:27ff:fe4e:66a1\tff02::1\t72\t1\t1700000000\n"
                             "\n\tTotal number of packets accounted: 6 (332 bytes)\n\n";
    ASSERT_GE(text.size(), tail.size());
    EXPECT_EQ(text.substr(text.size() - tail.size()), tail);
}

TEST_F(status_test, status_report_of_an_empty_table)
{
    start_time = 1700000000;
    const std::string text = status_text(nullptr, start_time);
    const std::string expected_end =
        "\nHash usage statistic:\n"
        "\n\tTotal number of records in hash: 0 ( ~0 bytes, 0 buckets in use)\n\n"
        "Current accounting records:\n"
        "\n\tTotal number of packets accounted: 0 (0 bytes)\n\n";
    ASSERT_GE(text.size(), expected_end.size());
    EXPECT_EQ(text.substr(text.size() - expected_end.size()), expected_end);
}

// Datagrams of unknown length show beside the totals, only when there are
// any, and are in no record.
TEST_F(status_test, status_report_shows_unknown_lengths)
{
    start_time = 1700000000;
    account_packet(ipv4_packet(host_a, host_b, 6, 40), 0);
    account_packet(ipv4_packet(host_a, host_b, 6, 0), 0);
    account_packet(ipv4_packet(host_a, host_b, 6, 0), 0);
    const std::string text = status_text(nullptr, start_time);
    const std::string expected_end = "\n\tTotal number of packets accounted: 1 (40 bytes)\n\n"
                                     "\tTotal number of packets of unknown length: 2 (not accounted)\n\n";
    ASSERT_GE(text.size(), expected_end.size());
    EXPECT_EQ(text.substr(text.size() - expected_end.size()), expected_end);
}

// The report's totals are the listing's sums, shown whole at and past the
// 32-bit edges, never as negative numbers.
TEST_F(status_test, status_report_totals_at_the_32_bit_edges)
{
    for (const auto &c : edge_cases) {
        SCOPED_TRACE(c.packets_text);
        reset_acct_hash();
        record(ipv4_packet(host_a, host_b, 6, 40), c.packets - 1, c.bytes - 40);
        record(ipv4_packet(host_b, host_a, 6, 40), 1, 40);
        const std::string text = status_text(nullptr, 0);
        const std::string totals = std::string("\n\tTotal number of packets accounted: ") + c.packets_text +
                                   " (" + c.bytes_text + " bytes)\n\n";
        ASSERT_GE(text.size(), totals.size());
        EXPECT_EQ(text.substr(text.size() - totals.size()), totals);
    }
}

}  // namespace

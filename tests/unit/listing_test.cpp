// The listing's tests: the record lines in every layout against the golden
// file, protocol names, the threshold line, counts at the 32-bit edges,
// whole lines in few writes, and fd_printf.
#include "golden_layouts.h"
#include "listing.h"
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

// The eight layouts of both families as the golden file has them, which
// the collector's tests read too.
TEST_F(listing_test, all_eight_layouts)
{
    // Counts are kept by IP version, so only indexes 4 and 6 are used. The checks after the loop
    // need them: a golden file that came back empty or short would otherwise pass without a
    // comparison.
    unsigned checked[7] = {};
    for (const golden_layout &g : golden_layouts()) {
        SCOPED_TRACE(g.line);
        // The expected text is exactly one line, so a record left from the golden line before
        // would break the comparison.
        reset_acct_hash();
        // The key follows the settings; the columns follow the layout alone.
        settings.verbose = g.verbose;
        // Both switches are set to the opposite of the wanted layout, so a listing that took its
        // columns from the settings instead of its layout argument would fail. verbose has to
        // agree with the layout, because it decides whether the key holds ports and protocol at
        // all.
        settings.packets_first = !g.packets_first;
        settings.timestamps = !g.timestamps;
        if (g.family == 4)
            record(ipv4_packet(host_a, host_b, 6, 40, tcp_ports(1025, 80)), 12, 5400);
        else
            record6(ipv6_packet(host6_a, host6_b, 6, 20, tcp_ports(1025, 80)), 12, 5400);
        std::uint64_t packets, bytes;
        EXPECT_EQ(listing(packets, bytes, {g.packets_first, g.verbose, g.timestamps}), g.line + "\n");
        // listing() puts 0xdeadbeef in both totals first, so these values show that print_records
        // set them itself.
        EXPECT_EQ(packets, 12u);
        EXPECT_EQ(bytes, 5400u);
        checked[g.family]++;
    }
    EXPECT_EQ(checked[4], 8u);
    EXPECT_EQ(checked[6], 8u);
}

struct address6_case {
    const char *name;
    ipv6 address;
    const char *text;
};

// RFC 5952: lower case, no leading zeros, the longest run of zero groups
// (the first of equals) as ::, never a single group; mapped IPv4 dotted.
TEST_F(listing_test, ipv6_addresses_in_their_canonical_text)
{
    // In 2001:db8:0:0:1:0:0:0 the run of three zero groups wins over the run of two before it; in
    // 2001:0:0:1:0:0:1:1 both runs have two groups, so the left one is shortened.
    const address6_case cases[] = {
        {"leading zeros dropped, lower case", ipv6_of({0x2001, 0x0db8, 0x00ab, 0xcdef, 1, 2, 3, 4}),
         "2001:db8:ab:cdef:1:2:3:4"},
        {"the longest run", ipv6_of({0x2001, 0xdb8, 0, 0, 1, 0, 0, 0}), "2001:db8:0:0:1::"},
        {"the first of two equal runs", ipv6_of({0x2001, 0, 0, 1, 0, 0, 1, 1}), "2001::1:0:0:1:1"},
        {"one zero group stays", ipv6_of({0x2001, 0xdb8, 0, 1, 1, 1, 1, 1}), "2001:db8:0:1:1:1:1:1"},
        {"unspecified", ipv6_of({0, 0, 0, 0, 0, 0, 0, 0}), "::"},
        {"loopback", ipv6_of({0, 0, 0, 0, 0, 0, 0, 1}), "::1"},
        {"mapped IPv4", ipv6_of({0, 0, 0, 0, 0, 0xffff, 0xc000, 0x0201}), "::ffff:192.0.2.1"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        reset_acct_hash();
        record6(ipv6_packet(c.address, host6_b, 6, 20), 1, 60);
        // The destination is a fixed example of the same rules: its single zero group is printed
        // and its run of three becomes ::. Bytes stand before packets here.
        EXPECT_EQ(listing(), std::string(c.text) + "\t2001:db8:0:1::7\t60\t1\n");
    }
}

// In verbose statistic an ICMPv6 record shows its type and code where the
// ports stand; a header the walk ends at is the protocol.
TEST_F(listing_test, ipv6_verbose_protocols)
{
    settings.verbose = 1;
    // Type 128 takes the source port's column and code 0 the destination port's. Both records of
    // this test share a bucket, because port bytes 00 80 add nothing to its low 14 bits, so they
    // are listed in creation order.
    record6(ipv6_packet(host6_a, host6_b, 58, 64, {128, 0, 0, 0}), 1, 104);
    // The four bytes after the header must not turn up as ports: ESP has none that can be read.
    record6(ipv6_packet(host6_a, host6_b, 50, 64, {1, 2, 3, 4}), 2, 208);
    EXPECT_EQ(listing(), "2001:db8::1\t128\t2001:db8:0:1::7\t0\tipv6-icmp\t104\t1\n"
                         "2001:db8::1\t0\t2001:db8:0:1::7\t0\tesp\t208\t2\n");
}

TEST_F(listing_test, verbose_protocols_by_name_or_number)
{
    settings.verbose = 1;
    // Type 8 in the port bytes moves this record to bucket 15110, while the others, without ports,
    // stay in 13062. That is why the first record made is the last one listed.
    record(ipv4_packet(host_a, host_b, 1, 84, {8, 0, 0, 0}), 1, 84);
    record(ipv4_packet(host_a, host_b, 200, 60), 2, 120);
    record(ipv4_packet(host_a, host_b, 47, 60), 3, 180);
    record(ipv4_packet(host_a, host_b, 201, 60), 4, 240);
    // The key exists already, so no line is added: the record keeps its place at the head of its
    // bucket and only its counts change, from 2 and 120 to 5 and 300.
    record(ipv4_packet(host_a, host_b, 200, 60), 5, 300);  // the same record again
    EXPECT_EQ(listing(), "192.0.2.1\t0\t198.51.100.7\t0\t200\t300\t5\n"
                         "192.0.2.1\t0\t198.51.100.7\t0\tgre\t180\t3\n"
                         "192.0.2.1\t0\t198.51.100.7\t0\t201\t240\t4\n"
                         "192.0.2.1\t8\t198.51.100.7\t0\ticmp\t84\t1\n");
}

// Lower buckets first whatever their age; one bucket in creation order.
TEST_F(listing_test, bucket_order_then_creation_order)
{
    // The two directions of a flow are separate records but share a bucket, as the first two bytes
    // of both addresses give the same result when swapped. Creation alternates between the
    // buckets, so a listing sorted by age alone would show.
    record(ipv4_packet(host_a, host_b, 6, 40), 1, 40);                   // bucket 13062
    record(ipv4_packet({10, 1, 2, 3}, {10, 1, 200, 7}, 6, 40), 2, 80);   // bucket 0
    record(ipv4_packet(host_b, host_a, 6, 40), 3, 120);                  // bucket 13062
    record(ipv4_packet({10, 1, 200, 7}, {10, 1, 2, 3}, 6, 40), 4, 160);  // bucket 0
    std::uint64_t packets, bytes;
    EXPECT_EQ(listing(packets, bytes), "10.1.2.3\t10.1.200.7\t80\t2\n"
                                       "10.1.200.7\t10.1.2.3\t160\t4\n"
                                       "192.0.2.1\t198.51.100.7\t40\t1\n"
                                       "198.51.100.7\t192.0.2.1\t120\t3\n");
    // The totals are the sums over the listed records: 1 + 2 + 3 + 4 packets and 40 + 80 + 120 +
    // 160 bytes.
    EXPECT_EQ(packets, 10u);
    EXPECT_EQ(bytes, 400u);
}

TEST_F(listing_test, threshold_line_after_records_and_totals_without_overflow)
{
    // Room for one record: the first flow takes it, and the two packets of the other flow can only
    // be counted as overflow, 2 * 1500 = 3000 bytes.
    settings.threshold = 1;
    record(ipv4_packet(host_a, host_b, 6, 40), 2, 80);
    account_packet(ipv4_packet(host_b, host_a, 6, 1500));
    account_packet(ipv4_packet(host_b, host_a, 6, 1500));
    std::uint64_t packets, bytes;
    EXPECT_EQ(listing(packets, bytes), "192.0.2.1\t198.51.100.7\t80\t2\n"
                                       "Accounting threshold exceeded for 2 packet(s) and 3000 byte(s)\n");
    // The overflow appears in its own line and is left out of the totals, which cover the records
    // alone.
    EXPECT_EQ(packets, 2u);
    EXPECT_EQ(bytes, 80u);
    EXPECT_TRUE(logged().empty());
}

// text is the whole expected listing; an empty one means that not even the threshold line is
// written.
struct threshold_only_case {
    const char *name;
    std::uint64_t overflow_packets, overflow_bytes;
    const char *text;
};

TEST_F(listing_test, empty_table)
{
    const threshold_only_case cases[] = {
        {"nothing at all", 0, 0, ""},
        {"bytes alone do not make the line", 0, 500, ""},
        {"threshold 0 stopped every record", 3, 180,
         "Accounting threshold exceeded for 3 packet(s) and 180 byte(s)\n"},
        {"shown in full, never as negative numbers", 0x80000000u, 0xffffffffu,
         "Accounting threshold exceeded for 2147483648 packet(s) and 4294967295 byte(s)\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        logged().clear();
        // The overflow counters are set directly and no packet is accounted, so the table stays
        // empty and both totals must come out as 0 whatever the overflow is.
        overflow_packets = c.overflow_packets;
        overflow_bytes = c.overflow_bytes;
        std::uint64_t packets, bytes;
        EXPECT_EQ(listing(packets, bytes), c.text);
        EXPECT_EQ(packets, 0u);
        EXPECT_EQ(bytes, 0u);
        // A listing never logs: the status report lists too.
        EXPECT_EQ(logged().size(), 0u);
    }
}

TEST_F(listing_test, record_counts_at_the_32_bit_edges)
{
    // Four rows in four layouts make 16 listings of the same flow, which is why the table is reset
    // inside the innermost loop.
    for (const auto &c : edge_cases) {
        for (bool packets_first : {false, true}) {
            for (bool timestamps : {false, true}) {
                SCOPED_TRACE(std::string(c.packets_text) + (packets_first ? " -c" : "") +
                             (timestamps ? " -w" : ""));
                reset_acct_hash();
                // These must be set before listing() is called: its default layout comes from
                // dump_layout(), evaluated at the call.
                settings.packets_first = packets_first;
                settings.timestamps = timestamps;
                record(ipv4_packet(host_a, host_b, 6, 40), c.packets, c.bytes);
                std::string counts = packets_first ? std::string(c.packets_text) + "\t" + c.bytes_text
                                                   : std::string(c.bytes_text) + "\t" + c.packets_text;
                std::uint64_t packets, bytes;
                // With packets first the line also starts with a space. The time is the fixed
                // first_seen that record() stores.
                EXPECT_EQ(listing(packets, bytes), (packets_first ? " " : "") +
                                                       std::string("192.0.2.1\t198.51.100.7\t") + counts +
                                                       (timestamps ? "\t1700000000\n" : "\n"));
                EXPECT_EQ(packets, c.packets);
                EXPECT_EQ(bytes, c.bytes);
            }
        }
    }
}

// A failed write ends the writing process with status 1 and its message;
// what was written before stays.
TEST(fd_printf, failures_end_the_process)
{
    // In this style the child process starts the test program again and runs this test from its
    // top, so the settings below are made in the child too.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    settings.ipfw_port = 8000;
    // EXPECT_EXIT matches its pattern against the child's standard error, so the log line has to
    // go there. The flag is global and is put back at the end for the tests that follow.
    log_to_stderr = true;
    EXPECT_EXIT(fd_printf(-1, "%s", "x"), ::testing::ExitedWithCode(1),
                "\\(port 8000\\) fd_printf: short write");
    // Opening /dev/full works but a write to it fails with ENOSPC, so this is a failure on a valid
    // descriptor, unlike the -1 above.
    EXPECT_EXIT(
        {
            int fd = open("/dev/full", O_WRONLY);
            fd_printf(fd, "line %d\n", 1);
        },
        ::testing::ExitedWithCode(1), "short write");
    // With SIGPIPE ignored, writing to a pipe without a reader returns EPIPE; by default the
    // signal would kill the child before any message. Status 2 keeps a failed pipe() apart from
    // the expected 1.
    EXPECT_EXIT(
        {
            std::signal(SIGPIPE, SIG_IGN);
            int pipe_fds[2];
            if (pipe(pipe_fds) != 0)
                _exit(2);
            close(pipe_fds[0]);
            fd_printf(pipe_fds[1], "gone\n");
        },
        ::testing::ExitedWithCode(1), "short write");
    log_to_stderr = false;
}

// A client reading a dump as it comes sees whole lines only, gathered into
// a few large writes, and the text is the one a file receives.
TEST_F(listing_test, a_reader_sees_whole_lines_in_few_writes)
{
    settings.verbose = 1;
    settings.threshold = 20000;
    for (int i = 0; i < 20001; i++)
        account_packet(ipv4_packet({10, 0, static_cast<std::uint8_t>(i >> 8), static_cast<std::uint8_t>(i)},
                                   host_b, 17, 60, {0x04, 0x01, 0x00, 0x35}));
    std::uint64_t packets, bytes;
    const std::string expected = listing(packets, bytes);
    ASSERT_EQ(packets, 20000u);

    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET, 0, fds), 0);  // one message per write
    std::vector<std::string> writes;
    // The reader has to run beside the writer, or print_records would block once the socket's
    // buffer is full. A message longer than piece would lose its tail, so the buffer must stay
    // larger than the largest single write.
    std::thread reader([&] {
        std::vector<char> piece(256 * 1024);
        for (ssize_t n; (n = recv(fds[1], piece.data(), piece.size(), 0)) > 0;)
            writes.emplace_back(piece.data(), static_cast<std::size_t>(n));
    });
    print_records(fds[0], dump_layout(), packets, bytes);
    // Closing the writing end makes recv return 0 and ends the reader's loop; join would wait
    // forever without it. writes may be read only after the join.
    close(fds[0]);
    reader.join();
    close(fds[1]);

    std::string received;
    for (const std::string &w : writes) {
        EXPECT_EQ(w.back(), '\n');
        received += w;
    }
    EXPECT_EQ(received, expected);
    // Writes must average about 32 KiB, with one more allowed for the remainder: a text of 100000
    // bytes may take 3 + 1 = 4.
    EXPECT_LE(writes.size(), expected.size() / (32 * 1024) + 1);
}

// A listing whose write fails ends its process as fd_printf does.
TEST_F(listing_test, failed_listing_write_ends_the_process)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    log_to_stderr = true;
    // An empty table without overflow writes nothing, so a record is needed for a write to fail.
    record(ipv4_packet(host_a, host_b, 6, 40), 1, 40);
    EXPECT_EXIT(
        {
            int fd = open("/dev/full", O_WRONLY);
            std::uint64_t packets;
            std::uint64_t bytes;
            print_records(fd, dump_layout(), packets, bytes);
        },
        ::testing::ExitedWithCode(1), "\\(port 8000\\) fd_printf: short write");
    // The status report must end its process in the same way when its output cannot be written.
    EXPECT_EXIT(
        {
            int fd = open("/dev/full", O_WRONLY);
            print_status(fd, nullptr, 0);
        },
        ::testing::ExitedWithCode(1), "short write");
    log_to_stderr = false;
}

TEST(fd_printf, writes_one_piece)
{
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    fd_printf(fds[1], "%s\t%u\t%d\n", "192.0.2.1", 4294967295u, -1);
    char text[64] = {};
    // 9 + 1 + 10 + 1 + 2 + 1 = 24 bytes: no terminating zero is sent, and the zeroed buffer
    // supplies the one that the string comparison needs.
    EXPECT_EQ(read(fds[0], text, sizeof text), 24);
    EXPECT_STREQ(text, "192.0.2.1\t4294967295\t-1\n");
    close(fds[0]);
    close(fds[1]);
}

}  // namespace

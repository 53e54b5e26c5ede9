// The dump's tests: the log line a dump writes, its totals the whole
// period's, the threshold line's share beside them.
#include "control_socket.h"
#include "dump.h"
#include "listing_fixture.h"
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

class dump_test : public listing_test {};

// The warning is the dump's, once for its period, a line without a
// newline of its own; the dump's line gives the period whole, the
// threshold line's share beside it.
TEST_F(dump_test, threshold_line_and_warning_at_the_32_bit_edges)
{
    std::snprintf(sockpath, sizeof sockpath, "/tmp/nettal/nettal.%d", 8000);
    for (const auto &c : edge_cases) {
        SCOPED_TRACE(c.packets_text);
        logged().clear();
        overflow_packets = c.packets;
        overflow_bytes = c.bytes;
        std::string counts = std::string(c.packets_text) + " packet(s) and " + c.bytes_text + " byte(s)";
        EXPECT_EQ(listing(), "Accounting threshold exceeded for " + counts + "\n");
        EXPECT_EQ(logged().size(), 0u);
        int connection = memfd_create("dump", 0);
        write_dump(connection);  // closes connection
        ASSERT_EQ(logged().size(), 2u);
        EXPECT_EQ(logged()[0].priority, LOG_WARNING);
        EXPECT_EQ(logged()[0].text, "(port 8000) accounting threshold exceeded for " + counts);
        EXPECT_EQ(logged()[1].text,
                  std::string("(port 8000) accounting dumped to /tmp/nettal/nettal.8000 (") + c.packets_text +
                      " packets, " + c.bytes_text + " bytes, " + c.packets_text + " packets and " +
                      c.bytes_text + " bytes of them in the threshold line)");
    }
}

// The totals of the dump's line are the whole period's: its records and
// its threshold line.
TEST_F(dump_test, dump_line_gives_the_whole_period)
{
    std::snprintf(sockpath, sizeof sockpath, "/tmp/nettal/nettal.%d", 8000);
    settings.threshold = 1;
    account_packet(ipv4_packet(host_a, host_b, 6, 40));
    account_packet(ipv4_packet(host_b, host_a, 6, 1500));
    account_packet(ipv4_packet(host_b, host_a, 6, 60));
    int connection = memfd_create("dump", 0);
    write_dump(connection);
    ASSERT_EQ(logged().size(), 2u);
    EXPECT_EQ(logged()[1].text,
              "(port 8000) accounting dumped to /tmp/nettal/nettal.8000 (3 packets, 1600 bytes,"
              " 2 packets and 1560 bytes of them in the threshold line)");
}

// The dump's totals are sums: two records each below the edge add up to
// it, and the dump's log line shows the sum whole.
TEST_F(dump_test, dump_totals_reach_the_32_bit_edges)
{
    std::snprintf(sockpath, sizeof sockpath, "/tmp/nettal/nettal.%d", 8000);
    for (const auto &c : edge_cases) {
        SCOPED_TRACE(c.packets_text);
        reset_acct_hash();
        logged().clear();
        record(ipv4_packet(host_a, host_b, 6, 40), c.packets - 1, c.bytes - 40);
        record(ipv4_packet(host_b, host_a, 6, 40), 1, 40);
        int connection = memfd_create("dump", 0);
        int kept = dup(connection);
        write_dump(connection);  // closes connection
        std::string text(static_cast<std::size_t>(lseek(kept, 0, SEEK_CUR)), '\0');
        EXPECT_EQ(pread(kept, text.data(), text.size(), 0), static_cast<ssize_t>(text.size()));
        close(kept);
        EXPECT_EQ(text, "192.0.2.1\t198.51.100.7\t" + std::to_string(c.bytes - 40) + "\t" +
                            std::to_string(c.packets - 1) + "\n198.51.100.7\t192.0.2.1\t40\t1\n");
        ASSERT_EQ(logged().size(), 1u);
        EXPECT_EQ(logged()[0].priority, LOG_NOTICE);
        EXPECT_EQ(logged()[0].text,
                  std::string("(port 8000) accounting dumped to /tmp/nettal/nettal.8000 (") + c.packets_text +
                      " packets, " + c.bytes_text + " bytes)");
    }
}

}  // namespace

// Shared fixtures of the unit tests: packet building, a clean table and
// settings per test, and hooks on the table's mappings and on syslog and
// vsyslog (linked with --wrap) to see the failure paths, the memory held
// and the log lines.
#pragma once

#include "flow_table.h"
#include "settings.h"

#include <cstdint>
#include <gtest/gtest.h>
#include <map>
#include <string>
#include <vector>

using bytes = std::vector<std::uint8_t>;

struct ipv4 {
    std::uint8_t a, b, c, d;
};

// An IPv4 header of ihl words (options zero) followed by transport bytes;
// the total-length field says total_length whatever the size.
bytes ipv4_packet(ipv4 src, ipv4 dst, std::uint8_t protocol, std::uint16_t total_length,
                  const bytes &transport = {}, std::uint8_t ihl = 5);
bytes tcp_ports(std::uint16_t src, std::uint16_t dst);
flow_key key_of(std::initializer_list<std::uint8_t> first_bytes);

using ipv6 = std::array<std::uint8_t, 16>;
// An address from its eight 16-bit groups.
ipv6 ipv6_of(std::array<std::uint16_t, 8> groups);
// An IPv6 header whose payload-length field says payload_length, followed
// by after (extension headers and transport bytes) whatever their size.
bytes ipv6_packet(const ipv6 &src, const ipv6 &dst, std::uint8_t next_header, std::uint16_t payload_length,
                  const bytes &after = {});
flow_key6 key6_of(const ipv6 &src, const ipv6 &dst, std::uint16_t sport = 0, std::uint16_t dport = 0,
                  std::uint8_t protocol = 0);

// The packet as a fragment of datagram id at offset (8-byte units).
bytes fragment4(bytes p, std::uint16_t offset, bool more, std::uint16_t id = 0x4242);
// An extension header of 8 * (units + 1) bytes, padded with PadN options.
bytes extension(std::uint8_t next, std::uint8_t units);
// The first n bytes of b.
bytes first_bytes(bytes b, std::size_t n);
bytes joined(std::initializer_list<bytes> parts);

struct log_line {
    int priority;
    std::string text;
};
std::vector<log_line> &logged();
// Death tests read the log from the dying process's standard error.
extern bool log_to_stderr;
// Mappings to let through before the next ones fail; -1: none fail.
extern int allocations_until_failure;
// The mappings made and not yet unmapped (start, length), as the hooks on
// mmap and munmap saw them.
const std::map<std::uintptr_t, std::size_t> &live_mappings();

// Every test starts from default settings and an empty table.
class table_test : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
    const acct_record *find(const flow_key &key) const;
    const acct_record6 *find(const flow_key6 &key) const;
    std::size_t chain_length(unsigned bucket) const;
};

// What the tests of the listing, the dump and the status report share: a
// table whose listings are written into a memory file and read back,
// records of fixed counts and time, and counts at the 32-bit edges.
#pragma once

#include "listing.h"
#include "test_support.h"

#include <cstdint>
#include <string>
#include <sys/mman.h>
#include <unistd.h>

// Each test file's own, as the rest of its helpers are.
namespace {

inline constexpr ipv4 host_a{192, 0, 2, 1};
inline constexpr ipv4 host_b{198, 51, 100, 7};

// A listing written into a memory file and read back.
class listing_test : public table_test {
public:
    template <typename F>
    static std::string written(F write_to)
    {
        int fd = memfd_create("report", 0);
        write_to(fd);
        std::string text(static_cast<std::size_t>(lseek(fd, 0, SEEK_CUR)), '\0');
        EXPECT_EQ(pread(fd, text.data(), text.size(), 0), static_cast<ssize_t>(text.size()));
        close(fd);
        return text;
    }
    std::string listing(std::uint64_t &packets, std::uint64_t &bytes, listing_layout layout = dump_layout())
    {
        packets = bytes = 0xdeadbeef;
        return written([&](int fd) { print_records(fd, layout, packets, bytes); });
    }

protected:
    std::string listing()
    {
        std::uint64_t packets, bytes;
        return listing(packets, bytes);
    }
    // Accounts one packet and gives its record fixed counts and time.
    void record(const bytes &packet, std::uint64_t packets, std::uint64_t bytes)
    {
        account_packet(packet);
        flow_key key = make_flow_key(packet);
        for (acct_record *r = ipv4_record(acct_hash[bucket_index(key)]); r != nullptr;
             r = ipv4_record(r->next))
            if (r->key == key) {
                r->packets = packets;
                r->bytes = bytes;
                r->first_seen = 1700000000;
            }
    }
    void record6(const bytes &packet, std::uint64_t packets, std::uint64_t bytes)
    {
        account_ipv6_packet(packet, 0);
        const acct_record6 *found = find(make_flow_key6(packet));
        ASSERT_NE(found, nullptr);
        auto *r = const_cast<acct_record6 *>(found);
        r->packets = packets;
        r->bytes = bytes;
        r->first_seen = 1700000000;
    }
};

inline const ipv6 host6_a = ipv6_of({0x2001, 0xdb8, 0, 0, 0, 0, 0, 1});
inline const ipv6 host6_b = ipv6_of({0x2001, 0xdb8, 0, 1, 0, 0, 0, 7});

// Counts at the edges of 32 bits: below 2^31 every text is what a signed
// 32-bit conversion printed, below 2^32 what an unsigned one printed, and
// from there on it is the whole figure, never a remainder or a negative
// number. Packets and bytes stand on different edges in each row, so that
// a swapped pair shows.
struct edge_case {
    std::uint64_t packets, bytes;
    const char *packets_text, *bytes_text;
};

inline constexpr edge_case edge_cases[] = {
    {0x7fffffff, 0x100000000, "2147483647", "4294967296"},
    {0x80000000, 0xffffffff, "2147483648", "4294967295"},
    {0xffffffff, 0x80000000, "4294967295", "2147483648"},
    {0x100000000, 0x7fffffff, "4294967296", "2147483647"},
};

}  // namespace

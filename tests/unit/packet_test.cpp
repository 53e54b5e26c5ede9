// The packet room: the keys of both families under each statistic, past
// IPv6's extension headers, and the bucket of a key.
#include "packet.h"
#include "test_support.h"

#include <vector>

namespace {

constexpr ipv4 host_a{192, 0, 2, 1};
constexpr ipv4 host_b{198, 51, 100, 7};
// The two addresses agree in their first three groups and differ only in the fourth and the last,
// which matters for the bucket examples below.
const ipv6 host6_a = ipv6_of({0x2001, 0xdb8, 0, 0, 0, 0, 0, 1});
const ipv6 host6_b = ipv6_of({0x2001, 0xdb8, 0, 1, 0, 0, 0, 7});

// A key's bytes are the source address (0 to 3), the destination (4 to 7), the two ports in
// network order (8 to 11) and the protocol (12). Bytes not listed in a case are 0.
struct bucket_case {
    const char *name;
    flow_key key;
    unsigned bucket;
};

TEST(packet, bucket_index_examples)
{
    // 13062 is 0x3306: the first two bytes of each address as little-endian numbers, 0x00c0 ^
    // 0x33c6. Ports 1025 and 80 read the same way are 0x0104 and 0x5000; added, they give 0x840a,
    // whose low 14 bits are 0x040a, or 1034. In the carry case 0x3fff + 0x0001 is 0x4000, which
    // leaves 0.
    const bucket_case cases[] = {
        {"normal", key_of({0xc0, 0x00, 0x02, 0x01, 0xc6, 0x33, 0x64, 0x07}), 13062},
        {"verbose tcp 1025 -> 80",
         key_of({0xc0, 0x00, 0x02, 0x01, 0xc6, 0x33, 0x64, 0x07, 0x04, 0x01, 0x00, 0x50, 0x06}), 1034},
        {"verbose icmp echo request",
         key_of({0xc0, 0x00, 0x02, 0x01, 0xc6, 0x33, 0x64, 0x07, 0x00, 0x08, 0x00, 0x00, 0x01}), 15110},
        {"same first two bytes", key_of({10, 1, 2, 3, 10, 1, 200, 7}), 0},
        {"carry out of bit 13 is lost", key_of({0xff, 0x3f, 0, 0, 0, 0, 0, 0, 0x01, 0x00}), 0},
        {"protocol byte does not count", key_of({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff}), 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(bucket_index(c.key), c.bucket);
    }
}

// verbose is the setting the key is made under; packet holds only the bytes received, which may
// end inside a header.
struct key_case {
    const char *name;
    bool verbose;
    bytes packet;
    flow_key key;
};

TEST(packet, key_forms)
{
    // The last argument is the header length in 4-byte words: 6 puts the ports at byte 24 instead
    // of 20, so a fixed offset would read the option as ports.
    bytes header6 = ipv4_packet(host_a, host_b, 17, 100, tcp_ports(53, 5353), 6);
    const key_case cases[] = {
        {"normal tcp: ports and protocol left 0", false,
         ipv4_packet(host_a, host_b, 6, 40, tcp_ports(1025, 80)), key_of({192, 0, 2, 1, 198, 51, 100, 7})},
        {"verbose tcp", true, ipv4_packet(host_a, host_b, 6, 40, tcp_ports(1025, 80)),
         key_of({192, 0, 2, 1, 198, 51, 100, 7, 0x04, 0x01, 0x00, 0x50, 6})},
        {"verbose udp", true, ipv4_packet(host_a, host_b, 17, 40, tcp_ports(4000, 9)),
         key_of({192, 0, 2, 1, 198, 51, 100, 7, 0x0f, 0xa0, 0x00, 0x09, 17})},
        {"verbose icmp: type and code as ports", true,
         ipv4_packet(host_a, host_b, 1, 84, {3, 13, 0xaa, 0xbb}),
         key_of({192, 0, 2, 1, 198, 51, 100, 7, 0, 3, 0, 13, 1})},
        {"verbose gre: no ports", true, ipv4_packet(host_a, host_b, 47, 60, {1, 2, 3, 4}),
         key_of({192, 0, 2, 1, 198, 51, 100, 7, 0, 0, 0, 0, 47})},
        {"header with one option word", true, header6,
         key_of({192, 0, 2, 1, 198, 51, 100, 7, 0x00, 0x35, 0x14, 0xe9, 17})},
        {"header length 0: ports from the first bytes", true,
         [] {
             bytes p = ipv4_packet(host_a, host_b, 6, 40, tcp_ports(1, 2));
             // Version 4 with a length of 0 words: the ports are then taken from offset 0, which
             // gives 0x40, 0x00 and the total length 0x0028.
             p[0] = 0x40;
             return p;
         }(),
         key_of({192, 0, 2, 1, 198, 51, 100, 7, 0x40, 0x00, 0x00, 0x28, 6})},
        {"first fragment: its ports", true, fragment4(ipv4_packet(host_a, host_b, 17, 1500, tcp_ports(53, 9)), 0, true),
         key_of({192, 0, 2, 1, 198, 51, 100, 7, 0, 53, 0, 9, 17})},
        {"later fragment: never ports from its payload", true,
         fragment4(ipv4_packet(host_a, host_b, 17, 1500, tcp_ports(53, 9)), 185, true),
         key_of({192, 0, 2, 1, 198, 51, 100, 7, 0, 0, 0, 0, 17})},
        {"last fragment, offset 1", true, fragment4(ipv4_packet(host_a, host_b, 6, 60, tcp_ports(1, 2)), 1, false),
         key_of({192, 0, 2, 1, 198, 51, 100, 7, 0, 0, 0, 0, 6})},
        {"later icmp fragment: no type or code", true,
         fragment4(ipv4_packet(host_a, host_b, 1, 48, {0x2a, 0x07}), 3, true),
         key_of({192, 0, 2, 1, 198, 51, 100, 7, 0, 0, 0, 0, 1})},
        {"don't fragment is no fragment", true,
         [] {
             bytes p = ipv4_packet(host_a, host_b, 6, 40, tcp_ports(1025, 80));
             // Don't-fragment shares its two bytes with the fragment offset. Only the low 13 bits
             // are the offset, so testing the whole field for zero would lose the ports of this
             // packet.
             p[6] = 0x40;
             return p;
         }(),
         key_of({192, 0, 2, 1, 198, 51, 100, 7, 0x04, 0x01, 0x00, 0x50, 6})},
        {"verbose tcp cut after the header: ports 0", true, ipv4_packet(host_a, host_b, 6, 40),
         key_of({192, 0, 2, 1, 198, 51, 100, 7, 0, 0, 0, 0, 6})},
        {"cut inside the destination address", false,
         bytes{0x45, 0, 0, 40, 0, 0, 0, 0, 64, 6, 0, 0, 192, 0, 2, 1, 198, 51},
         key_of({192, 0, 2, 1, 198, 51, 0, 0})},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        settings.verbose = c.verbose;
        // Garbage past the received bytes must never reach the key.
        bytes buffer = c.packet;
        // The filler lies right behind the span's end, so one byte read too far shows as 0xee
        // where 0 is expected. The packet cut after 18 bytes, for example, must give a destination
        // of 198.51.0.0. No packet in the table may exceed the 128 bytes, or the resize would cut
        // it.
        buffer.resize(128, 0xee);
        EXPECT_EQ(make_flow_key(std::span(buffer).first(c.packet.size())), c.key);
    }
}

// AH: its length in 4-byte units beyond the first 8 bytes.
bytes
auth_header(std::uint8_t next, std::uint8_t words)
{
    // With words = 4 the header is 4 * (4 + 2) = 24 bytes. The rule of the other extension
    // headers, 8 * (4 + 1) = 40, would step past the ports behind it. The filler is not zero, so
    // ports read from inside the header would show.
    bytes h(4u * (words + 2), 0xa5);
    h[0] = next;
    h[1] = words;
    return h;
}

// The offset, in units of 8 bytes, fills the upper 13 bits of its field and the more flag the
// lowest: 185 with more to come is 185 * 8 + 1 = 1481, sent as 05 c9. The last four bytes are the
// identification.
bytes
fragment_header(std::uint8_t next, std::uint16_t offset_units, bool more)
{
    std::uint16_t field = static_cast<std::uint16_t>(offset_units << 3 | (more ? 1 : 0));
    return {next, 0, static_cast<std::uint8_t>(field >> 8), static_cast<std::uint8_t>(field), 1, 2, 3, 4};
}

struct key6_case {
    const char *name;
    bool verbose;
    bytes packet;
    flow_key6 key;
};

TEST(packet, ipv6_key_forms)
{
    const bytes ports = tcp_ports(1025, 80);
    // next is the type of whatever after begins with. A header does not name itself: its type
    // stands in the one before it.
    auto v6 = [&](std::uint8_t next, const bytes &after) {
        return ipv6_packet(host6_a, host6_b, next, 100, after);
    };
    // The first argument of each header helper is the type that follows, so the long chain reads
    // 0, 60, 43, 44, 51, 60, 6 and then the ports. Where the copy ends early, the last type
    // reached is the protocol: four bytes of a header still name the next one, while a header with
    // no bytes at all leaves its own type, 43. In the packet of 30 bytes the destination starts at
    // 24, so its first six bytes are kept and the rest are 0.
    const key6_case cases[] = {
        {"normal: addresses only", false, v6(6, ports), key6_of(host6_a, host6_b)},
        {"tcp", true, v6(6, ports), key6_of(host6_a, host6_b, 1025, 80, 6)},
        {"udp", true, v6(17, tcp_ports(53, 5353)), key6_of(host6_a, host6_b, 53, 5353, 17)},
        {"icmpv6 echo request: type and code as ports", true, v6(58, {128, 0, 0xaa, 0xbb}),
         key6_of(host6_a, host6_b, 128, 0, 58)},
        {"icmpv6 with a code", true, v6(58, {1, 4, 0, 0}), key6_of(host6_a, host6_b, 1, 4, 58)},
        {"sctp: no ports", true, v6(132, ports), key6_of(host6_a, host6_b, 0, 0, 132)},
        {"hop-by-hop", true, v6(0, joined({extension(6, 0), ports})), key6_of(host6_a, host6_b, 1025, 80, 6)},
        {"routing", true, v6(43, joined({extension(17, 2), ports})), key6_of(host6_a, host6_b, 1025, 80, 17)},
        {"destination options", true, v6(60, joined({extension(6, 1), ports})),
         key6_of(host6_a, host6_b, 1025, 80, 6)},
        {"ah by its own length rule", true, v6(51, joined({auth_header(6, 4), ports})),
         key6_of(host6_a, host6_b, 1025, 80, 6)},
        {"every header in the usual order", true,
         v6(0, joined({extension(60, 0), extension(43, 1), extension(44, 0), fragment_header(51, 0, true),
                       auth_header(60, 4), extension(6, 0), ports})),
         key6_of(host6_a, host6_b, 1025, 80, 6)},
        {"first fragment has its ports", true, v6(44, joined({fragment_header(17, 0, true), ports})),
         key6_of(host6_a, host6_b, 1025, 80, 17)},
        {"later fragment: ports 0", true, v6(44, joined({fragment_header(17, 185, true), ports})),
         key6_of(host6_a, host6_b, 0, 0, 17)},
        {"last fragment: ports 0", true, v6(44, joined({fragment_header(6, 1, false), ports})),
         key6_of(host6_a, host6_b, 0, 0, 6)},
        {"esp ends the walk", true, v6(50, ports), key6_of(host6_a, host6_b, 0, 0, 50)},
        {"esp after a header", true, v6(60, joined({extension(50, 0), ports})),
         key6_of(host6_a, host6_b, 0, 0, 50)},
        {"no next header", true, v6(0, joined({extension(59, 0), ports})),
         key6_of(host6_a, host6_b, 0, 0, 59)},
        {"cut after the header: ports 0", true, v6(6, {}), key6_of(host6_a, host6_b, 0, 0, 6)},
        {"cut inside the ports", true, v6(17, {0x04, 0x01, 0x00}), key6_of(host6_a, host6_b, 1025, 0, 17)},
        {"chain ends past the copy: the type reached, ports 0", true,
         v6(0, joined({extension(60, 0), first_bytes(extension(6, 15), 4)})),
         key6_of(host6_a, host6_b, 0, 0, 6)},
        {"copy ends where a header would start", true, v6(0, extension(43, 0)),
         key6_of(host6_a, host6_b, 0, 0, 43)},
        {"cut inside the destination address", false, first_bytes(ipv6_packet(host6_a, host6_b, 6, 8), 30),
         key6_of(host6_a, ipv6_of({0x2001, 0xdb8, 0, 0, 0, 0, 0, 0}))},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        settings.verbose = c.verbose;
        // Garbage past the received bytes must never reach the key.
        bytes buffer = c.packet;
        // 512 bytes leave room behind the longest header chain here; as for IPv4, the span ends
        // where the packet does.
        buffer.resize(512, 0xee);
        EXPECT_EQ(make_flow_key6(std::span(buffer).first(c.packet.size())), c.key);
    }
}

struct bucket6_case {
    const char *name;
    flow_key6 key;
    unsigned bucket;
};

TEST(packet, ipv6_bucket_index_examples)
{
    // Only the first two bytes of every 4-byte word count. For the link-local pair, read
    // little-endian, they are 0x80fe ^ 0x000a ^ 0x4efe ^ 0x02ff = 0xccf5, and the low 14 bits,
    // 0x0cf5, are 3317. In the first pair just 2001 is left on both sides and cancels, so with
    // ports the bucket comes from them alone: 0x0104 + 0x5000 = 0x5104, low 14 bits 0x1104, or
    // 4356.
    const bucket6_case cases[] = {
        {"one /48: the folded words cancel but for the last bytes", key6_of(host6_a, host6_b), 0},
        {"verbose tcp 1025 -> 80", key6_of(host6_a, host6_b, 1025, 80, 6), 4356},
        {"link-local to all nodes",
         key6_of(ipv6_of({0xfe80, 0, 0, 0, 0xa00, 0x27ff, 0xfe4e, 0x66a1}),
                 ipv6_of({0xff02, 0, 0, 0, 0, 0, 0, 1})),
         3317},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(bucket_index(c.key), c.bucket);
    }
}
}  // namespace

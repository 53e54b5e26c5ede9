// Packets: a datagram of either family becomes the key it counts under
// (its addresses, and under -v its ports or ICMP type and code and its
// protocol, found past IPv6's extension headers, for a later fragment from
// its first) and the length it counts with (BIG TCP's and a jumbogram's
// included), and a key becomes its bucket, which fixes every listing's
// order. Reads the settings and asks the fragments room; knows no record
// and no descriptor.
#pragma once

#include "settings.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

constexpr std::size_t hash_buckets = 16384;
static_assert(std::has_single_bit(hash_buckets));

// IPv4: source and destination address, source and destination port,
// protocol, in network byte order as they stand in the packet.
struct flow_key {
    std::array<std::uint8_t, 16> bytes;
    // Two word compares: this runs for every packet.
    friend bool operator==(const flow_key &a, const flow_key &b)
    {
        std::uint64_t x[2], y[2];
        std::memcpy(x, a.bytes.data(), 16);
        std::memcpy(y, b.bytes.data(), 16);
        return ((x[0] ^ y[0]) | (x[1] ^ y[1])) == 0;
    }
};
static_assert(sizeof(flow_key) == 16);

// IPv6: source address at 0, destination at 16, source port at 32,
// destination port at 34, protocol at 36; bytes 37 to 39 stay 0.
struct flow_key6 {
    std::array<std::uint8_t, 40> bytes;
    friend bool operator==(const flow_key6 &a, const flow_key6 &b)
    {
        std::uint64_t x[5], y[5];
        std::memcpy(x, a.bytes.data(), 40);
        std::memcpy(y, b.bytes.data(), 40);
        return ((x[0] ^ y[0]) | (x[1] ^ y[1]) | (x[2] ^ y[2]) | (x[3] ^ y[3]) | (x[4] ^ y[4])) == 0;
    }
};
static_assert(sizeof(flow_key6) == 40);

// The key of a packet under the current statistic kind; bytes the packet
// lacks count as 0.
flow_key make_flow_key(std::span<const std::uint8_t> packet);
flow_key6 make_flow_key6(std::span<const std::uint8_t> packet);
unsigned bucket_index(const flow_key &key);
unsigned bucket_index(const flow_key6 &key);

/*
 * The packet path: the flow table makes a key and a length for every
 * packet, so what it calls is inline here; the rare turns (IPv6's
 * extension headers, fragments) are calls into packet.cpp.
 */

// A datagram whose length neither its header nor the kernel gives: counted
// in unknown_length_packets and in no record.
constexpr std::uint64_t unknown_length = UINT64_MAX;

// Offsets 0 to 63 hold every byte that an IPv4 key and length are made of.
using header_bytes = std::array<std::uint8_t, 64>;

// The packet itself when it covers the bytes read, else a copy in padded
// with the missing bytes 0: never bytes that an earlier packet left.
[[gnu::always_inline]] inline const std::uint8_t *
covered_header(std::span<const std::uint8_t> packet, header_bytes &padded)
{
    std::size_t needed = 20;
    if (settings.verbose && !packet.empty())
        needed = std::max<std::size_t>(needed, 4 * (packet[0] & 0x0f) + 4);
    if (packet.size() >= needed)
        return packet.data();
    padded.fill(0);
    // An empty span may have no data at all.
    if (!packet.empty())
        std::memcpy(padded.data(), packet.data(), packet.size());
    return padded.data();
}

// The fragment offset of an IPv4 header, in 8-byte units, and whether more
// fragments follow.
[[gnu::always_inline]] inline unsigned
fragment_offset(const std::uint8_t *p)
{
    return (unsigned{p[6]} << 8 | p[7]) & 0x1fff;
}

[[gnu::always_inline]] inline bool
more_fragments(const std::uint8_t *p)
{
    return (p[6] & 0x20) != 0;
}

[[gnu::always_inline]] inline flow_key
key_from_header(const std::uint8_t *p)
{
    flow_key key{};
    std::memcpy(key.bytes.data(), p + 12, 8);
    if (!settings.verbose)
        return key;

    std::uint8_t protocol = p[9];
    key.bytes[12] = protocol;
    // Past a fragment other than the first the ports are not in the packet.
    if (fragment_offset(p) != 0)
        return key;
    const std::uint8_t *transport = p + 4 * (p[0] & 0x0f);
    if (protocol == 6 || protocol == 17) {
        std::memcpy(key.bytes.data() + 8, transport, 4);
    } else if (protocol == 1) {
        key.bytes[9] = transport[0];   // type
        key.bytes[11] = transport[1];  // code
    }
    return key;
}

// A byte of the packet, 0 past what was copied.
[[gnu::always_inline]] inline std::uint8_t
packet_byte(std::span<const std::uint8_t> packet, std::size_t at)
{
    return at < packet.size() ? packet[at] : 0;
}

// The key of an IPv6 datagram without a fragment's transport, and where
// its last fragment header walked stands (0: none).
flow_key6 walk_key6(std::span<const std::uint8_t> packet, std::size_t &fragment_at);
// A fragment's key with its datagram's transport, as far as its first
// fragment was seen; a first fragment's transport is remembered.
flow_key attribute_fragment(const std::uint8_t *header, flow_key key);
void attribute_fragment6(std::span<const std::uint8_t> packet, std::size_t at, flow_key6 &key);

/*
 * The bytes of an IPv6 datagram: 40 and its payload length. The kernel has
 * checked that length against the packet, except where it is 0: a BIG TCP
 * packet of more than 64 KiB, a jumbogram, or a sender's forgery (a
 * hop-by-hop header of padding alone is delivered all the same). Then the
 * kernel's length counts, else a jumbo payload option (which the kernel
 * checked), else the length is unknown. A copy too short to hold the length
 * field counts its missing bytes as 0, as ever.
 */
[[gnu::always_inline]] inline std::uint64_t
ipv6_length(std::span<const std::uint8_t> packet, std::uint32_t kernel_length)
{
    constexpr std::uint8_t hop_by_hop = 0;
    std::uint32_t payload = std::uint32_t{packet_byte(packet, 4)} << 8 | packet_byte(packet, 5);
    if (payload != 0 || packet.size() < 6) [[likely]]
        return 40 + payload;
    if (kernel_length != 0)
        return kernel_length;
    if (packet_byte(packet, 6) != hop_by_hop)
        return unknown_length;
    std::size_t end = std::min(packet.size(), 40 + 8 * (std::size_t{packet_byte(packet, 41)} + 1));
    for (std::size_t at = 42; at + 1 < end;) {
        std::uint8_t option = packet[at];
        if (option == 0) {  // Pad1
            at++;
            continue;
        }
        std::size_t size = packet[at + 1];
        if (option == 0xc2 && size == 4 && at + 6 <= end)
            return 40 + (std::uint64_t{packet[at + 2]} << 24 | std::uint64_t{packet[at + 3]} << 16 |
                         std::uint64_t{packet[at + 4]} << 8 | packet[at + 5]);
        at += 2 + size;
    }
    return unknown_length;
}

// The key and length of an IPv4 datagram: its total length, or where that
// is 0 (a BIG TCP packet of more than 64 KiB) the kernel's; a copy too
// short to hold the field counts its missing bytes as 0, as ever.
[[gnu::always_inline]] inline flow_key
ipv4_key(std::span<const std::uint8_t> packet, std::uint32_t kernel_length, std::uint64_t &length)
{
    header_bytes padded;
    const std::uint8_t *header = covered_header(packet, padded);
    length = std::uint32_t{header[2]} << 8 | header[3];
    if (length == 0 && packet.size() >= 4) [[unlikely]]
        length = kernel_length != 0 ? kernel_length : unknown_length;
    flow_key key = key_from_header(header);
    if (settings.verbose && (fragment_offset(header) != 0 || more_fragments(header))) [[unlikely]]
        key = attribute_fragment(header, key);
    return key;
}

[[gnu::always_inline]] inline flow_key6
ipv6_key(std::span<const std::uint8_t> packet)
{
    std::size_t fragment_at;
    flow_key6 key = walk_key6(packet, fragment_at);
    if (fragment_at != 0 && settings.verbose) [[unlikely]]
        attribute_fragment6(packet, fragment_at, key);
    return key;
}

// Packets: the header walks that make a key of a datagram, IPv4's and
// IPv6's past its extension headers; a fragment's key with the transport of
// its datagram's first fragment, through the fragments room; and the bucket
// index of a key. What every packet runs is inline in packet.h. Knows no
// record and no descriptor.
#include "packet.h"

#include "fragments.h"
#include "settings.h"

#include <algorithm>
#include <cstring>
#include <ctime>

flow_key
make_flow_key(std::span<const std::uint8_t> packet)
{
    header_bytes padded;
    return key_from_header(covered_header(packet, padded));
}

namespace {
enum : std::uint8_t {
    hop_by_hop = 0,
    tcp = 6,
    udp = 17,
    routing = 43,
    fragment = 44,
    ah = 51,
    icmpv6 = 58,
    destination_options = 60,
};
}  // namespace

/*
 * The upper-layer protocol is found by walking the extension headers, in
 * whatever order they come. Each gives the next header's type in its first
 * byte and its length in the second: in 8-byte units beyond the first 8,
 * or for AH in 4-byte units beyond the first 8. A fragment header is 8
 * bytes; past a fragment other than the first the ports are not in the
 * packet. ESP (50) hides what follows it and "no next header" (59) says
 * nothing does: like any other protocol without ports they end the walk
 * with ports 0. The walk ends at the first header that starts past the
 * copy, whose type is then the protocol; bytes of a header that the copy
 * cut count as 0, as for IPv4. Each header is at least 8 bytes, so the
 * walk ends within the copy's length.
 */
flow_key6
walk_key6(std::span<const std::uint8_t> packet, std::size_t &fragment_at)
{
    fragment_at = 0;
    flow_key6 key{};
    std::size_t have = std::min<std::size_t>(packet.size(), 40);
    if (have > 8)
        std::memcpy(key.bytes.data(), packet.data() + 8, have - 8);
    if (!settings.verbose)
        return key;

    std::uint8_t next = packet_byte(packet, 6);
    std::size_t at = 40;
    bool ports = true;
    while (at < packet.size()) {
        if (next == hop_by_hop || next == routing || next == destination_options) {
            next = packet[at];
            at += 8 * (std::size_t{packet_byte(packet, at + 1)} + 1);
        } else if (next == ah) {
            next = packet[at];
            at += 4 * (std::size_t{packet_byte(packet, at + 1)} + 2);
        } else if (next == fragment) {
            fragment_at = at;
            next = packet[at];
            ports = ((packet_byte(packet, at + 2) << 8 | packet_byte(packet, at + 3)) & 0xfff8) == 0;
            at += 8;
            if (!ports)
                break;
        } else {
            break;
        }
    }
    key.bytes[36] = next;
    if (!ports || at >= packet.size())
        return key;
    if (next == tcp || next == udp) {
        for (std::size_t i = 0; i < 4; i++)
            key.bytes[32 + i] = packet_byte(packet, at + i);
    } else if (next == icmpv6) {
        key.bytes[33] = packet[at];                   // type
        key.bytes[35] = packet_byte(packet, at + 1);  // code
    }
    return key;
}

flow_key6
make_flow_key6(std::span<const std::uint8_t> packet)
{
    std::size_t fragment_at;
    return walk_key6(packet, fragment_at);
}

// Assembled byte by byte, first byte least significant, so that every host
// puts a flow into the same bucket; on little-endian hosts this is a load.
static std::uint32_t
le_bytes(const std::uint8_t *bytes, std::size_t count)
{
    std::uint32_t value = 0;
    for (std::size_t i = 0; i < count; i++)
        value |= std::uint32_t{bytes[i]} << (8 * i);
    return value;
}

unsigned
bucket_index(const flow_key &key)
{
    const std::uint8_t *k = key.bytes.data();
    std::uint32_t a = le_bytes(k, 4), b = le_bytes(k + 4, 4);
    std::uint32_t p = le_bytes(k + 8, 2), q = le_bytes(k + 10, 2);
    return ((a ^ b) + p + q) & (hash_buckets - 1);
}

// As for IPv4, each address folded to 32 bits by the xor of its words.
unsigned
bucket_index(const flow_key6 &key)
{
    const std::uint8_t *k = key.bytes.data();
    std::uint32_t a = 0, b = 0;
    for (std::size_t i = 0; i < 16; i += 4) {
        a ^= le_bytes(k + i, 4);
        b ^= le_bytes(k + 16 + i, 4);
    }
    std::uint32_t p = le_bytes(k + 32, 2), q = le_bytes(k + 34, 2);
    return ((a ^ b) + p + q) & (hash_buckets - 1);
}

/*
 * In verbose statistic each fragment is billed to its datagram's flow: a
 * first fragment's transport is remembered under the datagram's name, and
 * a later one takes it from there. A later fragment whose first was not
 * seen (it comes last, or was evicted) keeps ports 0 and the protocol its
 * own header names; its payload is never read. An atomic fragment (offset
 * 0, no more to come) is a whole datagram.
 */
// The key by value both ways: a key whose address escaped into this call
// would live in memory on the path of every packet, which cost the known
// flows' path two thirds of its rate (bench/README.md).
[[gnu::noinline]] flow_key
attribute_fragment(const std::uint8_t *header, flow_key key)
{
    fragment_name name{};
    std::memcpy(name.bytes.data(), header + 12, 4);
    std::memcpy(name.bytes.data() + 16, header + 16, 4);
    std::memcpy(name.bytes.data() + 32, header + 4, 2);
    name.bytes[36] = header[9];
    name.bytes[37] = 4;
    fragment_transport transport;
    if (fragment_offset(header) == 0) {
        transport.protocol = key.bytes[12];
        std::memcpy(transport.ports.data(), key.bytes.data() + 8, 4);
        fragment_remember(name, transport, std::time(nullptr));
    } else if (fragment_recall(name, transport, std::time(nullptr))) {
        std::memcpy(key.bytes.data() + 8, transport.ports.data(), 4);
    }
    return key;
}

[[gnu::noinline]] void
attribute_fragment6(std::span<const std::uint8_t> packet, std::size_t at, flow_key6 &key)
{
    std::uint16_t field =
        static_cast<std::uint16_t>(packet_byte(packet, at + 2) << 8 | packet_byte(packet, at + 3));
    if (field == 0)
        return;  // atomic
    fragment_name name{};
    std::memcpy(name.bytes.data(), key.bytes.data(), 32);
    for (std::size_t i = 0; i < 4; i++)
        name.bytes[32 + i] = packet_byte(packet, at + 4 + i);
    name.bytes[36] = packet[at];
    name.bytes[37] = 6;
    fragment_transport transport;
    if ((field & 0xfff8) == 0) {
        transport.protocol = key.bytes[36];
        std::memcpy(transport.ports.data(), key.bytes.data() + 32, 4);
        fragment_remember(name, transport, std::time(nullptr));
    } else if (fragment_recall(name, transport, std::time(nullptr))) {
        key.bytes[36] = transport.protocol;
        std::memcpy(key.bytes.data() + 32, transport.ports.data(), 4);
    }
}

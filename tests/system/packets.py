"""IPv4 packets built byte by byte, for the system tests to send and to read.

Each builder returns one whole IPv4 datagram whose total length is exactly
`length` when given (the payload is padded with zeros to reach it), with
every checksum filled in, so that the kernel delivers it like any other
packet. A sandbox sends such bytes through a raw socket (`sandbox.send`); the
kernel leaves the header as built except that it fills a zero identification.
`parse` reads back the fields the tests compare. Nothing here touches the
network; it is plain data, importable from the host and from a sandbox alike.
"""

import ipaddress
import struct
from dataclasses import dataclass

IPPROTO_ICMP = 1
IPPROTO_TCP = 6
IPPROTO_UDP = 17
IPPROTO_GRE = 47

IP_HEADER = 20
UDP_HEADER = 8
TCP_HEADER = 20
ICMP_HEADER = 8

# IP option bytes, for `options=`: padded to a multiple of four with EOL.
OPT_EOL = b"\x00"
OPT_NOP = b"\x01"


def record_route(slots=1):
    """An empty record-route option (type 7) with room for `slots` addresses."""
    length = 3 + 4 * slots
    return bytes([7, length, 4]) + bytes(4 * slots)


def checksum(data):
    """The Internet checksum (RFC 1071) of `data`."""
    if len(data) % 2:
        data += b"\x00"
    total = sum(struct.unpack(f"!{len(data) // 2}H", data))
    while total >> 16:
        total = (total & 0xFFFF) + (total >> 16)
    return ~total & 0xFFFF


def _addr(text):
    return ipaddress.IPv4Address(text).packed


def _padded_options(options):
    options = bytes(options)
    if len(options) % 4:
        options += OPT_EOL * (4 - len(options) % 4)
    if len(options) > 40:
        raise ValueError("IP options longer than 40 bytes")
    return options


def _fill(header_length, payload, length):
    """Payload padded with zeros so that header + payload is `length` bytes."""
    payload = bytes(payload)
    if length is None:
        return payload
    room = length - header_length
    if room < len(payload):
        raise ValueError(f"total length {length} leaves {room} bytes for a payload of {len(payload)}")
    return payload + bytes(room - len(payload))


def ipv4(src, dst, proto, body=b"", *, ttl=64, tos=0, ident=0, flags=0, offset=0, options=b""):
    """An IPv4 header with `options` in front of the transport bytes `body`."""
    options = _padded_options(options)
    ihl = 5 + len(options) // 4
    total = ihl * 4 + len(body)
    if total > 0xFFFF:
        raise ValueError(f"total length {total} does not fit in 16 bits")
    header = struct.pack("!BBHHHBBH4s4s", 4 << 4 | ihl, tos, total, ident,
                         (flags & 0x7) << 13 | (offset & 0x1FFF), ttl, proto, 0,
                         _addr(src), _addr(dst)) + options
    header = header[:10] + struct.pack("!H", checksum(header)) + header[12:]
    return header + bytes(body)


def _pseudo_header(src, dst, proto, length):
    return _addr(src) + _addr(dst) + struct.pack("!BBH", 0, proto, length)


def udp(src, dst, sport, dport, *, length=None, payload=b"", **ip):
    """A UDP datagram; `length` is the IP total length, `ip` goes to ipv4()."""
    head = IP_HEADER + len(_padded_options(ip.get("options", b"")))
    data = _fill(head + UDP_HEADER, payload, length)
    segment = struct.pack("!HHHH", sport, dport, UDP_HEADER + len(data), 0) + data
    sum_ = checksum(_pseudo_header(src, dst, IPPROTO_UDP, len(segment)) + segment) or 0xFFFF
    segment = segment[:6] + struct.pack("!H", sum_) + segment[8:]
    return ipv4(src, dst, IPPROTO_UDP, segment, **ip)


TCP_FLAGS = {"F": 0x01, "S": 0x02, "R": 0x04, "P": 0x08, "A": 0x10, "U": 0x20}


def tcp(src, dst, sport, dport, *, flags="S", seq=0, ack=0, window=65535, length=None,
        payload=b"", **ip):
    """A TCP segment without TCP options; `flags` is a string such as "SA"."""
    head = IP_HEADER + len(_padded_options(ip.get("options", b"")))
    data = _fill(head + TCP_HEADER, payload, length)
    bits = 0
    for letter in flags:
        bits |= TCP_FLAGS[letter]
    segment = struct.pack("!HHIIBBHHH", sport, dport, seq, ack, (TCP_HEADER // 4) << 4, bits,
                          window, 0, 0) + data
    sum_ = checksum(_pseudo_header(src, dst, IPPROTO_TCP, len(segment)) + segment)
    segment = segment[:16] + struct.pack("!H", sum_) + segment[18:]
    return ipv4(src, dst, IPPROTO_TCP, segment, **ip)


def icmp(src, dst, *, type=8, code=0, ident=0, seq=0, length=None, payload=b"", **ip):
    """An ICMP message; the defaults make an echo request."""
    head = IP_HEADER + len(_padded_options(ip.get("options", b"")))
    data = _fill(head + ICMP_HEADER, payload, length)
    message = struct.pack("!BBHHH", type, code, 0, ident, seq) + data
    message = message[:2] + struct.pack("!H", checksum(message)) + message[4:]
    return ipv4(src, dst, IPPROTO_ICMP, message, **ip)


def raw(src, dst, proto, *, length=None, payload=b"", **ip):
    """Any other protocol (GRE is 47): the body is `payload`, zero-padded."""
    head = IP_HEADER + len(_padded_options(ip.get("options", b"")))
    return ipv4(src, dst, proto, _fill(head, payload, length), **ip)


def gre(src, dst, *, length=None, **ip):
    """A GRE packet: a bare GRE header (no flags, protocol 0x0800) and zeros."""
    return raw(src, dst, IPPROTO_GRE, length=length, payload=struct.pack("!HH", 0, 0x0800), **ip)


@dataclass(frozen=True)
class ip_packet:
    """The fields of an IPv4 packet that tests compare; ports are None but
    for TCP and UDP, and `icmp_type`/`icmp_code` None but for ICMP."""
    src: str
    dst: str
    proto: int
    length: int
    header_length: int
    ttl: int
    tos: int
    ident: int
    sport: int | None
    dport: int | None
    icmp_type: int | None
    icmp_code: int | None
    data: bytes


def parse(data):
    """The ip_packet read from the bytes of one IPv4 datagram."""
    data = bytes(data)
    if len(data) < IP_HEADER or data[0] >> 4 != 4:
        raise ValueError("not an IPv4 datagram")
    ihl = (data[0] & 0x0F) * 4
    tos, total, ident = struct.unpack("!BHH", data[1:6])
    ttl, proto = data[8], data[9]
    body = data[ihl:total]
    sport = dport = icmp_type = icmp_code = None
    if proto in (IPPROTO_TCP, IPPROTO_UDP) and len(body) >= 4:
        sport, dport = struct.unpack("!HH", body[:4])
    if proto == IPPROTO_ICMP and len(body) >= 2:
        icmp_type, icmp_code = body[0], body[1]
    return ip_packet(str(ipaddress.IPv4Address(data[12:16])),
                     str(ipaddress.IPv4Address(data[16:20])), proto, total, ihl, ttl, tos,
                     ident, sport, dport, icmp_type, icmp_code, data)


# --- IPv6 -------------------------------------------------------------------
#
# IPv6 datagrams with chains of extension headers, built the same way, and
# the model of what the daemon makes of one: the flow it belongs to and the
# bytes it counts.

IPPROTO_HOPOPTS = 0
IPPROTO_ROUTING = 43
IPPROTO_FRAGMENT = 44
IPPROTO_ESP = 50
IPPROTO_AH = 51
IPPROTO_ICMPV6 = 58
IPPROTO_NONE = 59
IPPROTO_DSTOPTS = 60
IPV6_HEADER = 40

# A skippable option of no meaning (RFC 4727's experiment type 0x1E), to fill
# option space: Linux drops a hop-by-hop header that holds more than 7 bytes
# of padding in a row before any hook sees it.
OPT6_FILLER = 0x1E


def _addr6(text):
    return ipaddress.IPv6Address(text).packed


def options_header(kind, size=8):
    """A hop-by-hop (0) or destination options (60) header of `size` bytes
    (a multiple of 8), its room filled with one filler option; the first
    byte, the next header, is set by ipv6()."""
    if size % 8 or not 8 <= size <= 2048 or size - 4 > 255:
        raise ValueError(f"an options header of {size} bytes")
    return kind, bytes([0, size // 8 - 1, OPT6_FILLER, size - 4]) + bytes(size - 4)


def routing_header(size=8):
    """A routing header of an unassigned type (253) with no segments left,
    which every node passes on; `size` a multiple of 8."""
    return IPPROTO_ROUTING, bytes([0, size // 8 - 1, 253, 0]) + bytes(size - 4)


def fragment_header(offset=0, more=False, ident=0x1234):
    """A fragment header; `offset` in 8-byte units."""
    return IPPROTO_FRAGMENT, struct.pack("!BBHI", 0, 0, offset << 3 | int(more), ident)


def ah_header(size=24):
    """An authentication header of `size` bytes (its length field counts
    4-byte words beyond the first two): SPI, sequence number, ICV."""
    return IPPROTO_AH, bytes([0, size // 4 - 2, 0, 0]) + struct.pack("!II", 0x100, 1) + bytes(size - 12)


def _checksum6(src, dst, proto, segment):
    pseudo = _addr6(src) + _addr6(dst) + struct.pack("!IxxxB", len(segment), proto)
    return checksum(pseudo + segment)


def ipv6(src, dst, proto, body=b"", *, headers=(), hop_limit=64, payload_length=None):
    """An IPv6 header, the extension `headers` ((type, bytes) in order, from
    the builders above), then `body` of protocol `proto`. `payload_length`
    overrides the field (a datagram cut short, or a jumbogram's 0)."""
    chain = list(headers)
    types = [kind for kind, _ in chain] + [proto]
    after = b"".join(bytes([types[k + 1]]) + data[1:] for k, (_, data) in enumerate(chain))
    payload = after + bytes(body)
    if payload_length is None:
        payload_length = len(payload)
    return struct.pack("!IHBB16s16s", 6 << 28, payload_length, types[0], hop_limit, _addr6(src),
                       _addr6(dst)) + payload


def udp6(src, dst, sport, dport, *, length=None, payload=b"", headers=()):
    """A UDP datagram over IPv6; `length` is the whole datagram's."""
    head = IPV6_HEADER + sum(len(d) for _, d in headers)
    data = _fill(head + UDP_HEADER, payload, length)
    segment = struct.pack("!HHHH", sport, dport, UDP_HEADER + len(data), 0) + data
    sum_ = _checksum6(src, dst, IPPROTO_UDP, segment) or 0xFFFF
    return ipv6(src, dst, IPPROTO_UDP, segment[:6] + struct.pack("!H", sum_) + segment[8:],
                headers=headers)


def tcp6(src, dst, sport, dport, *, flags="A", length=None, headers=()):
    head = IPV6_HEADER + sum(len(d) for _, d in headers)
    data = _fill(head + TCP_HEADER, b"", length)
    bits = 0
    for letter in flags:
        bits |= TCP_FLAGS[letter]
    segment = struct.pack("!HHIIBBHHH", sport, dport, 1, 1, (TCP_HEADER // 4) << 4, bits, 65535, 0,
                          0) + data
    sum_ = _checksum6(src, dst, IPPROTO_TCP, segment)
    return ipv6(src, dst, IPPROTO_TCP, segment[:16] + struct.pack("!H", sum_) + segment[18:],
                headers=headers)


def icmp6(src, dst, *, type=128, code=0, length=None, headers=()):
    """An ICMPv6 message; the defaults make an echo request."""
    head = IPV6_HEADER + sum(len(d) for _, d in headers)
    data = _fill(head + ICMP_HEADER, b"", length)
    message = struct.pack("!BBHHH", type, code, 0, 7, 1) + data
    sum_ = _checksum6(src, dst, IPPROTO_ICMPV6, message)
    return ipv6(src, dst, IPPROTO_ICMPV6, message[:2] + struct.pack("!H", sum_) + message[4:],
                headers=headers)


@dataclass(frozen=True)
class flow6:
    """What the daemon counts of one IPv6 datagram: its flow in verbose
    statistic (ports 0 where the datagram has none, ICMPv6 type and code in
    their place) and its bytes."""
    src: str
    sport: int
    dst: str
    dport: int
    proto: int
    length: int


def model6(data, copied=None):
    """The flow6 of an IPv6 datagram of which the daemon got the first
    `copied` bytes (all when None): the extension headers are walked to the
    upper layer, AH by its own length rule; ESP, no next header and a later
    fragment end with ports 0; the walk ends at a header that starts past
    the copy, and bytes the copy lacks count as 0."""
    data = bytes(data)
    length = IPV6_HEADER + struct.unpack("!H", data[4:6])[0]
    if copied is not None:
        data = data[:copied]
    data = data + bytes(max(0, IPV6_HEADER - len(data)))
    src = str(ipaddress.IPv6Address(data[8:24]))
    dst = str(ipaddress.IPv6Address(data[24:40]))
    at, proto, later = IPV6_HEADER, data[6], False
    padded = data + bytes(8)
    while at < len(data) and not later:
        if proto in (IPPROTO_HOPOPTS, IPPROTO_ROUTING, IPPROTO_DSTOPTS):
            proto, at = padded[at], at + 8 * (padded[at + 1] + 1)
        elif proto == IPPROTO_AH:
            proto, at = padded[at], at + 4 * (padded[at + 1] + 2)
        elif proto == IPPROTO_FRAGMENT:
            later = struct.unpack("!H", padded[at + 2:at + 4])[0] >> 3 != 0
            proto, at = padded[at], at + 8
        else:
            break
    sport = dport = 0
    if not later and at < len(data):
        upper = data[at:at + 4] + bytes(4)
        if proto in (IPPROTO_TCP, IPPROTO_UDP):
            sport, dport = struct.unpack("!HH", upper[:4])
        elif proto == IPPROTO_ICMPV6:
            sport, dport = upper[0], upper[1]
    return flow6(src, sport, dst, dport, proto, length)

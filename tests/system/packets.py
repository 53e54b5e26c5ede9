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

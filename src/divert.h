// The divert layer: a descriptor bound to a 16-bit port that yields one
// IPv4 or IPv6 datagram per receive with an address record, and takes the
// datagram back with that record. Built on netfilter: with write-back the port is an
// NFQUEUE queue, without it an NFLOG group. One divert socket per process.
#pragma once

#include <cstdint>
#include <span>
#include <sys/types.h>

// What the write-back needs; the daemon never looks inside. Without
// write-back it holds the kernel's sequence number of the copy.
struct divert_address {
    std::uint32_t packet_id;
    // Of the whole datagram, as the kernel knows it; without write-back 0,
    // for NFLOG does not say.
    std::uint32_t length;
    bool ipv6;  // else IPv4
};

// Each returns -1 with errno set on failure.
// The socket comes with a large receive buffer of its own; SO_RCVBUF set
// on it afterwards replaces that.
int divert_open();
// EPERM when another process holds the queue or group.
int divert_bind(int fd, std::uint16_t port, bool pass_back);
// One IPv4 or IPv6 datagram into buffer: the bytes copied, 0 when the
// message held no datagram for us (the layer has dealt with it), or -1.
// The copy holds the first 172 bytes at most (all that a flow's key and
// length are made of: an IPv6 header with 128 bytes of extension headers
// and four transport bytes), and a rule can cut it shorter, so count from
// the length fields of the header. ENOBUFS means the
// kernel dropped messages and EMSGSIZE that a read was cut; the next call
// goes on as usual after either.
ssize_t divert_receive(int fd, std::span<std::uint8_t> buffer, divert_address *address);
// Lets the datagram go on unchanged: packet is not written back, since a
// cut copy would cut the packet. Hand every datagram back before the next
// receive. Its verdict may wait in the layer, answered with the run of
// datagrams before and after it in one message: at the latest when the
// run is 32 datagrams or 16 KiB long, else at divert_flush. EOPNOTSUPP
// without write-back.
int divert_send(int fd, std::span<const std::uint8_t> packet, const divert_address &address);
// Sends the verdicts that wait; call it before waiting for the descriptor,
// before a fork and before closing. On failure the run is given up: the
// next verdict that gets through covers it.
int divert_flush(int fd);
// True while verdicts wait for divert_flush.
bool divert_unflushed();
// True while messages of an earlier read wait to be handed out; the loop
// must then receive again without waiting for the descriptor.
bool divert_pending();
// How many datagrams the kernel could not deliver since the last call
// (under write-back it dropped them; without, only the copies are lost),
// from the gaps in its numbering: a gap is known once the message after
// it arrives.
std::uint32_t divert_take_lost();

// The divert layer: a descriptor bound to a 16-bit port that yields one
// IPv4 datagram per receive with an address record, and takes the datagram
// back with that record. Built on netfilter: with write-back the port is an
// NFQUEUE queue, without it an NFLOG group. One divert socket per process.
#pragma once

#include <cstdint>
#include <span>
#include <sys/types.h>

// What the write-back needs; the daemon never looks inside. Without
// write-back it holds the kernel's sequence number of the copy.
struct divert_address {
    std::uint32_t packet_id;
};

// Each returns -1 with errno set on failure.
// The socket comes with a large receive buffer of its own; SO_RCVBUF set
// on it afterwards replaces that.
int divert_open();
// EPERM when another process holds the queue or group.
int divert_bind(int fd, std::uint16_t port, bool pass_back);
// One IPv4 datagram into buffer: the bytes copied, 0 when the message held
// no datagram for us (the layer has dealt with it), or -1. The copy can be
// shorter than the datagram (the kernel copies at most 65531 bytes, a rule
// can cut less), so count from the IP total length. ENOBUFS means the
// kernel dropped messages and EMSGSIZE that a read was cut; the next call
// goes on as usual after either.
ssize_t divert_receive(int fd, std::span<std::uint8_t> buffer, divert_address *address);
// Lets the datagram go on unchanged: packet is not written back, since a
// cut copy would cut the packet. EOPNOTSUPP without write-back.
int divert_send(int fd, std::span<const std::uint8_t> packet, const divert_address &address);
// True while messages of an earlier read wait to be handed out; the loop
// must then receive again without waiting for the descriptor.
bool divert_pending();

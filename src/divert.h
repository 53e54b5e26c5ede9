// The divert layer: a descriptor bound to a 16-bit port that yields one
// whole IPv4 datagram per receive with an address record, and takes the
// datagram back with that record. Built on netfilter: with write-back the
// port is an NFQUEUE queue, without it an NFLOG group.
#pragma once

#include <cstdint>
#include <span>
#include <sys/types.h>

// What the write-back needs; the daemon never looks inside.
struct divert_address {
    std::uint32_t packet_id;
};

// Each returns -1 with errno set on failure.
int divert_open();
int divert_bind(int fd, std::uint16_t port, bool pass_back);
// One IPv4 datagram into buffer: its size, 0 when the message held no
// datagram for us (the layer has dealt with it), or -1.
ssize_t divert_receive(int fd, std::span<std::uint8_t> buffer, divert_address *address);
int divert_send(int fd, std::span<const std::uint8_t> packet, const divert_address &address);
// True while messages of an earlier read wait to be handed out; the loop
// must then receive again without waiting for the descriptor.
bool divert_pending();

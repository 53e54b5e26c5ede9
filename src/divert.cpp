// Placeholder until the netfilter layer lands.
#include "divert.h"

#include <cerrno>

int divert_open() { errno = ENOSYS; return -1; }
int divert_bind(int, std::uint16_t, bool) { errno = ENOSYS; return -1; }
ssize_t divert_receive(int, std::span<std::uint8_t>, divert_address *) { errno = ENOSYS; return -1; }
int divert_send(int, std::span<const std::uint8_t>, const divert_address &) { errno = ENOSYS; return -1; }
bool divert_pending() { return false; }

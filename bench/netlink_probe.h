// What the netfilter probes of bench/ share: the stop on SIGTERM or SIGINT,
// and a netfilter netlink socket with a receive buffer large enough for a
// run of messages. Each probe then binds its own queue or group.
#pragma once

#include <csignal>
#include <cstdio>
#include <linux/netlink.h>
#include <sys/socket.h>

inline volatile sig_atomic_t stopping;

inline void
stop_on_signals()
{
    struct sigaction sa {};
    sa.sa_handler = [](int) { stopping = 1; };
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);
}

// The socket, or -1 with the reason printed under `who`'s name.
inline int
open_netfilter_socket(const char *who)
{
    int fd = socket(AF_NETLINK, SOCK_RAW, NETLINK_NETFILTER);
    sockaddr_nl local{};
    local.nl_family = AF_NETLINK;
    int size = 8 * 1024 * 1024;
    if (fd == -1 || bind(fd, reinterpret_cast<sockaddr *>(&local), sizeof local) == -1 ||
        setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) == -1) {
        std::fprintf(stderr, "%s: socket: %m\n", who);
        return -1;
    }
    return fd;
}

// A probe of the divert layer against the real kernel: binds a queue or a
// group, receives in a select loop shaped like the daemon's, hands queued
// packets back and prints what it saw. Run it inside a network namespace
// of its own (see run.sh). It is a tool for people, not a unit test.
//
//   g++ -std=c++20 -O2 -Isrc -Icommon src/divert.cpp bench/divert_probe/probe.cpp
//       $(pkg-config --cflags --libs libmnl libnetfilter_queue libnetfilter_log)
//
// probe [-l] [-p port] [-b bytes] [-s stall_ms] [-i idle_ms] [-n packets] [-v]
//   -l  NFLOG group instead of NFQUEUE queue    -b  SO_RCVBUF, as the daemon's -b
//   -s  sleep this long after binding           -i  stop after this long idle
//   -n  stop after this many datagrams          -v  one line per datagram
#include "divert.h"

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

struct probe_counts {
    unsigned long datagrams;
    unsigned long empty;         // receives that returned 0
    unsigned long from_pending;  // datagrams received without select
    unsigned long short_copies;  // copy shorter than the IP total length
    unsigned long errors[256];   // by errno
    unsigned long id_gaps;       // ids skipped between datagrams
    unsigned long bytes;         // by IP total length
    std::uint32_t last_id;
    long min_length, max_length;
    unsigned min_total, max_total;
};

}  // namespace

static probe_counts counts;

static long
now_ms()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000L + ts.tv_nsec / 1000000;
}

int
main(int argc, char **argv)
{
    bool log_mode = false, verbose = false;
    int port = 7, rcvbuf = 0, opt;
    long stall_ms = 0, idle_ms = 3000, max_packets = 0;
    while ((opt = getopt(argc, argv, "lp:b:s:i:n:v")) != -1) {
        switch (opt) {
        case 'l': log_mode = true; break;
        case 'p': port = std::atoi(optarg); break;
        case 'b': rcvbuf = std::atoi(optarg); break;
        case 's': stall_ms = std::atol(optarg); break;
        case 'i': idle_ms = std::atol(optarg); break;
        case 'n': max_packets = std::atol(optarg); break;
        case 'v': verbose = true; break;
        default:
            std::fprintf(stderr,
                         "usage: probe [-l] [-p port] [-b bytes] [-s ms] [-i ms] [-n packets] [-v]\n");
            return 2;
        }
    }

    setvbuf(stdout, nullptr, _IOLBF, 0);  // run.sh waits for lines
    int fd = divert_open();
    if (fd == -1) {
        std::printf("open: %s\n", std::strerror(errno));
        return 1;
    }
    int size;
    socklen_t size_len = sizeof size;
    getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, &size_len);
    std::printf("open: fd %d, SO_RCVBUF reads %d\n", fd, size);
    if (divert_bind(fd, static_cast<std::uint16_t>(port), !log_mode) == -1) {
        std::printf("bind: %s\n", std::strerror(errno));
        return 1;
    }
    if (rcvbuf > 0) {
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
        size_len = sizeof size;
        getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, &size_len);
        std::printf("rcvbuf: asked %d, SO_RCVBUF reads %d\n", rcvbuf, size);
    }
    std::printf("bound %s %d, pending after bind: %d\n", log_mode ? "group" : "queue", port,
                divert_pending());
    if (stall_ms > 0)
        usleep(stall_ms * 1000);

    static std::array<std::uint8_t, 65535> packet;
    counts.min_length = 1 << 30;
    counts.min_total = 1u << 30;
    bool have_id = false;
    long last_event = now_ms();
    while (max_packets == 0 || counts.datagrams < static_cast<unsigned long>(max_packets)) {
        bool pending = divert_pending();
        if (!pending) {
            // As the daemon does: the held verdicts go out before a wait.
            if (divert_flush(fd) == -1)
                std::printf("flush: %s\n", std::strerror(errno));
            long wait = idle_ms - (now_ms() - last_event);
            if (wait <= 0)
                break;
            fd_set ready;
            FD_ZERO(&ready);
            FD_SET(fd, &ready);
            timeval tv{wait / 1000, (wait % 1000) * 1000};
            int n = select(fd + 1, &ready, nullptr, nullptr, &tv);
            if (n == -1 && errno == EINTR)
                continue;
            if (n <= 0)
                continue;
        }
        last_event = now_ms();
        divert_datagram address;
        ssize_t length = divert_receive(fd, packet, &address);
        if (length == -1) {
            counts.errors[errno & 255]++;
            std::printf("receive: %s\n", std::strerror(errno));
            continue;
        }
        if (length == 0) {
            counts.empty++;
            continue;
        }
        unsigned total = length >= 4 ? (packet[2] << 8 | packet[3]) : 0;
        counts.datagrams++;
        if (pending)
            counts.from_pending++;
        counts.bytes += total;
        if (static_cast<unsigned>(length) < total)
            counts.short_copies++;
        if (length < counts.min_length)
            counts.min_length = length;
        if (length > counts.max_length)
            counts.max_length = length;
        if (total < counts.min_total)
            counts.min_total = total;
        if (total > counts.max_total)
            counts.max_total = total;
        if (have_id && address.number != counts.last_id + 1)
            counts.id_gaps += address.number - counts.last_id - 1;
        counts.last_id = address.number;
        have_id = true;
        if (verbose)
            std::printf("datagram: copy %zd, ip total %u, proto %u, id %u, %s\n", length, total, packet[9],
                        address.number, pending ? "from pending" : "after select");
        if (!log_mode && divert_pass(fd, address) == -1)
            std::printf("send: %s\n", std::strerror(errno));
    }
    if (log_mode && divert_pass(fd, divert_datagram{}) == -1)
        std::printf("send in log mode: %s\n", std::strerror(errno));

    std::printf(
        "summary: datagrams %lu, bytes %lu, empty %lu, from_pending %lu, short_copies %lu, id_gaps %lu",
        counts.datagrams, counts.bytes, counts.empty, counts.from_pending, counts.short_copies,
        counts.id_gaps);
    if (counts.datagrams > 0)
        std::printf(", copy %ld..%ld, ip total %u..%u, last id %u", counts.min_length, counts.max_length,
                    counts.min_total, counts.max_total, counts.last_id);
    for (int e = 0; e < 256; e++)
        if (counts.errors[e] > 0)
            std::printf(", %s x%lu", std::strerror(e), counts.errors[e]);
    std::printf("\n");
    return 0;
}

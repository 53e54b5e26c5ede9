// A UDP load for the throughput benchmark: several threads, each with its
// own socket bound to 127.0.0.(1 + thread):(40000 + thread), send small
// datagrams with sendmmsg to many destinations on loopback, one flow per
// destination, for a fixed time, flat out or at a given rate. Run it only
// inside a network namespace of its own (run.sh does): every address it
// sends to is a loopback address.
//
//   sender [-t threads] [-f flows_per_thread] [-d seconds] [-r pps_per_thread]
//          [-s payload_bytes] [-l spread|bucket0]
//
// spread:  destination 127.1.x.y and port 1024 + i % 50000 for flow i: the
//          flows spread over the chains even under -v.
// bucket0: destination 127.0.x.y, and a destination port that puts every
//          flow of the thread into chain 0 under -v as without it.
// Prints "sent N" (datagrams the kernel took) when done.
#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace {

struct options {
    int threads = 4;
    int flows = 1000;
    double seconds = 3;
    long rate = 0;     // per thread; 0: as fast as the kernel takes them
    int payload = 22;  // 64-byte IP datagrams
    bool bucket0 = false;
};

options opts;
std::atomic<unsigned long> total_sent;
constexpr int batch = 64;

double
now()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec + ts.tv_nsec * 1e-9;
}

std::uint16_t
swap16(std::uint16_t v)
{
    return static_cast<std::uint16_t>(v << 8 | v >> 8);
}

// The chain of a verbose key is ((src ^ dst) + sport + dport) mod 16384 with
// each field read least significant byte first; for 127.0.x.y pairs the
// address part is 0, so the ports must add up to 0.
std::uint16_t
bucket0_port(std::uint16_t sport)
{
    std::uint16_t wanted = static_cast<std::uint16_t>((0x4000 - (swap16(sport) & 0x3fff)) & 0x3fff);
    return swap16(static_cast<std::uint16_t>(wanted | 0x4000));
}

sockaddr_in
destination(int thread, int flow)
{
    sockaddr_in to{};
    to.sin_family = AF_INET;
    std::uint32_t host;
    std::uint16_t port;
    if (opts.bucket0) {
        // 127.0.1.1 upwards, skipping .0 and .255 of each /24.
        std::uint32_t n = 256 + static_cast<std::uint32_t>(flow) / 254 * 256 + flow % 254 + 1;
        host = 0x7f000000u | n;
        port = bucket0_port(static_cast<std::uint16_t>(40000 + thread));
    } else {
        std::uint32_t n = static_cast<std::uint32_t>(flow) / 254 * 256 + flow % 254 + 1;
        host = 0x7f010000u | n;
        port = static_cast<std::uint16_t>(1024 + flow % 50000);
    }
    to.sin_addr.s_addr = htonl(host);
    to.sin_port = htons(port);
    return to;
}

void *
send_loop(void *arg)
{
    int thread = static_cast<int>(reinterpret_cast<std::intptr_t>(arg));
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in self{};
    self.sin_family = AF_INET;
    self.sin_addr.s_addr = htonl(0x7f000001u + thread);
    self.sin_port = htons(static_cast<std::uint16_t>(40000 + thread));
    if (fd == -1 || bind(fd, reinterpret_cast<sockaddr *>(&self), sizeof self) == -1) {
        std::perror("sender: socket");
        std::exit(1);
    }
    std::vector<sockaddr_in> to(opts.flows);
    for (int i = 0; i < opts.flows; i++)
        to[i] = destination(thread, i);
    std::vector<char> payload(opts.payload, 'x');
    mmsghdr messages[batch];
    iovec iov[batch];
    unsigned long sent = 0;
    int next = 0;
    double start = now(), end = start + opts.seconds;
    for (double t = start; t < end; t = now()) {
        if (opts.rate > 0) {
            // Paced: never ahead of rate x elapsed time.
            double due = start + static_cast<double>(sent + batch) / opts.rate;
            if (due > t) {
                double wait = due - t;
                timespec ts{static_cast<time_t>(wait),
                            static_cast<long>((wait - static_cast<time_t>(wait)) * 1e9)};
                nanosleep(&ts, nullptr);
                continue;
            }
        }
        for (int i = 0; i < batch; i++) {
            iov[i] = {payload.data(), payload.size()};
            messages[i].msg_hdr = msghdr{};
            messages[i].msg_hdr.msg_name = &to[next];
            messages[i].msg_hdr.msg_namelen = sizeof to[next];
            messages[i].msg_hdr.msg_iov = &iov[i];
            messages[i].msg_hdr.msg_iovlen = 1;
            next = (next + 1) % opts.flows;
        }
        int n = sendmmsg(fd, messages, batch, 0);
        if (n > 0) {
            sent += n;
            // Those not taken are sent again next time round.
            next = ((next - (batch - n)) % opts.flows + opts.flows) % opts.flows;
        } else if (errno != EPERM && errno != ENOBUFS && errno != EAGAIN && errno != EINTR) {
            std::perror("sender: sendmmsg");
            std::exit(1);
        }
    }
    total_sent += sent;
    close(fd);
    return nullptr;
}

}  // namespace

int
main(int argc, char **argv)
{
    int opt;
    while ((opt = getopt(argc, argv, "t:f:d:r:s:l:")) != -1) {
        switch (opt) {
        case 't': opts.threads = std::atoi(optarg); break;
        case 'f': opts.flows = std::atoi(optarg); break;
        case 'd': opts.seconds = std::atof(optarg); break;
        case 'r': opts.rate = std::atol(optarg); break;
        case 's': opts.payload = std::atoi(optarg); break;
        case 'l': opts.bucket0 = std::strcmp(optarg, "bucket0") == 0; break;
        default:
            std::fprintf(stderr, "usage: sender [-t threads] [-f flows] [-d seconds] [-r pps] [-s bytes] "
                                 "[-l spread|bucket0]\n");
            return 2;
        }
    }
    if (opts.threads < 1 || opts.threads > 200 || opts.flows < 1 || opts.flows > 250000) {
        std::fprintf(stderr, "sender: 1..200 threads, 1..250000 flows per thread\n");
        return 2;
    }
    std::vector<pthread_t> threads(opts.threads);
    for (int i = 0; i < opts.threads; i++)
        pthread_create(&threads[i], nullptr, send_loop,
                       reinterpret_cast<void *>(static_cast<std::intptr_t>(i)));
    for (pthread_t t : threads)
        pthread_join(t, nullptr);
    std::printf("sent %lu\n", total_sent.load());
    return 0;
}

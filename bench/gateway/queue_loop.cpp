// The bare NFQUEUE loop of the gateway bench with the choices that could
// move one reader's rate: one socket bound to several queues (for a rule
// with --queue-balance, and --queue-cpu-fanout), verdicts once per several
// reads while more wait, or never sleeping. Bound as the daemon binds
// (172-byte copies, NFQA_CFG_F_GSO, a 16 MiB buffer); counts nothing but
// packets.
//
//   bench_queue_loop FIRST COUNT [READS [spin]]
//
// Reads with recvmmsg (up to 64 messages, MSG_WAITFORONE); after READS
// reads in a row (1 unless given), or at once when a read was not full,
// one batch verdict per queue that had packets, all in one send. Runs
// until SIGTERM, then prints "counted N".
#include "../netlink_probe.h"

#include <arpa/inet.h>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <libmnl/libmnl.h>
#include <libnetfilter_queue/libnetfilter_queue.h>
#include <linux/netfilter.h>
#include <linux/netfilter/nfnetlink.h>
#include <string_view>
#include <sys/socket.h>
#include <unistd.h>

namespace {

constexpr int run = 64;
constexpr int most_queues = 16;
constexpr std::size_t slot = 128 * 1024;
alignas(nlmsghdr) char buffer[run][slot];

}  // namespace

int
main(int argc, char **argv)
{
    if (argc < 3) {
        std::fprintf(stderr, "usage: bench_queue_loop FIRST COUNT [READS [spin]]\n");
        return 2;
    }
    auto first = static_cast<std::uint16_t>(std::atoi(argv[1]));
    int count = std::atoi(argv[2]);
    int reads = argc > 3 ? std::atoi(argv[3]) : 1;
    bool spin = argc > 4 && std::string_view(argv[4]) == "spin";
    if (count < 1 || count > most_queues || reads < 1)
        return 2;
    stop_on_signals();

    int fd = open_netfilter_socket("bench_queue_loop");
    if (fd == -1)
        return 1;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    for (int q = 0; q < count; q++) {
        alignas(nlmsghdr) char request[256] = {};
        nlmsghdr *nlh = nfq_nlmsg_put(request, NFQNL_MSG_CONFIG, first + q);
        nfq_nlmsg_cfg_put_cmd(nlh, AF_UNSPEC, NFQNL_CFG_CMD_BIND);
        nfq_nlmsg_cfg_put_params(nlh, NFQNL_COPY_PACKET, 172);
        nfq_nlmsg_cfg_put_qmaxlen(nlh, 1u << 20);
        mnl_attr_put_u32(nlh, NFQA_CFG_FLAGS, htonl(NFQA_CFG_F_GSO));
        mnl_attr_put_u32(nlh, NFQA_CFG_MASK, htonl(NFQA_CFG_F_GSO));
        if (sendto(fd, nlh, nlh->nlmsg_len, 0, reinterpret_cast<sockaddr *>(&kernel), sizeof kernel) == -1) {
            std::perror("bench_queue_loop: bind");
            return 1;
        }
    }
    std::printf("bound %u..%u\n", first, first + count - 1);
    std::fflush(stdout);

    mmsghdr headers[run] = {};
    iovec vectors[run];
    for (int i = 0; i < run; i++) {
        vectors[i] = {buffer[i], slot};
        headers[i].msg_hdr.msg_iov = &vectors[i];
        headers[i].msg_hdr.msg_iovlen = 1;
    }
    std::uint32_t last[most_queues] = {};
    unsigned long counted = 0, verdicts = 0, sends = 0;
    int since = 0;
    while (!stopping) {
        int n = recvmmsg(fd, headers, run, spin ? MSG_DONTWAIT : MSG_WAITFORONE, nullptr);
        for (int i = 0; i < n; i++) {
            auto *nlh = reinterpret_cast<const nlmsghdr *>(buffer[i]);
            if (!mnl_nlmsg_ok(nlh, static_cast<int>(headers[i].msg_len)) ||
                nlh->nlmsg_type != ((NFNL_SUBSYS_QUEUE << 8) | NFQNL_MSG_PACKET))
                continue;
            nlattr *attr[NFQA_MAX + 1] = {};
            if (nfq_nlmsg_parse(nlh, attr) < 0 || attr[NFQA_PACKET_HDR] == nullptr)
                continue;
            auto *header =
                static_cast<const nfqnl_msg_packet_hdr *>(mnl_attr_get_payload(attr[NFQA_PACKET_HDR]));
            auto *gen = static_cast<const nfgenmsg *>(mnl_nlmsg_get_payload(nlh));
            int q = ntohs(gen->res_id) - first;
            if (q >= 0 && q < count) {
                last[q] = ntohl(header->packet_id);
                counted++;
            }
        }
        if (n > 0 && n == run && ++since < reads)
            continue;
        since = 0;
        alignas(nlmsghdr) char request[most_queues * 64];
        std::size_t used = 0;
        for (int q = 0; q < count; q++) {
            if (last[q] == 0)
                continue;
            nlmsghdr *nlh = nfq_nlmsg_put(request + used, NFQNL_MSG_VERDICT_BATCH, first + q);
            nfq_nlmsg_verdict_put(nlh, static_cast<int>(last[q]), NF_ACCEPT);
            used += NLMSG_ALIGN(nlh->nlmsg_len);
            last[q] = 0;
            verdicts++;
        }
        if (used != 0) {
            sendto(fd, request, used, 0, reinterpret_cast<sockaddr *>(&kernel), sizeof kernel);
            sends++;
        }
    }
    std::printf("counted %lu verdicts %lu sends %lu\n", counted, verdicts, sends);
    return 0;
}

// Yardsticks for the throughput benchmark: bare NFQUEUE loops that count
// nothing but packets, bound as the daemon binds (172-byte copies, a 16 MiB
// receive buffer, a queue long enough that the buffer is the limit).
//
//   bare_loop one   QUEUE   select, receive one, one verdict per packet
//   bare_loop batch QUEUE   block for one, read with MSG_DONTWAIT until EAGAIN
//                           or 64, one batch verdict
//   bare_loop mmsg  QUEUE   recvmmsg(MSG_WAITFORONE, 64), one batch verdict:
//                           the fewest system calls a loop can make
//   bare_loop meta  QUEUE   as batch, but bound to copy no packet bytes
//                           (NFQNL_COPY_META): the kernel then computes no
//                           checksum for the copy, and the loop sees only
//                           ids and lengths
//   bare_loop gso   QUEUE   as mmsg, bound with NFQA_CFG_F_GSO as the daemon
//                           is: GSO and GRO packets whole, never segmented
//   bare_loop spin  QUEUE   as gso, but never sleeping (MSG_DONTWAIT in a
//                           loop): the kernel then wakes nobody per packet
//
// Runs until SIGTERM or SIGINT, then prints "counted N".
#include "../netlink_probe.h"

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <libmnl/libmnl.h>
#include <libnetfilter_queue/libnetfilter_queue.h>
#include <linux/netfilter.h>
#include <string_view>
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

namespace {

unsigned long counted;
constexpr int run = 64;
constexpr std::size_t slot = 128 * 1024;
alignas(nlmsghdr) char buffer[run][slot];

void
send_verdict(int fd, std::uint16_t queue, int type, std::uint32_t id)
{
    alignas(nlmsghdr) char request[64];
    nlmsghdr *nlh = nfq_nlmsg_put(request, type, queue);
    nfq_nlmsg_verdict_put(nlh, static_cast<int>(id), NF_ACCEPT);
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    sendto(fd, nlh, nlh->nlmsg_len, 0, reinterpret_cast<sockaddr *>(&kernel), sizeof kernel);
}

// The packet id of a queue message, or 0 for anything else.
std::uint32_t
packet_id(const char *data, ssize_t n)
{
    auto *nlh = reinterpret_cast<const nlmsghdr *>(data);
    if (n <= 0 || !mnl_nlmsg_ok(nlh, static_cast<int>(n)) ||
        nlh->nlmsg_type != ((NFNL_SUBSYS_QUEUE << 8) | NFQNL_MSG_PACKET))
        return 0;
    nlattr *attr[NFQA_MAX + 1] = {};
    if (nfq_nlmsg_parse(nlh, attr) < 0 || attr[NFQA_PACKET_HDR] == nullptr)
        return 0;
    auto *header = static_cast<const nfqnl_msg_packet_hdr *>(mnl_attr_get_payload(attr[NFQA_PACKET_HDR]));
    return ntohl(header->packet_id);
}

}  // namespace

int
main(int argc, char **argv)
{
    std::string_view mode = argc == 3 ? argv[1] : "";
    if (mode != "one" && mode != "batch" && mode != "mmsg" && mode != "meta" && mode != "gso" &&
        mode != "spin") {
        std::fprintf(stderr, "usage: bare_loop one|batch|mmsg|meta|gso|spin QUEUE\n");
        return 2;
    }
    auto queue = static_cast<std::uint16_t>(std::atoi(argv[2]));
    stop_on_signals();

    int fd = open_netfilter_socket("bare_loop");
    if (fd == -1)
        return 1;
    alignas(nlmsghdr) char request[256] = {};
    nlmsghdr *nlh = nfq_nlmsg_put(request, NFQNL_MSG_CONFIG, queue);
    nfq_nlmsg_cfg_put_cmd(nlh, AF_UNSPEC, NFQNL_CFG_CMD_BIND);
    if (mode == "meta")
        nfq_nlmsg_cfg_put_params(nlh, NFQNL_COPY_META, 0);
    else
        nfq_nlmsg_cfg_put_params(nlh, NFQNL_COPY_PACKET, 172);
    nfq_nlmsg_cfg_put_qmaxlen(nlh, 1u << 20);
    if (mode == "gso" || mode == "spin") {
        mnl_attr_put_u32(nlh, NFQA_CFG_FLAGS, htonl(NFQA_CFG_F_GSO));
        mnl_attr_put_u32(nlh, NFQA_CFG_MASK, htonl(NFQA_CFG_F_GSO));
    }
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (sendto(fd, nlh, nlh->nlmsg_len, 0, reinterpret_cast<sockaddr *>(&kernel), sizeof kernel) == -1) {
        std::perror("bare_loop: bind");
        return 1;
    }
    std::printf("bound %u\n", queue);
    std::fflush(stdout);

    while (!stopping) {
        if (mode == "one") {
            fd_set ready;
            FD_ZERO(&ready);
            FD_SET(fd, &ready);
            if (select(fd + 1, &ready, nullptr, nullptr, nullptr) <= 0)
                continue;
            ssize_t n = recv(fd, buffer[0], slot, 0);
            if (std::uint32_t id = packet_id(buffer[0], n)) {
                send_verdict(fd, queue, NFQNL_MSG_VERDICT, id);
                counted++;
            }
            continue;
        }
        std::uint32_t last = 0;
        if (mode == "batch" || mode == "meta") {
            for (int i = 0; i < run; i++) {
                ssize_t n = recv(fd, buffer[0], slot, i == 0 ? 0 : MSG_DONTWAIT);
                if (n == -1 && errno != ENOBUFS)
                    break;
                if (std::uint32_t id = packet_id(buffer[0], n)) {
                    last = id;
                    counted++;
                }
            }
        } else {
            mmsghdr headers[run] = {};
            iovec vectors[run];
            for (int i = 0; i < run; i++) {
                vectors[i] = {buffer[i], slot};
                headers[i].msg_hdr.msg_iov = &vectors[i];
                headers[i].msg_hdr.msg_iovlen = 1;
            }
            int n = recvmmsg(fd, headers, run, mode == "spin" ? MSG_DONTWAIT : MSG_WAITFORONE, nullptr);
            for (int i = 0; i < n; i++)
                if (std::uint32_t id = packet_id(buffer[i], headers[i].msg_len)) {
                    last = id;
                    counted++;
                }
        }
        if (last != 0)
            send_verdict(fd, queue, NFQNL_MSG_VERDICT_BATCH, last);
    }
    std::printf("counted %lu\n", counted);
    return 0;
}

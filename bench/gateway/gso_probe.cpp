// What the kernel tells a reader about GSO packets: binds an NFQUEUE queue
// (with NFQA_CFG_F_GSO, or without: "queue-plain") or an NFLOG group as the
// daemon does (172-byte copies), hands queued packets back, and on SIGTERM
// prints what the messages held: which attributes came, the skb info
// flags, NFQA_CAP_LEN against the IP header's length, and how many packets
// were longer than the MTU or had a length field of 0. A tool for people,
// run by bench/gateway/run.py --probe; never by the tests.
//
//   gso_probe queue|queue-plain|log PORT
#include "../netlink_probe.h"

#include <arpa/inet.h>
#include <array>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <libmnl/libmnl.h>
#include <libnetfilter_log/libnetfilter_log.h>
#include <libnetfilter_queue/libnetfilter_queue.h>
#include <linux/netfilter.h>
#include <linux/netfilter/nfnetlink.h>
#include <string_view>
#include <sys/socket.h>
#include <unistd.h>

namespace {

constexpr int run = 64;
constexpr std::size_t slot = 128 * 1024;
// One row per datagram of a batch: 64 rows of 128 KiB make 8 MiB, too much for a usual stack,
// hence static. The slot size is a multiple of the header's alignment, so each row starts aligned
// too.
alignas(nlmsghdr) char buffer[run][slot];

// Starts at zero as a static object; note() adds to it and main prints it once the loop has ended.
struct tally {
    unsigned long messages, over_mtu, length_zero;
    unsigned long attributes[64];  // messages that held each attribute
    // The last two leave out a capture length above the header's, as with a length field of 0: it
    // adds to cap_len alone.
    unsigned long cap_len, cap_is_ip_length, cap_below_ip_length;
    unsigned long info_flags[3];  // CSUMNOTREADY, GSO, CSUM_NOTVERIFIED
    unsigned long copy_max, length_max;
} seen;

void
send_message(int fd, const nlmsghdr *nlh)
{
    // The port id stays 0, which is the kernel's own netlink address.
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    sendto(fd, nlh, nlh->nlmsg_len, 0, reinterpret_cast<const sockaddr *>(&kernel), sizeof kernel);
}

// The IP header's own length of the whole datagram: 0 where it says 0.
unsigned long
ip_length(const std::uint8_t *p, std::size_t n)
{
    // Six bytes reach the end of the IPv6 length field (bytes 4 and 5).
    if (n < 6)
        return 0;
    // IPv6 counts the payload without its 40-byte header: 0x05b4 is 1460, so 1500. A field of 0
    // stays 0 instead of becoming 40, so that note() can count it.
    if (p[0] >> 4 == 6)
        return (p[4] << 8 | p[5]) == 0 ? 0 : 40ul + (p[4] << 8 | p[5]);
    return static_cast<unsigned long>(p[2] << 8 | p[3]);
}

// Notes one packet message; its id for the verdict, or 0.
std::uint32_t
note(const nlmsghdr *nlh, bool queue)
{
    // An entry left null means that the message lacked that attribute.
    nlattr *attr[64] = {};
    if (queue ? nfq_nlmsg_parse(nlh, attr) < 0 : nflog_nlmsg_parse(nlh, attr) < 0)
        return 0;
    // The two constants belong to different enums; int gives the conditional one type.
    int payload_kind = queue ? int{NFQA_PAYLOAD} : int{NFULA_PAYLOAD};
    if (attr[payload_kind] == nullptr)
        return 0;
    seen.messages++;
    for (int i = 0; i < 64; i++)
        seen.attributes[i] += attr[i] != nullptr;
    auto *p = static_cast<const std::uint8_t *>(mnl_attr_get_payload(attr[payload_kind]));
    std::size_t copied = mnl_attr_get_payload_len(attr[payload_kind]);
    seen.copy_max = std::max<unsigned long>(seen.copy_max, copied);
    // The field tells the whole datagram's length even where only 172 bytes were copied.
    unsigned long header = ip_length(p, copied);
    seen.length_zero += header == 0;
    unsigned long length = header;
    // The capture length, where present, replaces the header's: a header of 0 with a capture
    // length of 4000 counts under both length_zero and over_mtu. An NFLOG message has only the
    // header to go by.
    if (queue && attr[NFQA_CAP_LEN] != nullptr) {
        unsigned long cap = ntohl(mnl_attr_get_u32(attr[NFQA_CAP_LEN]));
        seen.cap_len++;
        seen.cap_is_ip_length += cap == header;
        seen.cap_below_ip_length += cap < header;
        length = cap;
    }
    seen.over_mtu += length > 1500;
    seen.length_max = std::max(seen.length_max, length);
    if (queue && attr[NFQA_SKB_INFO] != nullptr) {
        std::uint32_t info = ntohl(mnl_attr_get_u32(attr[NFQA_SKB_INFO]));
        for (int bit = 0; bit < 3; bit++)
            seen.info_flags[bit] += (info >> bit) & 1;
    }
    // NFLOG packets await no verdict, so their id is 0 and main sends nothing back.
    if (!queue || attr[NFQA_PACKET_HDR] == nullptr)
        return 0;
    nfqnl_msg_packet_hdr hdr;
    std::memcpy(&hdr, mnl_attr_get_payload(attr[NFQA_PACKET_HDR]), sizeof hdr);
    return ntohl(hdr.packet_id);
}

}  // namespace

int
main(int argc, char **argv)
{
    // A wrong argument count gives an empty mode, which fails the test below before argv[2] is
    // read.
    std::string_view mode = argc == 3 ? argv[1] : "";
    if (mode != "queue" && mode != "queue-plain" && mode != "log") {
        std::fprintf(stderr, "usage: gso_probe queue|queue-plain|log PORT\n");
        return 2;
    }
    bool queue = mode != "log";
    auto port = static_cast<std::uint16_t>(std::atoi(argv[2]));
    stop_on_signals();

    int fd = open_netfilter_socket("gso_probe");
    if (fd == -1)
        return 1;
    alignas(nlmsghdr) char request[256] = {};
    nlmsghdr *nlh;
    if (queue) {
        nlh = nfq_nlmsg_put(request, NFQNL_MSG_CONFIG, port);
        nfq_nlmsg_cfg_put_cmd(nlh, AF_UNSPEC, NFQNL_CFG_CMD_BIND);
        nfq_nlmsg_cfg_put_params(nlh, NFQNL_COPY_PACKET, 172);
        nfq_nlmsg_cfg_put_qmaxlen(nlh, 1u << 20);
        // The mask names the flag bits to change and the flags give their new values, so both
        // attributes are needed.
        if (mode == "queue") {
            mnl_attr_put_u32(nlh, NFQA_CFG_FLAGS, htonl(NFQA_CFG_F_GSO));
            mnl_attr_put_u32(nlh, NFQA_CFG_MASK, htonl(NFQA_CFG_F_GSO));
        }
    } else {
        nlh = nflog_nlmsg_put_header(request, NFULNL_MSG_CONFIG, AF_UNSPEC, port);
        nflog_attr_put_cfg_cmd(nlh, NFULNL_CFG_CMD_BIND);
        nflog_attr_put_cfg_mode(nlh, NFULNL_COPY_PACKET, 172);
    }
    send_message(fd, nlh);
    std::printf("bound %u\n", port);
    // Into a pipe stdout is fully buffered: without the flush, a reader waiting for this line
    // would not see it yet.
    std::fflush(stdout);

    // Subsystem in the high byte, message in the low one; other types, such as netlink errors, are
    // passed over below.
    std::uint16_t packet_type =
        queue ? (NFNL_SUBSYS_QUEUE << 8) | NFQNL_MSG_PACKET : (NFNL_SUBSYS_ULOG << 8) | NFULNL_MSG_PACKET;
    std::array<mmsghdr, run> headers{};
    std::array<iovec, run> vectors{};
    for (int i = 0; i < run; i++) {
        vectors[i] = {buffer[i], slot};
        headers[i].msg_hdr.msg_iov = &vectors[i];
        headers[i].msg_hdr.msg_iovlen = 1;
    }
    while (!stopping) {
        // Waits for the first datagram only, then takes what else is queued, up to 64. On failure
        // n is -1: the loop below does nothing, last stays 0 and stopping is tested again.
        int n = recvmmsg(fd, headers.data(), run, MSG_WAITFORONE, nullptr);
        std::uint32_t last = 0;
        for (int i = 0; i < n; i++) {
            int left = static_cast<int>(headers[i].msg_len);
            // One datagram may carry several messages; mnl_nlmsg_next takes each one's size off
            // left until no whole message remains.
            for (auto *m = reinterpret_cast<const nlmsghdr *>(buffer[i]); mnl_nlmsg_ok(m, left);
                 m = mnl_nlmsg_next(m, &left))
                if (m->nlmsg_type == packet_type)
                    if (std::uint32_t id = note(m, queue))
                        last = id;
        }
        // A batch verdict covers every waiting packet with an id up to the one given: after ids 5
        // to 36, one message with 36 accepts them all.
        if (last != 0) {
            alignas(nlmsghdr) char verdict[64];
            nlmsghdr *v = nfq_nlmsg_put(verdict, NFQNL_MSG_VERDICT_BATCH, port);
            nfq_nlmsg_verdict_put(v, static_cast<int>(last), NF_ACCEPT);
            send_message(fd, v);
        }
    }
    std::printf("messages %lu\nover_mtu %lu\nlength_field_zero %lu\ncopy_max %lu\nlength_max %lu\n",
                seen.messages, seen.over_mtu, seen.length_zero, seen.copy_max, seen.length_max);
    std::printf("attributes");
    for (int i = 1; i < 64; i++)
        if (seen.attributes[i] != 0)
            std::printf(" %d:%lu", i, seen.attributes[i]);
    std::printf("\n");
    // Only queue messages feed these counters, so log mode leaves them out.
    if (queue)
        std::printf("cap_len %lu\ncap_len_is_ip_length %lu\ncap_len_below_ip_length %lu\n"
                    "skb_info_csumnotready %lu\nskb_info_gso %lu\nskb_info_csum_notverified %lu\n",
                    seen.cap_len, seen.cap_is_ip_length, seen.cap_below_ip_length, seen.info_flags[0],
                    seen.info_flags[1], seen.info_flags[2]);
    return 0;
}

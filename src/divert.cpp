// The divert layer: the only file that speaks netlink. It owns the one
// NETLINK_NETFILTER socket of the process, binds it to an NFQUEUE queue
// (packets handed back with a verdict) or to an NFLOG group (copies only),
// and turns what the kernel sends into one IPv4 or IPv6 datagram per
// receive, telling which. A read takes a run of the kernel's datagrams at
// once (under NFLOG each can hold several messages); they wait in this
// file's own buffers until
// handed out, and nothing is allocated per packet. Verdicts wait here too,
// and a run of them goes back as one message. It reports failures as -1
// with errno and never logs; it knows nothing of flows or settings.
#include "divert.h"

#include "close_failing.h"

#include <algorithm>
#include <arpa/inet.h>
#include <array>
#include <cerrno>
#include <cstring>
#include <libmnl/libmnl.h>
#include <libnetfilter_log/libnetfilter_log.h>
#include <libnetfilter_queue/libnetfilter_queue.h>
#include <linux/netfilter.h>
#include <linux/netfilter/nfnetlink.h>
#include <linux/netlink.h>
#include <sys/socket.h>
#include <type_traits>
#include <unistd.h>
#include <utility>

// Room for the largest datagram the kernel could build for us, in each of
// the run's buffers: the copy range keeps messages small, but a copy range
// is only asked for, and under NFQUEUE a read cut short (MSG_TRUNC) leaves
// its packet uncounted. An NFQUEUE message is at most a 65531-byte copy
// plus ~100 bytes of attributes, alone in its datagram; an NFLOG datagram
// holds the messages of a batch up to nlbufsiz, or one larger message. Of
// each buffer only the pages the kernel writes become resident: the first,
// with small messages.
constexpr std::size_t receive_size = 128 * 1024;
static_assert(receive_size >= 65535 + 4096);

// What the kernel copies of each packet: a flow's key and length lie in the
// first 172 bytes (IPv6: the 40-byte header, a chain of extension headers
// of up to 128 bytes, four transport bytes; IPv4 needs 64 of them). The
// rest would cross into the daemon for nothing: the write-back never
// carries the payload. The range is the queue's, not a family's.
constexpr std::uint32_t copy_range = divert_copy_size;

// The longest run of datagrams whose verdicts wait for one message: a
// read's worth. A verdict costs a system call of its own, and a verdict
// message for each large packet cost a TCP stream a sixth of its rate
// against one per run (bench/README.md). A packet waits for its verdict
// at most while the daemon serves the rest of the datagrams already read,
// never for datagrams still to come: a read that was not full is answered
// before the loop waits.
constexpr std::uint32_t verdict_run = divert_run;

// Asked for with SO_RCVBUFFORCE; the kernel doubles it to 16 MiB. A waiting
// message costs the buffer its whole allocation, far more than its copy of
// at most copy_range bytes; this still holds tens of thousands of them
// before ENOBUFS (bench/README.md). `-b` replaces it.
constexpr int default_receive_buffer = 8 * 1024 * 1024;

/*
 * NFLOG gathers copies into one datagram until log_batch of them wait, the
 * datagram is full, or the oldest has waited divert_hold_ms, and sends the
 * batch: a copy then costs the sender a part of one allocation and one
 * wake-up of the daemon, and the daemon a part of one read. Copies are
 * accounting only, so their delay costs the traffic nothing; a dump waits
 * that long for them, and an unbind makes the kernel send them at once. A
 * message with a copy cut at copy_range takes about 250 bytes, so the
 * datagram, allocated at max(nlbufsiz, message), is what ends a batch under
 * load, at about 250 copies; the threshold only stops it short of that.
 * The size leaves room for the kernel's own trailer (skb_shared_info) within
 * 64 KiB: the kernel rounds the two up to a power of two together, and
 * 64 KiB exactly would cost each batch a 128 KiB allocation. Against
 * batches of 32 in 8 KiB this halved the daemon's CPU time per copy and
 * the receive buffer's bytes per waiting copy (bench/README.md). The
 * kernel silently keeps its own page-sized default for anything below that
 * default.
 */
constexpr std::uint32_t log_batch = 256;
constexpr std::uint32_t log_nlbufsiz = 65536 - 512;
static_assert(log_nlbufsiz <= receive_size);
static_assert(divert_hold_ms % 10 == 0);  // the kernel counts hundredths

// Past the kernel's default of 1024 so that the receive buffer, which `-b`
// sizes, is the limit: a full queue drops without telling anyone, a full
// buffer says ENOBUFS, and a local sender whose packets wait in the queue
// is slowed by its own send buffer instead of losing them. Each queued
// packet has its message in our receive buffer, so the buffer bounds the
// queue long before this does.
constexpr std::uint32_t queue_maxlen = 1u << 20;

constexpr std::uint16_t ethertype_ipv4 = 0x0800;
constexpr std::uint16_t ethertype_ipv6 = 0x86dd;
constexpr std::uint16_t queue_packet_type = (NFNL_SUBSYS_QUEUE << 8) | NFQNL_MSG_PACKET;
constexpr std::uint16_t log_packet_type = (NFNL_SUBSYS_ULOG << 8) | NFULNL_MSG_PACKET;

namespace {

struct divert_state {
    std::uint16_t port;        // the queue or group bound
    bool pass_back;            // NFQUEUE (verdicts) rather than NFLOG
    std::uint32_t config_seq;  // of the last config message sent
    // Verdicts waiting: `unflushed` datagrams, the last of them answer_upto.
    std::uint32_t unflushed;
    std::uint32_t answer_upto;
    // The kernel's number for its next message, and the gaps seen so far.
    std::uint32_t next_number;
    std::uint32_t lost;
    // The last read brought `reads` datagrams; of datagram `slot`,
    // [offset, length) is still to be handed out.
    unsigned reads;
    unsigned slot;
    std::size_t offset;
    std::size_t length;
    bool truncated;  // the datagram was longer than its buffer
    std::array<mmsghdr, divert_run> headers;
    std::array<iovec, divert_run> vectors;
    std::array<sockaddr_nl, divert_run> senders;
    alignas(nlmsghdr) std::array<std::array<std::uint8_t, receive_size>, divert_run> buffers;
};

}  // namespace

static divert_state divert;
static_assert(std::is_trivially_destructible_v<divert_state>);

static int
send_to_kernel(int fd, const nlmsghdr *nlh)
{
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (sendto(fd, nlh, nlh->nlmsg_len, 0, reinterpret_cast<const sockaddr *>(&kernel), sizeof kernel) == -1)
        return -1;
    return 0;
}

static void
forget_read()
{
    divert.reads = divert.slot = 0;
    divert.offset = divert.length = 0;
    divert.truncated = false;
}

// Makes datagram `slot` of the last read the one handed out. A datagram
// that does not come from the kernel (another privileged socket can
// unicast to us) is dropped whole.
static void
take_slot(unsigned slot)
{
    const mmsghdr &header = divert.headers[slot];
    divert.slot = slot;
    divert.offset = 0;
    divert.length = std::min<std::size_t>(header.msg_len, receive_size);
    divert.truncated = (header.msg_hdr.msg_flags & MSG_TRUNC) != 0 || header.msg_len > receive_size;
    if (divert.senders[slot].nl_pid != 0)
        divert.length = 0;
}

// Points each of the run's headers at its buffer and sender once: a
// receive leaves them so and writes only the lengths and flags.
static void
set_up_headers()
{
    for (unsigned i = 0; i < divert_run; i++) {
        divert.vectors[i] = {divert.buffers[i].data(), receive_size};
        divert.headers[i] = {};
        divert.headers[i].msg_hdr.msg_name = &divert.senders[i];
        divert.headers[i].msg_hdr.msg_iov = &divert.vectors[i];
        divert.headers[i].msg_hdr.msg_iovlen = 1;
    }
}

// Replaces the buffered messages with those of one new read: up to a run of
// datagrams, as many as wait (flags MSG_DONTWAIT), or at least one
// (MSG_WAITFORONE).
static int
read_messages(int fd, int flags)
{
    forget_read();
    // The one field a receive writes that it also reads.
    for (unsigned i = 0; i < divert_run; i++)
        divert.headers[i].msg_hdr.msg_namelen = sizeof divert.senders[i];
    int n = recvmmsg(fd, divert.headers.data(), divert_run, flags | MSG_TRUNC, nullptr);
    if (n == -1)
        return -1;
    divert.reads = static_cast<unsigned>(n);
    if (n > 0)
        take_slot(0);
    return 0;
}

// The next whole message of the datagram handed out, or nullptr when what
// is left is not one (the datagram is then used up).
static const nlmsghdr *
next_message()
{
    auto *nlh = reinterpret_cast<const nlmsghdr *>(divert.buffers[divert.slot].data() + divert.offset);
    std::size_t left = divert.length - divert.offset;
    if (!mnl_nlmsg_ok(nlh, static_cast<int>(left))) {
        divert.offset = divert.length;
        return nullptr;
    }
    divert.offset += std::min<std::size_t>(NLMSG_ALIGN(nlh->nlmsg_len), left);
    return nlh;
}

namespace {
enum class family { none, ipv4, ipv6 };
}  // namespace

// nfgen_family names the family of the rule that queued the packet, not
// what the payload is; the link-layer protocol does. An IPv4 datagram's
// version nibble is not looked at: whatever an IPv4 rule passed is counted
// as it stands. An IPv6 one must say 6, since its fields are read at other
// offsets. Without a link-layer protocol a payload counts as IPv4.
static family
payload_family(const nlattr *payload, bool have_hw_protocol, std::uint16_t hw_protocol)
{
    if (payload == nullptr || mnl_attr_get_payload_len(payload) == 0)
        return family::none;
    if (!have_hw_protocol || hw_protocol == ethertype_ipv4)
        return family::ipv4;
    auto *first = static_cast<const std::uint8_t *>(mnl_attr_get_payload(payload));
    if (hw_protocol == ethertype_ipv6 && first[0] >> 4 == 6)
        return family::ipv6;
    return family::none;
}

// The copy is shorter than most datagrams (the copy range, a rule's snap
// length): callers count from the IP total length.
static ssize_t
copy_payload(const nlattr *payload, std::span<std::uint8_t> buffer)
{
    std::size_t size = std::min<std::size_t>(mnl_attr_get_payload_len(payload), buffer.size());
    std::memcpy(buffer.data(), mnl_attr_get_payload(payload), size);
    return static_cast<ssize_t>(size);
}

// Both families number their messages, NFQUEUE from 1 and NFLOG (asked
// for) from 0, and a message the kernel could not deliver leaves a gap.
static void
note_number(std::uint32_t number)
{
    std::uint32_t gap = number - divert.next_number;
    if (static_cast<std::int32_t>(gap) < 0)
        return;  // older than one seen: not ours to count
    divert.lost += gap;
    divert.next_number = number + 1;
}

/*
 * One NFQNL_MSG_VERDICT_BATCH accepts every packet still queued whose id is
 * not after answer_upto, and that is exactly the run handed back since the
 * last flush (Linux 6.1, net/netfilter/nfnetlink_queue.c):
 * - __nfqnl_enqueue_packet() numbers a packet (++id_sequence) and unicasts
 *   its message under the queue's lock, and puts the packet on queue_list
 *   only if the unicast succeeded. A message that did not fit our buffer
 *   (ENOBUFS) is a packet dropped there (nf_queue() frees it), never an id
 *   left queued; a packet is on the list only when its message is in our
 *   socket, and they arrive in id order.
 * - nfqnl_recv_verdict_batch() dequeues from the head of queue_list while
 *   !nfq_id_after(entry->id, maxid), so it covers no packet whose message
 *   we have not read yet, and a dequeued packet is never covered again.
 * Packets of no family of ours are part of the run as well: they are
 * accepted here, uncounted.
 */
static int
send_verdicts(int fd)
{
    alignas(nlmsghdr) char request[64];
    nlmsghdr *nlh = nfq_nlmsg_put(request, NFQNL_MSG_VERDICT_BATCH, divert.port);
    nfq_nlmsg_verdict_put(nlh, static_cast<int>(divert.answer_upto), NF_ACCEPT);
    divert.unflushed = 0;
    return send_to_kernel(fd, nlh);
}

static int
answer(int fd, std::uint32_t packet_id)
{
    divert.answer_upto = packet_id;
    if (++divert.unflushed < verdict_run)
        return 0;
    return send_verdicts(fd);
}

// A queued packet that is neither IPv4 nor IPv6 (a bridge or ARP rule on
// the same queue number) is accepted here and never reaches the daemon.
static ssize_t
take_queue_packet(int fd, const nlmsghdr *nlh, std::span<std::uint8_t> buffer, divert_datagram *datagram)
{
    nlattr *attr[NFQA_MAX + 1] = {};
    if (nfq_nlmsg_parse(nlh, attr) < 0 || attr[NFQA_PACKET_HDR] == nullptr ||
        mnl_attr_get_payload_len(attr[NFQA_PACKET_HDR]) < sizeof(nfqnl_msg_packet_hdr))
        return 0;
    nfqnl_msg_packet_hdr header;
    std::memcpy(&header, mnl_attr_get_payload(attr[NFQA_PACKET_HDR]), sizeof header);
    std::uint32_t packet_id = ntohl(header.packet_id);
    note_number(packet_id);
    // The kernel says how long the packet is only when it cut the copy.
    std::uint32_t length = attr[NFQA_CAP_LEN] != nullptr   ? ntohl(mnl_attr_get_u32(attr[NFQA_CAP_LEN]))
                           : attr[NFQA_PAYLOAD] != nullptr ? mnl_attr_get_payload_len(attr[NFQA_PAYLOAD])
                                                           : 0;

    family found = payload_family(attr[NFQA_PAYLOAD], true, ntohs(header.hw_protocol));
    if (found == family::none)
        return answer(fd, packet_id) == -1 ? -1 : 0;
    datagram->number = packet_id;
    datagram->length = length;
    datagram->ipv6 = found == family::ipv6;
    return copy_payload(attr[NFQA_PAYLOAD], buffer);
}

static ssize_t
take_log_packet(const nlmsghdr *nlh, std::span<std::uint8_t> buffer, divert_datagram *datagram)
{
    nlattr *attr[NFULA_MAX + 1] = {};
    if (nflog_nlmsg_parse(nlh, attr) < 0)
        return 0;
    std::uint32_t seq = attr[NFULA_SEQ] != nullptr ? ntohl(mnl_attr_get_u32(attr[NFULA_SEQ])) : 0;
    if (attr[NFULA_SEQ] != nullptr)
        note_number(seq);
    bool have_header = attr[NFULA_PACKET_HDR] != nullptr &&
                       mnl_attr_get_payload_len(attr[NFULA_PACKET_HDR]) >= sizeof(nfulnl_msg_packet_hdr);
    std::uint16_t hw_protocol = 0;
    if (have_header) {
        nfulnl_msg_packet_hdr header;
        std::memcpy(&header, mnl_attr_get_payload(attr[NFULA_PACKET_HDR]), sizeof header);
        hw_protocol = ntohs(header.hw_protocol);
    }
    family found = payload_family(attr[NFULA_PAYLOAD], have_header, hw_protocol);
    if (found == family::none)
        return 0;
    datagram->number = seq;
    datagram->ipv6 = found == family::ipv6;
    // NFLOG never says how long a packet is; a copy shorter than the range
    // asked for is the whole packet (unless the rule cut it shorter still).
    std::uint32_t copied = mnl_attr_get_payload_len(attr[NFULA_PAYLOAD]);
    datagram->length = copied < copy_range ? copied : 0;
    return copy_payload(attr[NFULA_PAYLOAD], buffer);
}

// Close-on-exec because a program run from the daemon would keep the
// queue bound after the daemon is gone; forked children share it anyway.
int
divert_open()
{
    int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_NETFILTER);
    if (fd == -1)
        return -1;
    sockaddr_nl local{};
    local.nl_family = AF_NETLINK;
    if (bind(fd, reinterpret_cast<const sockaddr *>(&local), sizeof local) == -1)
        return close_failing(fd, errno);
    // Without CAP_NET_ADMIN the plain option still gets rmem_max; either way
    // a smaller buffer only means earlier ENOBUFS, never a failed start.
    int size = default_receive_buffer;
    if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) == -1)
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    set_up_headers();
    forget_read();
    return fd;
}

/*
 * The kernel acks the config before sendto returns, but once the queue or
 * group exists packets may be queued to us ahead of the ack. A read of
 * packet messages therefore proves the bind as well as the ack would; it
 * stays buffered for divert_receive, and the ack that follows comes out
 * there as a message without a datagram.
 */
int
divert_bind(int fd, std::uint16_t port, bool pass_back)
{
    alignas(nlmsghdr) char request[256] = {};
    nlmsghdr *nlh;
    if (pass_back) {
        nlh = nfq_nlmsg_put(request, NFQNL_MSG_CONFIG, port);
        nfq_nlmsg_cfg_put_cmd(nlh, AF_UNSPEC, NFQNL_CFG_CMD_BIND);
        nfq_nlmsg_cfg_put_params(nlh, NFQNL_COPY_PACKET, copy_range);
        nfq_nlmsg_cfg_put_qmaxlen(nlh, queue_maxlen);
        // GSO and GRO packets whole, as the rule that queued them counted
        // them: one packet of its whole length. Without this the kernel
        // segments each in software before queueing it, which costs the
        // traffic most of its rate and the daemon a count per segment.
        // Their checksums may be left to the device (NFQA_SKB_CSUMNOTREADY);
        // that matters only to a verdict that writes the packet back, and
        // ours never does.
        mnl_attr_put_u32(nlh, NFQA_CFG_FLAGS, htonl(NFQA_CFG_F_GSO));
        mnl_attr_put_u32(nlh, NFQA_CFG_MASK, htonl(NFQA_CFG_F_GSO));
    } else {
        // Batched as above; a rule's own threshold replaces ours. The
        // sequence number becomes the datagram's, so that gaps show copies
        // lost to ENOBUFS.
        nlh = nflog_nlmsg_put_header(request, NFULNL_MSG_CONFIG, AF_UNSPEC, port);
        nflog_attr_put_cfg_cmd(nlh, NFULNL_CFG_CMD_BIND);
        nflog_attr_put_cfg_mode(nlh, NFULNL_COPY_PACKET, copy_range);
        mnl_attr_put_u32(nlh, NFULA_CFG_QTHRESH, htonl(log_batch));
        mnl_attr_put_u32(nlh, NFULA_CFG_TIMEOUT, htonl(divert_hold_ms / 10));
        mnl_attr_put_u32(nlh, NFULA_CFG_NLBUFSIZ, htonl(log_nlbufsiz));
        mnl_attr_put_u16(nlh, NFULA_CFG_FLAGS, htons(NFULNL_CFG_F_SEQ));
    }
    nlh->nlmsg_flags |= NLM_F_ACK;
    nlh->nlmsg_seq = ++divert.config_seq;
    divert.port = port;
    divert.pass_back = pass_back;
    forget_read();
    divert.unflushed = 0;
    divert.next_number = pass_back ? 1 : 0;
    divert.lost = 0;
    if (send_to_kernel(fd, nlh) == -1)
        return -1;

    std::uint16_t packet_type = pass_back ? queue_packet_type : log_packet_type;
    for (;;) {
        // An overrun here means packets filled the buffer: the next read
        // brings one of them.
        if (read_messages(fd, MSG_WAITFORONE) == -1) {
            if (errno == ENOBUFS || errno == EINTR)
                continue;
            return -1;
        }
        // What comes before the first packet or our ack is not ours; what
        // comes after it stays for divert_receive.
        for (unsigned slot = 0; slot < divert.reads; slot++) {
            take_slot(slot);
            auto *first = reinterpret_cast<const nlmsghdr *>(divert.buffers[slot].data());
            if (!mnl_nlmsg_ok(first, static_cast<int>(divert.length)))
                continue;
            if (first->nlmsg_type == packet_type)
                return 0;
            if (first->nlmsg_type == NLMSG_ERROR && first->nlmsg_seq == divert.config_seq &&
                mnl_nlmsg_get_payload_len(first) >= sizeof(nlmsgerr)) {
                auto *ack = static_cast<const nlmsgerr *>(mnl_nlmsg_get_payload(first));
                divert.offset = divert.length;
                divert.truncated = false;
                if (ack->error == 0)
                    return 0;
                errno = -ack->error;
                return -1;
            }
        }
    }
}

ssize_t
divert_receive(int fd, std::span<std::uint8_t> buffer, divert_datagram *datagram)
{
    *datagram = divert_datagram{};
    if (!divert_pending()) {
        if (read_messages(fd, MSG_DONTWAIT) == -1)
            return -1;
        if (divert.reads == 0) {
            errno = EAGAIN;
            return -1;
        }
    }
    std::uint16_t packet_type = divert.pass_back ? queue_packet_type : log_packet_type;
    for (;;) {
        while (divert.offset < divert.length) {
            const nlmsghdr *nlh = next_message();
            if (nlh == nullptr)
                break;
            if (nlh->nlmsg_type != packet_type)
                continue;
            ssize_t size = divert.pass_back ? take_queue_packet(fd, nlh, buffer, datagram)
                                            : take_log_packet(nlh, buffer, datagram);
            if (size != 0)
                return size;
        }
        // Whatever the kernel cut off is lost; say so once the whole
        // messages before it are out.
        if (divert.truncated) {
            divert.truncated = false;
            errno = EMSGSIZE;
            return -1;
        }
        if (divert.slot + 1 >= divert.reads) {
            forget_read();
            return 0;
        }
        take_slot(divert.slot + 1);
    }
}

bool
divert_run_full()
{
    return divert.reads == divert_run;
}

int
divert_pass(int fd, const divert_datagram &datagram)
{
    if (!divert.pass_back) {
        errno = EOPNOTSUPP;
        return -1;
    }
    return answer(fd, datagram.number);
}

int
divert_flush(int fd)
{
    return divert.unflushed == 0 ? 0 : send_verdicts(fd);
}

bool
divert_pending()
{
    return divert.offset < divert.length || divert.truncated || divert.slot + 1 < divert.reads;
}

std::uint32_t
divert_take_lost()
{
    return std::exchange(divert.lost, 0);
}

/*
 * The kernel destroys the instance within our sendto: it first sends the
 * batch it holds (__instance_destroy flushes inst->skb), then the ack, both
 * into our socket before sendto returns. No copy is made for us after.
 */
int
divert_unbind(int fd)
{
    if (divert.pass_back) {
        errno = EOPNOTSUPP;
        return -1;
    }
    alignas(nlmsghdr) char request[64] = {};
    nlmsghdr *nlh = nflog_nlmsg_put_header(request, NFULNL_MSG_CONFIG, AF_UNSPEC, divert.port);
    nflog_attr_put_cfg_cmd(nlh, NFULNL_CFG_CMD_UNBIND);
    nlh->nlmsg_flags |= NLM_F_ACK;
    nlh->nlmsg_seq = ++divert.config_seq;
    return send_to_kernel(fd, nlh);
}

// The daemon's side of an acknowledged dump, held to the exchange of
// tests/golden/frames.txt that the collector's tests read too: the hello
// it waits for, the frame it writes for the golden period, and the
// acknowledgement it takes.
#include "framing.h"
#include "golden_frames.h"
#include "listing_fixture.h"
#include "protocol.h"
#include "settings.h"

#include <cstring>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

class framing_test : public listing_test {};

// The golden exchange's text with its run replaced by this run's name:
// the daemon names its run by its start, which a test cannot choose.
std::string
with_run(std::string text, const std::string &run)
{
    const std::string golden_run = "1798718400.123456789";
    for (std::size_t at; (at = text.find(golden_run)) != std::string::npos;)
        text.replace(at, golden_run.size(), run);
    return text;
}

// What fd brings until it has `size` bytes, or ends, or stays silent for
// ten seconds.
std::string
read_some(int fd, std::size_t size)
{
    std::string got;
    char buf[4096];
    pollfd ready{fd, POLLIN, 0};
    while (got.size() < size && poll(&ready, 1, 10'000) == 1) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0)
            break;
        got.append(buf, std::size_t(n));
    }
    return got;
}

// The golden period in the table, framed by a dump child into a
// connection: the frame is the golden one byte for byte (but for the run,
// and for the lost line, which only a stop record of the run before
// brings), and the golden acknowledgement ends the child's work as
// acknowledged: it closes and ends well. Another period's acknowledgement
// is refused: the child then sets the period aside, which a test has no
// directory for, and ends with status 1.
TEST_F(framing_test, the_golden_exchange)
{
    auto lines = golden_frames();
    ASSERT_EQ(lines.size(), 7u) << "tests/golden/frames.txt unread or changed";
    EXPECT_EQ(lines["hello"], frame_hello_line);
    settings.ipfw_port = 8000;
    record(ipv4_packet(host_a, host_b, 6, 40, tcp_ports(1025, 80)), 12, 5400);
    overflow_packets = 3;
    overflow_bytes = 120;
    start_periods();
    period_now = {7, 1798718100, 1798718400};
    char name[64];
    period_text(name, 7, '\t');
    const std::string run(name, std::strchr(name, '\t'));
    const std::string frame =
        with_run(lines["period"] + lines["record"] + lines["threshold"] + lines["end"], run);
    struct ack_case {
        const char *name;
        std::string ack;
        int status;
    };
    const std::string ack = with_run(lines["ack"], run);
    std::string other = ack;
    other[other.size() - 2] = '8';  // the number before the newline
    const ack_case cases[] = {
        {"the golden acknowledgement", ack, 0},
        {"another period's", other, 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        int ends[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
        pid_t child = fork();
        if (child == 0) {
            close(ends[0]);
            serve_framed(ends[1]);
            _exit(0);
        }
        close(ends[1]);
        EXPECT_EQ(read_some(ends[0], frame.size()), frame);
        EXPECT_EQ(write(ends[0], c.ack.data(), c.ack.size()), ssize_t(c.ack.size()));
        EXPECT_EQ(read_some(ends[0], 1), "");  // closed
        int status = -1;
        EXPECT_EQ(waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), c.status);
        close(ends[0]);
    }
}

}  // namespace

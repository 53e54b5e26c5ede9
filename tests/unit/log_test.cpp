// The port before each line and "%m" as the caller's errno, for a format
// of a line's length and for one too long for log_port's own buffer.
#include "log.h"
#include "test_support.h"

#include <cerrno>
#include <string>

#define x10 "xxxxxxxxxx"
#define x100 x10 x10 x10 x10 x10 x10 x10 x10 x10 x10

TEST_F(table_test, log_port_puts_the_port_first_and_keeps_errno_for_m)
{
    const std::string long_tail(600, 'x');
    struct log_case {
        const char *name;
        void (*log)();
        const char *expected_tail;
    };
    const log_case cases[] = {
        {"a line's length", [] { log_port(LOG_ERR, "can't open %s: %m", "/var/log/x"); }, ""},
        {"longer than the buffer",
         [] { log_port(LOG_ERR, "can't open %s: %m " x100 x100 x100 x100 x100 x100, "/var/log/x"); },
         long_tail.c_str()},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        logged().clear();
        errno = ENOENT;
        c.log();
        ASSERT_EQ(logged().size(), 1u);
        EXPECT_EQ(logged()[0].priority, LOG_ERR);
        std::string expected = "(port 8000) can't open /var/log/x: No such file or directory";
        if (*c.expected_tail != '\0')
            expected += std::string(" ") + c.expected_tail;
        EXPECT_EQ(logged()[0].text, expected);
    }
}

// The kept texts are what the log watchers match: a changed letter is a
// silent break for them.
TEST_F(table_test, kept_log_texts_stand_as_they_always_did)
{
    EXPECT_STREQ(log_text_failed, "fd_printf: vasprintf() failed");
    EXPECT_STREQ(log_short_write, "fd_printf: short write");
    EXPECT_STREQ(log_no_memory, "malloc");
    EXPECT_STREQ(log_unknown_command, "uknown signal received - ignored");
    EXPECT_STREQ(log_socket_failed, "socket(IP_DIVERT)");
}

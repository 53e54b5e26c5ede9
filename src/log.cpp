// The daemon's log: the port prefix put before each syslog line, and the
// kept texts. Touches nothing but syslog, and reads errno before anything
// here can change it, so that "%m" names the caller's error.
#include "log.h"

#include "settings.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <syslog.h>

const char log_text_failed[] = "fd_printf: vasprintf() failed";
const char log_short_write[] = "fd_printf: short write";
const char log_no_memory[] = "malloc";
const char log_unknown_command[] = "uknown signal received - ignored";
const char log_socket_failed[] = "socket(IP_DIVERT)";

void
log_port(int level, const char *format, ...)
{
    int saved = errno;
    // The prefix goes into the format, so that syslog itself reads "%m"
    // and the arguments, and nothing is allocated here: the line that says
    // memory ran out must still go out. A format too long for the buffer
    // (none is) is formatted first.
    char with_port[512];
    int length = std::snprintf(with_port, sizeof with_port, "(port %i) %s", settings.ipfw_port, format);
    errno = saved;
    va_list ap;
    va_start(ap, format);
    if (length > 0 && static_cast<std::size_t>(length) < sizeof with_port) {
        // The caller's literal, checked at its call, behind the prefix.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
        vsyslog(level, with_port, ap);
#pragma GCC diagnostic pop
    } else {
        char *text = nullptr;
        if (vasprintf(&text, format, ap) >= 0) {
            syslog(level, "(port %i) %s", settings.ipfw_port, text);
            std::free(text);
        }
    }
    va_end(ap);
}

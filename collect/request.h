// Asking the daemon for one period over its dump-request socket: the
// socket trusted as root's, the hello, the dump read into the spool (a
// plain one) or memory (a framed one, checked against its last line), and
// the acknowledgement once the period is committed. Nothing here touches
// the database.
#pragma once

#include "collect_options.h"
#include "frame.h"
#include "period.h"

#include <vector>

// A dump being read: the connection stays open after a framed period until
// the period is committed and acknowledged.
struct request {
    int fd = -1;
    bool framed = false;
    frame_head head;
};

// One period from the daemon: 0 when it was requested (spooled, or held in
// memory when the spool failed), -1 when no request reached the daemon or
// a framed period was not read whole. A framed period leaves r.fd open for
// its acknowledgement.
int request_period(const collect_options &o, int spool, std::vector<period> &held, request &r);
// The acknowledgement of a committed framed period; the daemon's child
// then ends without setting the period aside. Closes r.fd.
void acknowledge(request &r, bool committed);

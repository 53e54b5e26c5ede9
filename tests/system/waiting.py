"""How long a system test waits, and for what: the bound on a wait for
something that is expected to happen (WAIT), the poll for a condition
(wait_for), and the clock the daemon reads, for bounds on the times it
takes. harness.py gives these to the tests under its own name too."""

import time

# How long a wait for something that is expected to happen may take before
# the test fails. It bounds a failure only, so it is generous: under a
# loaded CI machine (several test processes, a traced or sanitized daemon)
# a capture of 70 packets once took more than 5 s.
WAIT = 20


CLOCK_REALTIME_COARSE = 5  # <linux/time.h>; Python's time module lacks the name


def daemon_clock():
    """The seconds since the epoch as the daemon's time(2) reads them: glibc
    reads the coarse clock, which may lag time.time() by a tick, so a lower
    bound on a time the daemon takes must come from this clock (an upper
    bound may come from time.time(), which is never behind it)."""
    return int(time.clock_gettime(CLOCK_REALTIME_COARSE))


def clear_of_midnight(margin=30):
    """Returns once the UTC day has at least `margin` seconds left, waiting
    past its end if need be: a test that names a file by the day or year
    as the daemon (with TZ=UTC) will name it must not straddle midnight."""
    left = 86400 - time.time() % 86400
    if left < margin:
        time.sleep(left + 0.1)


def wait_for(predicate, timeout, what):
    """The first truthy value of predicate(), polled until `timeout` seconds
    have passed; AssertionError naming `what` when none came."""
    # pytest leaves the frames that set this out of a failure's traceback,
    # here and in the sandbox's waiting methods.
    __tracebackhide__ = True
    deadline = time.monotonic() + timeout
    pause = 0.005
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() >= deadline:
            raise AssertionError(f"timed out after {timeout} s waiting for {what}")
        time.sleep(pause)
        pause = min(pause * 2, 0.05)

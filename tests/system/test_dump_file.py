"""The dump file itself, end to end: a lock another process holds on it,
waited for while the daemon counts on, and only for a bounded time unless
its holder keeps writing; the names a pattern gives, one file per dump with
seconds in it, and their limits; and a file that cannot be opened (a
missing directory, a planted or dangling link, a FIFO without a reader),
whose records stay for the next dump. The traffic and the expected lines
come from the model in test_dump.
"""

import errno
import fcntl
import os
import re
import signal
import stat
import syslog
import time

import pytest

import harness
from test_dump import (DUMP, ECHO_C, PIDFILE, PORT, TCP_B, UDP_A, dump, dumped_text, mode_of, open_files,
                       pass_through, period, queue_pairs, render, stop)

# Run once more against the sanitized daemon by scripts/check.
pytestmark = pytest.mark.sanitized


# --- the lock -------------------------------------------------------------------

def _parent_of(pid):
    with open(f"/proc/{pid}/stat") as f:
        return int(f.read().rsplit(")", 1)[1].split()[1])


def _dump_writer(sb, daemon):
    """The daemon's child that holds the dump file open, if there is one."""
    for pid in sb.processes():
        try:
            if pid != daemon and _parent_of(pid) == daemon and DUMP in open_files(pid):
                return pid
        except FileNotFoundError:
            pass
    return None


def test_dump_waits_for_the_file_lock_while_the_daemon_counts_on(sb):
    # An existing file keeps its mode and what it held.
    host = sb.path(DUMP)
    host.write_text("earlier line\n")
    host.chmod(0o644)
    first, later = [UDP_A, ECHO_C], [TCP_B, ECHO_C, ECHO_C]
    queue_pairs(sb, first + later)
    daemon = sb.start_daemon(["-p", PORT])
    pass_through(sb, first)

    with open(host, "a") as held:
        fcntl.flock(held, fcntl.LOCK_EX)
        mark = sb.log_mark()
        sb.signal(signal.SIGHUP)
        writer = harness.wait_for(lambda: _dump_writer(sb, daemon), harness.WAIT, "a dump writer")
        # The daemon started a new period at the fork, not when the writer ends.
        pass_through(sb, later)
        assert host.read_text() == "earlier line\n"
        assert not [r for r in sb.logs[mark:] if "accounting dumped" in r.text]
        fcntl.flock(held, fcntl.LOCK_UN)

    expected_first = period(first)
    record = sb.wait_log("accounting dumped", after=mark)
    assert record.text == dumped_text(DUMP, expected_first)
    assert record.pid == writer
    assert host.read_text() == "earlier line\n" + render(expected_first)
    assert not [r for r in sb.logs[mark:] if "lock" in r.text]

    expected_later = period(later)
    dump(sb, totals=expected_later)
    assert host.read_text() == "earlier line\n" + render(expected_first) + render(expected_later)
    assert mode_of(host) == 0o644
    assert stop(sb) == 0


# Seconds a writer waits for the lock: 5, shortened for these tests.
LOCK_WAIT = 2


# A lock that is never released costs a dump some seconds, never the period:
# the writer (the child, or at stop in socket mode the daemon itself) then
# writes all the same and says so.
@pytest.mark.parametrize("args, sig", [([], signal.SIGHUP), (["-s"], signal.SIGTERM)],
                         ids=["dump writer", "stop in socket mode"])
def test_dump_written_after_a_bounded_wait_for_a_foreign_lock(sb, args, sig):
    traffic = [UDP_A, TCP_B, UDP_A]
    queue_pairs(sb, traffic)
    daemon = sb.start_daemon(["-p", PORT, *args], env=harness.shortened(lock_wait_seconds=LOCK_WAIT))
    pass_through(sb, traffic)
    expected = period(traffic)
    host = sb.path(DUMP)
    host.touch()
    with open(host, "a") as held:
        fcntl.flock(held, fcntl.LOCK_EX)
        mark = sb.log_mark()
        began = time.monotonic()
        sb.signal(sig)
        warning = sb.wait_log("still locked", after=mark, timeout=LOCK_WAIT + 10)
        assert time.monotonic() - began >= LOCK_WAIT
        assert warning.text == (f"(port {PORT}) {DUMP} still locked after {LOCK_WAIT} s; "
                                "writing without the lock")
        assert warning.level == syslog.LOG_WARNING
        record = sb.wait_log("accounting dumped", after=mark)
        assert record.text == dumped_text(DUMP, expected)
        assert record.pid == warning.pid
        assert host.read_text() == render(expected)
        if sig == signal.SIGTERM:
            assert warning.pid == daemon
            assert sb.wait_gone() == 0
            sb.wait_log("accounting stopped", after=mark)
            assert not sb.path(PIDFILE).exists()
    if sig == signal.SIGHUP:
        assert warning.pid != daemon
        dump(sb, totals=(0, 0))
        assert stop(sb) == 0


# A holder that keeps the file growing is a writer at work (a dump of a
# million records takes seconds): it is waited for past the bound, and the
# dump follows its last line instead of mixing with it.
def test_a_writer_at_work_is_waited_for_past_the_bound(sb):
    traffic = [UDP_A, TCP_B]
    queue_pairs(sb, traffic)
    sb.start_daemon(["-p", PORT], env=harness.shortened(lock_wait_seconds=LOCK_WAIT))
    pass_through(sb, traffic)
    host = sb.path(DUMP)
    host.touch()
    lines = [f"line {i} of a long dump\n" for i in range(LOCK_WAIT * 3)]
    with open(host, "a") as held:
        fcntl.flock(held, fcntl.LOCK_EX)
        mark = sb.log_mark()
        sb.signal(signal.SIGHUP)
        for line in lines:  # half a second apart: longer than the bound in all
            held.write(line)
            held.flush()
            time.sleep(0.5)
        fcntl.flock(held, fcntl.LOCK_UN)
    sb.wait_log("accounting dumped", after=mark, timeout=LOCK_WAIT + 5)
    assert not [r for r in sb.logs[mark:] if "still locked" in r.text]
    assert host.read_text() == "".join(lines) + render(period(traffic))
    assert stop(sb) == 0


# --- names ------------------------------------------------------------------

# The name follows the daemon's local time: here five hours east of UTC.
ZONE, ZONE_OFFSET = "NTL-5", 5 * 3600


def local_name(pattern, when):
    return time.strftime(pattern, time.gmtime(when + ZONE_OFFSET))


def test_seconds_in_the_pattern_make_one_file_per_dump(sb):
    pattern = "/var/log/d.%H%M%S"
    batches = [[UDP_A, UDP_A], [TCP_B]]
    queue_pairs(sb, batches[0] + batches[1])
    sb.start_daemon(["-p", PORT, "-f", pattern], env={"TZ": ZONE})
    names = []
    for batch in batches:
        if names:
            # The next dump must fall into a later second than the last one
            # by the daemon's clock.
            last = int(time.time())
            harness.wait_for(lambda: harness.daemon_clock() > last, 2, "the next second")
        pass_through(sb, batch)
        before = harness.daemon_clock()
        record = dump(sb)
        after = int(time.time())
        name = re.fullmatch(rf"\(port {PORT}\) accounting dumped to (\S+) \(\d+ packets, "
                            rf"\d+ bytes\)", record.text).group(1)
        assert name in {local_name(pattern, t) for t in range(before, after + 1)}
        names.append(name)
    assert names[0] != names[1]
    for name, batch in zip(names, batches):
        host = sb.path(name)
        assert host.read_text() == render(period(batch))
        assert mode_of(host) == 0o600
    assert sorted(p.name for p in sb.path("/var/log").iterdir()) == sorted(
        os.path.basename(n) for n in names)
    assert stop(sb) == 0


def _long_pattern(length):
    """A pattern whose expansion is `length` characters: six directories of
    200 characters ("%0200C": the century, zero-padded) and a last part."""
    head = "/var/log/"
    last = length - len(head) - 6 * 201
    pattern = head + "/".join(["%0200C"] * 6) + f"/%0{last}C"
    expanded = time.strftime(pattern)
    assert len(expanded) == length and len(pattern) < 1024
    return pattern, expanded


# An invalid TZ leaves the zone without a name: "%Z" expands to nothing.
@pytest.mark.parametrize("length, env", [(1280, {}), (1281, {}), (0, {"TZ": "A0"})],
                         ids=["1280 characters", "1281 characters", "empty"])
def test_dump_name_limits(sb, length, env):
    if length:
        pattern, expanded = _long_pattern(length)
        directory = sb.path(os.path.dirname(expanded))
        directory.mkdir(parents=True)
    else:
        pattern, expanded, directory = "%Z", "", sb.path("/var/log")
    queue_pairs(sb, [UDP_A])
    if not 0 < length <= 1280:
        # Never a name to write to: refused at the start, which would else
        # lose every period.
        reason = os.strerror(errno.ENAMETOOLONG) if length else "the pattern expands to an empty name"
        refused = sb.run([sb.nettald, "-d", "-p", PORT, "-f", pattern], env=env)
        assert (refused.returncode, refused.stderr) == (1, f"nettald: dump file {pattern}: {reason}\n")
        assert list(directory.iterdir()) == []
        return
    sb.start_daemon(["-p", PORT, "-f", pattern], env=env)
    pass_through(sb, [UDP_A, UDP_A])
    mark = sb.log_mark()
    sb.signal(signal.SIGHUP)
    record = sb.wait_log(re.compile("accounting dumped|can't open"), after=mark)
    if 0 < length <= 1280:
        assert record.text == dumped_text(expanded, (2, 200))
        assert sb.path(expanded).read_text() == render(period([UDP_A, UDP_A]))
    else:
        reason = os.strerror(errno.ENAMETOOLONG) if length else "the pattern expands to an empty name"
        assert record.text == f"(port {PORT}) can't open {pattern}: {reason}"
        assert record.level == syslog.LOG_ERR
        assert list(directory.iterdir()) == []
    assert stop(sb) == 0


# --- a dump file that cannot be opened ----------------------------------------

def _missing_directory(sb):
    """The pattern, the error, how to make the next dump possible, and what
    to do once the daemon runs: the directory goes after the start, which
    refuses a pattern whose directory is missing."""
    target = "/var/log/later/nettal"
    sb.path("/var/log/later").mkdir()
    return (["-f", target], target, errno.ENOENT,
            lambda: sb.path("/var/log/later").mkdir(), lambda: sb.path("/var/log/later").rmdir())


def _planted_symlink(sb):
    victim = sb.path("/var/log/victim")
    victim.write_text("not to be touched\n")
    link = sb.path(DUMP)
    link.symlink_to("/var/log/victim")
    mode = mode_of(victim)

    def remove():
        link.unlink()
        assert victim.read_text() == "not to be touched\n"
        assert mode_of(victim) == mode
    return [], DUMP, errno.ELOOP, remove


def _dangling_symlink(sb):
    link = sb.path(DUMP)
    link.symlink_to("/var/log/made-through-the-link")

    def remove():
        link.unlink()
        assert not sb.path("/var/log/made-through-the-link").exists()
    return [], DUMP, errno.ELOOP, remove


def _fifo_without_reader(sb):
    # Opening it for writing would wait for a reader; in divert mode the
    # host's diverted traffic would wait with the daemon.
    fifo = sb.path(DUMP)
    os.mkfifo(fifo, 0o600)

    def remove():
        assert stat.S_ISFIFO(os.lstat(fifo).st_mode)
        fifo.unlink()
    return [], DUMP, errno.ENXIO, remove


@pytest.mark.parametrize("obstacle", [_missing_directory, _planted_symlink, _dangling_symlink,
                                      _fifo_without_reader],
                         ids=["missing directory", "symbolic link", "dangling symbolic link",
                              "FIFO without a reader"])
def test_unopenable_dump_file_keeps_the_records_for_the_next_dump(sb, obstacle):
    args, name, error, clear, *after_start = obstacle(sb)
    first, second = [UDP_A, TCP_B, UDP_A], [UDP_A, ECHO_C]
    queue_pairs(sb, first + second)
    sb.start_daemon(["-p", PORT, "-v", *args])
    for step in after_start:
        step()
    pass_through(sb, first)

    mark = sb.log_mark()
    sb.signal(signal.SIGHUP)
    record = sb.wait_log("can't open", after=mark)
    assert record.text == f"(port {PORT}) can't open {name}: {os.strerror(error)}"
    assert record.level == syslog.LOG_ERR

    pass_through(sb, second)
    clear()
    both = period(first + second, verbose=True)
    dump(sb, name, totals=both)
    assert [r.text for r in sb.logs[mark:] if "accounting dumped" in r.text] == [
        dumped_text(name, both)]
    host = sb.path(name)
    assert host.read_text() == render(both)
    assert mode_of(host) == 0o600 and not host.is_symlink()
    assert stop(sb) == 0


# An operator's own FIFO in a directory of root's, with a reader on it, is a
# way to hand every period to another program: it receives the dump.
def test_dump_into_a_fifo_with_a_reader(sb):
    traffic = [UDP_A, TCP_B, UDP_A]
    queue_pairs(sb, traffic)
    fifo = sb.path("/var/log/pipe")
    os.mkfifo(fifo, 0o600)
    reader = sb.spawn(["cat", "/var/log/pipe"])

    def opening():  # blocked in openat: a reader of the FIFO from now on
        with open(f"/proc/{reader.pid}/syscall") as f, open(f"/proc/{reader.pid}/comm") as c:
            return c.read() == "cat\n" and f.read().split()[0] == "257"
    harness.wait_for(opening, harness.WAIT, "cat to open the FIFO")
    sb.start_daemon(["-p", PORT, "-f", "/var/log/pipe"])
    pass_through(sb, traffic)
    dump(sb, "/var/log/pipe", totals=period(traffic))
    assert reader.wait() == 0  # the writer closed: end of file
    assert reader.stdout == render(period(traffic))
    assert stop(sb) == 0

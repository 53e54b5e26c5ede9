"""Acknowledged dumps in socket mode: a client that says hello gets the
period between a first line that names it and a last line with its counts,
and the dump child keeps the period until the client acknowledges it;
without the acknowledgement the period is set aside whole in
/var/lib/nettald/unacked.<port>. A client of the old kind gets the plain
lines, byte for byte, and sees a clean end of file whatever it sent. A dump
child whose write fails logs what the period lost; the stop's final dump
into a FIFO whose reader stopped ends within a bound.
"""

import os
import re
import signal
import stat
import syslog
import time

import pytest

import harness
import protocol
from test_dump import (PORT, DUMP, PIDFILE, UDP_A, TCP_B, ECHO_C, many_flows, mode_of,
                       pass_through, period, queue_pairs, render, stop)

SOCKPATH = harness.sockpath(PORT)
UNACKED = protocol.set_aside_directory(PORT)
HELLO = protocol.HELLO
HELLO_WORD = protocol.FRAMES["hello"].split("\t")[0]

# Says hello (argv[3] seconds after the connect), reads the framed period to its last line and writes it out;
# then, as argv[2] says, acknowledges it, sends a wrong acknowledgement, or
# closes at once; reports whether the daemon then closed.
FRAMED_CLIENT = (f"HELLO, END, ACK = {protocol.HELLO!r}, {protocol.END.encode()!r}, {protocol.ACK.encode()!r}\n"
                 + r"""
import os, socket, sys, time
s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
s.connect(sys.argv[1])
time.sleep(float(sys.argv[3]) if len(sys.argv) > 3 else 0)
s.sendall(HELLO)
data = b""
while not (data.endswith(b"\n") and data.split(b"\n")[-2].startswith(END)):
    chunk = s.recv(65536)
    if not chunk:
        break
    data += chunk
sys.stdout.buffer.write(data)
sys.stdout.flush()
head = data.split(b"\n")[0].split(b"\t")
if sys.argv[2] == "later":  # acknowledged once /tmp/go exists
    print("read", file=sys.stderr, flush=True)
    while not os.path.exists("/tmp/go"):
        time.sleep(0.01)
if sys.argv[2] in ("ack", "later"):
    s.sendall(ACK + head[2] + b"\t" + head[3] + b"\n")
elif sys.argv[2] == "wrong":
    s.sendall(ACK + head[2] + b"\t999\n")
if sys.argv[2] != "close":
    print("closed" if s.recv(1) == b"" else "more", file=sys.stderr)
""")


def framed(sb, how="ack", hello_after=0):
    result = sb.python(FRAMED_CLIENT, SOCKPATH, how, str(hello_after), check=True)
    return result.stdout, result.stderr


HEAD = re.compile(protocol.PERIOD + r"(\d+)\t(\d+\.\d{9})\t(\d+)\t(\d+)\t(\d+)\n")
# Beside the first line, in a run that follows a stop: what that stop lost.
LOST = re.compile(protocol.LOST + r"(\d+\.\d{9})\t(\d+)\t(\d+)\n")


def split_frame(text):
    """(head fields, record lines, end line) of a framed period."""
    head = HEAD.match(text)
    assert head, text
    body = text[head.end():]
    lost = LOST.match(body)
    if lost:
        body = body[lost.end():]
    records, end = body[:body.rindex(protocol.END)], body[body.rindex(protocol.END):]
    port, run, sequence, started, ended = head.groups()
    return (int(port), run, int(sequence), int(started), int(ended)), records, end


def end_line(p):
    return f"{protocol.END}{len(p.records)}\t{p.totals[0]}\t{p.totals[1]}\n"


def test_an_acknowledged_period_is_framed_and_kept_nowhere(sb):
    first, second = [UDP_A, TCP_B, UDP_A], [ECHO_C]
    queue_pairs(sb, first + second)
    sb.start_daemon(["-p", PORT, "-s"])
    assert (mode_of(sb.path(UNACKED)), os.lstat(sb.path(UNACKED)).st_uid) == (0o700, 0)
    heads = []
    for traffic in (first, second):
        pass_through(sb, traffic)
        mark = sb.log_mark()
        text, closing = framed(sb)
        assert closing == "closed\n"
        head, records, end = split_frame(text)
        assert (records, end) == (render(period(traffic)), end_line(period(traffic)))
        heads.append(head)
        record = sb.wait_log("accounting dumped", after=mark)
        n, size = period(traffic).totals
        assert record.text == (f"(port {PORT}) accounting dumped to {SOCKPATH} ({n} packets,"
                               f" {size} bytes, acknowledged)")
    # One run, numbered periods, each starting where the one before ended.
    (port, run, one, start1, end1), (_, run2, two, start2, end2) = heads
    assert (port, run2, one, two) == (PORT, run, 1, 2)
    assert start1 <= end1 == start2 <= end2
    assert os.listdir(sb.path(UNACKED)) == []
    assert not [r for r in sb.logs if "set aside" in r.text]
    assert stop(sb) == 0


# A collector descheduled for a moment between its connect and its hello,
# as on a loaded machine, still gets its period framed within the daemon's
# wait for a hello, not the plain dump that nothing would set aside. The
# wait is lengthened here so that the test's own scheduling cannot decide.
def test_a_hello_a_little_late_still_gets_the_period_framed(sb):
    traffic = [UDP_A, TCP_B]
    queue_pairs(sb, traffic)
    sb.start_daemon(["-p", PORT, "-s"], env=harness.shortened(hello_wait_ms=3000))
    pass_through(sb, traffic)
    text, closing = framed(sb, hello_after=0.5)
    assert closing == "closed\n"
    _, records, end = split_frame(text)
    assert (records, end) == (render(period(traffic)), end_line(period(traffic)))
    assert stop(sb) == 0


@pytest.mark.parametrize("how, why", [("close", "not acknowledged"),
                                      ("wrong", "not acknowledged")])
def test_a_period_not_acknowledged_is_set_aside_whole(sb, how, why):
    traffic = [UDP_A, TCP_B, UDP_A]
    queue_pairs(sb, traffic)
    sb.start_daemon(["-p", PORT, "-s", "-v"])
    pass_through(sb, traffic)
    mark = sb.log_mark()
    text, _ = framed(sb, how)
    record = sb.wait_log("set aside", after=mark)
    (_, run, sequence, _, _), _, _ = split_frame(text)
    n, size = period(traffic, verbose=True).totals
    assert record.text == (f"(port {PORT}) period {run}-{sequence} {why}: set aside in {UNACKED}"
                           f" ({n} packets, {size} bytes)")
    assert record.level == syslog.LOG_NOTICE
    assert os.listdir(sb.path(UNACKED)) == [f"{run}-{sequence}"]
    kept = sb.path(f"{UNACKED}/{run}-{sequence}")
    assert kept.read_text() == text  # framed the same way
    assert mode_of(kept) == 0o600
    assert not [r for r in sb.logs[mark:] if "accounting dumped" in r.text]
    # The next client gets the next period, not this one again.
    assert sb.request_dump(PORT) == ""
    assert stop(sb) == 0


# A client that sent anything but the hello, or nothing, gets the plain
# lines; and a dump whose client sent bytes ends in a clean end of file
# (the daemon reads them), not in a reset.
PLAIN_CLIENTS = {
    "the manual's socat": f"socat -u UNIX-CONNECT:{SOCKPATH} -",
    "socat sending a newline": f"echo | socat - UNIX-CONNECT:{SOCKPATH}",
    "another hello": f"printf '{HELLO_WORD}\\t2\\n' | socat - UNIX-CONNECT:{SOCKPATH}",
}


@pytest.mark.parametrize("command", PLAIN_CLIENTS.values(), ids=PLAIN_CLIENTS.keys())
def test_plain_clients_get_the_plain_dump_and_a_clean_end(sb, command):
    many = many_flows(300)
    queue_pairs(sb, many[:1])
    sb.start_daemon(["-p", PORT, "-s", "-v"])
    sb.send(many)
    pass_through(sb, many[:1])
    result = sb.run(["sh", "-c", command])
    assert (result.returncode, result.stderr) == (0, "")
    assert result.stdout == render(period(many + many[:1], verbose=True))
    assert stop(sb) == 0


def test_client_that_sends_much_gets_no_reset(sb):
    traffic = [UDP_A, TCP_B]
    queue_pairs(sb, traffic)
    sb.start_daemon(["-p", PORT, "-s"])
    pass_through(sb, traffic)
    result = sb.python(harness._DUMP_CLIENT, SOCKPATH, (b"H\nU\n" * 5000).hex(), "read",
                       check=True)
    assert (result.stdout, result.stderr) == (render(period(traffic)), "connected\n")
    assert stop(sb) == 0


UNFIT = {
    "mode 0755": (0o755, 0),
    "another owner": (0o700, 1),
}


# Where periods cannot be set aside safely, none is framed: a client that
# says hello gets the plain lines, and the log says why.
@pytest.mark.parametrize("mode, owner", UNFIT.values(), ids=UNFIT.keys())
def test_an_unfit_set_aside_directory_means_plain_dumps(sb, mode, owner):
    directory = sb.path(UNACKED)
    directory.mkdir()
    os.chmod(directory, mode)
    os.chown(directory, owner, -1)
    traffic = [UDP_A, TCP_B]
    queue_pairs(sb, traffic)
    sb.start_daemon(["-p", PORT, "-s"])
    warning = sb.wait_log("not acknowledged")
    assert (warning.text, warning.level) == (
        f"(port {PORT}) can't use {UNACKED}: Permission denied; dumps are not acknowledged",
        syslog.LOG_WARNING)
    pass_through(sb, traffic)
    text, _ = framed(sb, "close")
    assert text == render(period(traffic))
    assert stop(sb) == 0


LOSS = re.compile(rf"\(port {PORT}\) dump to (\S+) cut short: (\d+) record\(s\), (\d+) packet\(s\)"
                  r" and (\d+) byte\(s\) of the period not written")


# A client killed while its dump child waits to write (the lines are more
# than the connection's buffer holds): the child logs the failed write and
# what of the period did not go out (each flow here is one datagram of 60
# bytes, save the first, which has two).
def test_a_failed_write_logs_what_the_period_lost(sb):
    many = many_flows(10000)
    queue_pairs(sb, many[:1])
    sb.start_daemon(["-p", PORT, "-s", "-v"])
    sb.send(many)
    pass_through(sb, many[:1])
    stalled = sb.stalled_client(PORT)
    child = harness.wait_for(sb.children, harness.WAIT, "the dump child")[0]
    # The child is blocked in a write once the connection's buffer is full.
    harness.wait_for(lambda: open(f"/proc/{child}/syscall").read().split()[0] == "1", harness.WAIT,
                     "the child to wait in write")
    mark = sb.log_mark()
    stalled.popen.kill()
    lost = sb.wait_log(LOSS, after=mark)
    assert (lost.pid, lost.level) == (child, syslog.LOG_WARNING)
    where, records, n, size = LOSS.search(lost.text).groups()
    assert where == SOCKPATH
    assert 0 < int(records) < 10000 and int(n) - int(records) in (0, 1) and int(size) == 60 * int(n)
    assert stop(sb) == 0


# The stop writes the final dump itself; a FIFO whose reader stopped
# reading may hold it only a bounded time (10 s, 1 s here). The stop then
# fails as it does when the dump file cannot be opened, and the log says
# what was lost.
def test_stop_into_a_stalled_fifo_ends_within_a_bound(sb):
    many = many_flows(3000)
    queue_pairs(sb, many[:1])
    fifo = sb.path("/var/log/pipe")
    os.mkfifo(fifo, 0o600)
    # Opens the FIFO, reads a little, then nothing more.
    reader = sb.spawn([harness.PYTHON, "-c", "import signal; f = open('/var/log/pipe', 'rb');"
                       " f.read(100); signal.pause()"])

    def opening():  # blocked in openat: a reader of the FIFO from now on
        with open(f"/proc/{reader.pid}/syscall") as f:
            return f.read().split()[0] == "257"
    harness.wait_for(opening, harness.WAIT, "the reader to open the FIFO")
    sb.start_daemon(["-p", PORT, "-s", "-v", "-f", "/var/log/pipe"], env=harness.shortened(stop_stall_ms=1000))
    sb.send(many)
    pass_through(sb, many[:1])
    mark = sb.log_mark()
    began = time.monotonic()
    sb.signal(signal.SIGTERM)
    assert sb.wait_gone(timeout=30) == 1
    assert time.monotonic() - began >= 1
    texts = [r.text for r in sb.logs[mark:]]
    assert f"(port {PORT}) fd_printf: short write" in texts
    [loss] = [LOSS.search(t) for t in texts if LOSS.search(t)]
    assert loss.group(1) == "/var/log/pipe" and 0 < int(loss.group(2)) < 3000
    assert not [t for t in texts if "stopped" in t]
    assert sb.path(PIDFILE).exists()
    assert stat.S_ISFIFO(os.lstat(fifo).st_mode)
    reader.popen.kill()


# The stop waits for a writer that still holds a period (here one waiting
# for its acknowledgement): under the unit, what is left when the daemon
# exits is killed.
def test_the_stop_waits_for_a_period_waiting_for_its_acknowledgement(sb):
    traffic = [UDP_A, TCP_B]
    queue_pairs(sb, traffic)
    pid = sb.start_daemon(["-p", PORT, "-s"])
    pass_through(sb, traffic)
    client = sb.spawn([harness.PYTHON, "-c", FRAMED_CLIENT, SOCKPATH, "later"])
    harness.wait_for(lambda: "read" in client.stderr, harness.WAIT, "the client to read the period")
    mark = sb.log_mark()
    sb.signal(signal.SIGTERM)

    def waiting():  # in clock_nanosleep between its looks at the children
        with open(f"/proc/{pid}/syscall") as f:
            return f.read().split()[0] == "230"
    harness.wait_for(waiting, harness.WAIT, "the daemon to wait for its writer")
    sb.path("/tmp/go").touch()
    assert client.wait(10) == 0, client.stderr
    assert sb.wait_gone() == 0
    texts = [r.text for r in sb.logs[mark:]]
    acknowledged = [i for i, t in enumerate(texts) if t.endswith("bytes, acknowledged)")]
    assert acknowledged and acknowledged[0] < texts.index(f"(port {PORT}) accounting stopped")
    assert os.listdir(sb.path(UNACKED)) == []


# A client that holds its period past the stop's wait, by never
# acknowledging it or by no longer reading it: under the unit whatever the
# daemon leaves when it exits is killed, so before that (20 s into the
# stop, 2 s here) the stop has the writer set the period aside whole.
HOLDERS = {
    "never acknowledges": ("later", "not acknowledged before the stop"),
    "stops reading the frame": ("stall", "not read whole"),
}


@pytest.mark.parametrize("how, why", HOLDERS.values(), ids=HOLDERS.keys())
def test_the_stop_sets_aside_a_period_its_client_holds(sb, how, why):
    release = harness.shortened(release_after_seconds=2)
    if how == "stall":
        many = many_flows(10000)
        queue_pairs(sb, many[:1])
        sb.start_daemon(["-p", PORT, "-s", "-v"], env=release)
        sb.send(many)
        pass_through(sb, many[:1])
        traffic = many + many[:1]
    else:
        traffic = [UDP_A, TCP_B, UDP_A]
        queue_pairs(sb, traffic)
        sb.start_daemon(["-p", PORT, "-s", "-v"], env=release)
        pass_through(sb, traffic)
    if how == "stall":
        # Says hello and then never reads: its frame outgrows the
        # connection's buffer and the dump child waits to write.
        client = sb.stalled_client(PORT, send=HELLO)
        writer = harness.wait_for(sb.children, harness.WAIT, "the dump child")[0]
        harness.wait_for(lambda: open(f"/proc/{writer}/syscall").read().split()[0] in ("1", "7"), harness.WAIT,
                         "the child to wait to write")
    else:
        client = sb.spawn([harness.PYTHON, "-c", FRAMED_CLIENT, SOCKPATH, "later"])
        harness.wait_for(lambda: "read" in client.stderr, harness.WAIT,
                         "the client to read the period")
        writer = sb.children()[0]
    mark = sb.log_mark()
    began = time.monotonic()
    sb.signal(signal.SIGTERM)
    assert sb.wait_gone(timeout=40) == 0
    assert time.monotonic() - began >= 1  # the stop counts its 2 s in whole seconds
    try:  # what the unit does to a writer left behind
        os.kill(writer, signal.SIGKILL)
    except ProcessLookupError:
        pass
    [name] = os.listdir(sb.path(UNACKED))
    (port, run, sequence, _, _), records, end = split_frame(sb.path(f"{UNACKED}/{name}").read_text())
    assert (port, name) == (PORT, f"{run}-{sequence}")
    assert (records, end) == (render(period(traffic, verbose=True)),
                              end_line(period(traffic, verbose=True)))
    texts = [r.text for r in sb.logs[mark:]]
    set_aside = [i for i, t in enumerate(texts) if t.startswith(f"(port {PORT}) period {name} {why}: set aside")]
    assert set_aside and set_aside[0] < texts.index(f"(port {PORT}) accounting stopped")
    client.popen.kill()


KILLED = re.compile(rf"\(port {PORT}\) writer (\d+) for period (\d+\.\d{{9}}-\d+) to {SOCKPATH} killed by"
                    r" signal 9: (\d+) packets, (\d+) bytes, held for another writer")
# Where the writer of the first period is killed (its kill point), and how
# the client meets it: a client that would acknowledge a period it never
# gets whole has nothing to acknowledge.
KILL_POINTS = {
    "before its first line": ("before-write", "close"),
    "halfway through the frame": ("writing", "close"),
    "with the frame written": ("written", "close"),
    "once acknowledged": ("acknowledged", "ack"),
    # SIGKILL from outside (the OOM killer) while the client holds the frame.
    "killed while it waits for the acknowledgement": (None, "later"),
}


# The daemon keeps a framed period until its writer has ended well: a
# writer killed at any moment of its work is logged with what its period
# held, another writer sets the period aside whole under its own name, and
# the next period is untouched. Whatever the client read of it is the same
# frame, so a collector that stored it already stores the set-aside file
# as the same period, once.
@pytest.mark.parametrize("point, how", KILL_POINTS.values(), ids=KILL_POINTS.keys())
def test_a_period_outlives_its_killed_writer(sb, point, how):
    first, second = [UDP_A, TCP_B, UDP_A], [ECHO_C]
    queue_pairs(sb, first + second)
    pid = sb.start_daemon(["-p", PORT, "-s"], env={"NETTALD_KILL_AT": f"{point}@1"} if point else None)
    pass_through(sb, first)
    mark = sb.log_mark()
    if how == "later":
        client = sb.spawn([harness.PYTHON, "-c", FRAMED_CLIENT, SOCKPATH, "later"])
        harness.wait_for(lambda: "read" in client.stderr, harness.WAIT, "the client to read the period")
        os.kill(sb.children()[0], signal.SIGKILL)
        text = client.stdout
    else:
        text, _ = framed(sb, how)
    killed = sb.wait_log(KILLED, after=mark)
    writer, name, n, size = KILLED.search(killed.text).groups()
    assert (killed.pid, killed.level, name.endswith("-1")) == (pid, syslog.LOG_WARNING, True)
    assert (int(n), int(size)) == period(first).totals
    aside = sb.wait_log(f"(port {PORT}) period {name} left by a writer that was killed: set aside",
                        after=mark)
    assert aside.text.endswith(f" in {UNACKED} ({n} packets, {size} bytes)")
    assert aside.pid not in (pid, int(writer))
    kept = sb.path(f"{UNACKED}/{name}").read_text()
    (_, run, sequence, _, _), records, end = split_frame(kept)
    assert (f"{run}-{sequence}", records, end) == (name, render(period(first)), end_line(period(first)))
    assert kept.startswith(text)
    if point in ("written", "acknowledged", None):
        assert text == kept
    assert not [r for r in sb.logs[mark:] if "accounting dumped" in r.text]
    harness.wait_for(lambda: not sb.children(), harness.WAIT, "the writers to end")
    # The status report tells how the last dump writer ended.
    sb.signal(signal.SIGUSR2)
    sb.wait_log("Nettald dump finished", after=mark)
    last = re.findall(r"\nLast dump: (.*)\n", sb.path("/var/tmp/nettald_dump").read_text())
    assert last == [f"period {name} to {UNACKED} ended well (2 records, {n} packets, {size} bytes)"]

    pass_through(sb, second)
    text, closing = framed(sb)
    assert closing == "closed\n"
    head, records, end = split_frame(text)
    assert (head[1], head[2], records) == (run, 2, render(period(second)))
    assert os.listdir(sb.path(UNACKED)) == [name]
    assert stop(sb) == 0


# At most eight writers at work, each holding a copy of the table: a
# request beyond them forks nothing (a dump's client sees an empty end of
# file) and the period goes on, whole, into the next dump.
def test_at_the_cap_of_writers_the_period_goes_on(sb):
    first, second = [UDP_A], [TCP_B, ECHO_C]
    queue_pairs(sb, first + second)
    pid = sb.start_daemon(["-p", PORT, "-s"])
    pass_through(sb, first)
    holders = [sb.stalled_client(PORT, send=HELLO) for _ in range(8)]
    harness.wait_for(lambda: len(sb.children()) == 8, harness.WAIT, "eight writers")
    pass_through(sb, second)
    mark = sb.log_mark()
    assert sb.request_dump(PORT, send=HELLO) == ""
    sb.signal(signal.SIGUSR2)
    capped = [sb.wait_log(f"(port {PORT}) 8 writers at work: no {what} now, the period goes on",
                          after=mark) for what in ("dump", "status report")]
    assert [(r.pid, r.level) for r in capped] == [(pid, syslog.LOG_WARNING)] * 2
    assert len(sb.children()) == 8
    # The holders go: their writers set their periods aside and end.
    for holder in holders:
        holder.popen.kill()
    harness.wait_for(lambda: not sb.children(), harness.WAIT, "the writers to end")
    assert len(os.listdir(sb.path(UNACKED))) == 8
    text, _ = framed(sb)
    _, records, _ = split_frame(text)
    assert records == render(period(second))
    assert stop(sb) == 0


# A writer killed while the stop waits for it: the stop forks no other
# writer, so the daemon sets the period it held aside itself, before its
# final dump.
def test_the_stop_sets_aside_the_period_of_a_writer_killed_meanwhile(sb):
    first, second = [UDP_A, TCP_B, UDP_A], [ECHO_C]
    queue_pairs(sb, first + second)
    pid = sb.start_daemon(["-p", PORT, "-s"])
    pass_through(sb, first)
    client = sb.spawn([harness.PYTHON, "-c", FRAMED_CLIENT, SOCKPATH, "later"])
    harness.wait_for(lambda: "read" in client.stderr, harness.WAIT, "the client to read the period")
    [writer] = sb.children()
    pass_through(sb, second)
    mark = sb.log_mark()
    sb.signal(signal.SIGTERM)

    def waiting():  # in clock_nanosleep between its looks at the children
        with open(f"/proc/{pid}/syscall") as f:
            return f.read().split()[0] == "230"
    harness.wait_for(waiting, harness.WAIT, "the daemon to wait for its writer")
    os.kill(writer, signal.SIGKILL)
    assert sb.wait_gone() == 0
    said = [r.text for r in sb.logs[mark:] if r.pid == pid]
    assert KILLED.fullmatch(said[0]), said
    name = KILLED.fullmatch(said[0]).group(2)
    n, size = period(first).totals
    assert said[1] == (f"(port {PORT}) period {name} left by a writer that was killed: set aside in"
                       f" {UNACKED} ({n} packets, {size} bytes)")
    assert said[-1] == f"(port {PORT}) accounting stopped"
    (_, run, sequence, _, _), records, end = split_frame(sb.path(f"{UNACKED}/{name}").read_text())
    assert (f"{run}-{sequence}", records, end) == (name, render(period(first)), end_line(period(first)))
    assert sb.path(f"{UNACKED}/{name}").read_text() == client.stdout
    assert sb.path(DUMP).read_text() == render(period(second))
    client.popen.kill()


# A period each of whose writers dies (here each at a kill point, as the
# OOM killer might take every one) is given up after eight writers, and
# said so: the daemon does not fork for ever. What the writers left
# half-written is removed, and the next period is untouched.
def test_a_period_whose_every_writer_dies_is_given_up_after_eight(sb):
    first, second = [UDP_A, TCP_B, UDP_A], [ECHO_C]
    queue_pairs(sb, first + second)
    sb.start_daemon(["-p", PORT, "-s"], env={"NETTALD_KILL_AT": "before-write@1,setting-aside@1"})
    pass_through(sb, first)
    mark = sb.log_mark()
    text, _ = framed(sb, "close")
    assert text == ""
    lost = sb.wait_log("lost after", after=mark)
    n, size = period(first).totals
    assert re.fullmatch(rf"\(port {PORT}\) writer \d+ for period \d+\.\d{{9}}-1 to {UNACKED} killed by"
                        rf" signal 9: {n} packets, {size} bytes, lost after 8 writers", lost.text), lost.text
    assert len([r for r in sb.logs[mark:] if KILLED.fullmatch(r.text)]) == 1
    assert len([r for r in sb.logs[mark:] if "held for another writer" in r.text]) == 7
    harness.wait_for(lambda: not sb.children(), harness.WAIT, "the writers to end")
    assert os.listdir(sb.path(UNACKED)) == []

    pass_through(sb, second)
    text, closing = framed(sb)
    assert split_frame(text)[1] == render(period(second))
    assert stop(sb) == 0


STOP_RECORD = f"/var/lib/nettald/lost.{PORT}"
LOST_LINE = re.compile("^" + LOST.pattern, re.M)


def _stopped_in_socket_mode(sb):
    sb.start_daemon(["-p", PORT, "-s"])
    run = split_frame(framed(sb)[0])[0][1]
    pass_through(sb, [UDP_A])  # in the stop's final dump, which is whole
    assert stop(sb) == 0
    return (run, 0, 0)


def _stopped_without_a_dump(sb):
    sb.start_daemon(["-p", PORT])
    pass_through(sb, [UDP_A, TCP_B])
    assert stop(sb) == 0
    said = [r.text for r in sb.logs if "stopped without a dump" in r.text]
    n, size = period([UDP_A, TCP_B]).totals
    assert said == [f"(port {PORT}) stopped without a dump: the period's {n} packets, {size} bytes are lost"]
    assert mode_of(sb.path(STOP_RECORD)) == 0o600
    run, packets, size = sb.path(STOP_RECORD).read_text().rstrip("\n").split("\t")
    assert (int(packets), int(size)) == (n, period([UDP_A, TCP_B]).totals[1])
    return (run, n, int(size))


def _killed(sb):
    pid = sb.start_daemon(["-p", PORT, "-s"])
    pass_through(sb, [UDP_A])
    sb.signal(signal.SIGKILL, pid)
    assert sb.wait_gone(pid) == -signal.SIGKILL
    return None


def _link_planted(sb):
    sb.path("/tmp/elsewhere").write_text("1798700000.000000001\t5\t500\n")
    sb.path(STOP_RECORD).symlink_to("/tmp/elsewhere")
    return None


def _file_of_nobody(sb):
    sb.path(STOP_RECORD).write_text("1798700000.000000001\t5\t500\n")
    os.chown(sb.path(STOP_RECORD), 65534, 65534)
    return None


# What the run before knew its stop lost, in every frame of the next run:
# nothing after a whole final dump, the logged period after a stop without
# one, not a word after a kill, and never what the daemon did not write
# itself (a link, another user's file), which it leaves where it stands.
@pytest.mark.parametrize("before", [_stopped_in_socket_mode, _stopped_without_a_dump, _killed, _link_planted,
                                    _file_of_nobody], ids=lambda f: f.__name__.strip("_"))
def test_the_frames_tell_what_the_stop_before_lost(sb, before):
    queue_pairs(sb, [UDP_A, TCP_B])
    expected = before(sb)
    planted = os.path.lexists(sb.path(STOP_RECORD)) and before in (_link_planted, _file_of_nobody)
    sb.start_daemon(["-p", PORT, "-s"])
    # Read at the start; what the daemon made is removed then.
    assert os.path.lexists(sb.path(STOP_RECORD)) == planted
    lines = []
    for _ in range(2):
        text, _ = framed(sb)
        lines.append([(run, int(n), int(size)) for run, n, size in LOST_LINE.findall(text)])
        head, records, end = split_frame(text)
        assert protocol.LOST not in records
    assert lines == [[expected]] * 2 if expected else lines == [[], []]
    if before is _link_planted:
        assert sb.path("/tmp/elsewhere").read_text() == "1798700000.000000001\t5\t500\n"
    assert stop(sb) == 0

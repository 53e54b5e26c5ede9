"""A daemon session under valgrind's memcheck: traffic enough to grow the
table, several dumps, a status report and the stop, in both ways of asking
for a dump. Every process of the session (the daemon and each writer it
forked, which valgrind follows) must end with no invalid access and no
leak."""

import shutil
import signal

import pytest

import harness
from test_dump import (PORT, DUMP, UDP_A, TCP_B, ECHO_C, many_flows, pass_through, period,
                       queue_pairs, render)

pytestmark = pytest.mark.skipif(shutil.which("valgrind") is None, reason="valgrind is not installed")

# Past the table's first capacity, so that it grows once in the period.
MANY = 3500


def start_under_valgrind(sb, args):
    logs = sb.path("/var/log/valgrind")
    logs.mkdir()
    command = ["valgrind", "--quiet", "--leak-check=full", "--errors-for-leak-kinds=definite,indirect",
               "--child-silent-after-fork=no", "--log-file=/var/log/valgrind/%p.log", sb.nettald]
    proc = sb.spawn([*command, "-d", *map(str, args)])
    assert sb.syslog.wait(lambda r: "accounting started" in r.text, 0, 60,
                          lambda: proc.poll() is not None), proc.stderr
    sb.daemon_pid = proc.pid
    sb.daemon_process = proc
    return logs


def errors_of(logs):
    """Each log that reports anything: valgrind is --quiet when all is well."""
    found = {}
    for log in logs.iterdir():
        text = log.read_text()
        if text.strip():
            found[log.name] = text
    return found


def dump_logged(sb, mark):
    return sb.wait_log("accounting dumped", after=mark, timeout=30)


@pytest.mark.parametrize("mode", ["signals", "socket"])
def test_session_under_valgrind(sandbox, mode):
    sb = sandbox
    many, few = many_flows(MANY), [UDP_A, TCP_B, ECHO_C, UDP_A]
    queue_pairs(sb, many[:1] + few)
    logs = start_under_valgrind(sb, ["-p", PORT, "-v"] + (["-s"] if mode == "socket" else []))
    expected = ""
    for traffic in (many, few, few):
        sb.send(traffic)
        pass_through(sb, traffic[:1])
        mark = sb.log_mark()
        sb.signal(signal.SIGUSR2)
        sb.wait_log("Nettald dump finished", after=mark, timeout=30)
        mark = sb.log_mark()
        if mode == "socket":
            text = sb.request_dump(PORT, timeout=60)
            assert text == render(period(traffic + traffic[:1], verbose=True))
        else:
            sb.signal(signal.SIGHUP)
            expected += render(period(traffic + traffic[:1], verbose=True))
        dump_logged(sb, mark)
    pass_through(sb, few)
    mark = sb.log_mark()
    sb.signal(signal.SIGTERM)
    assert sb.daemon_process.wait(60) == 0
    sb.wait_log("accounting stopped", after=mark)
    if mode == "socket":
        expected = render(period(few, verbose=True))
    harness.wait_for(lambda: not [c for c in sb.commands() if c.startswith("memcheck")], 30,
                     "the writers to end")
    assert sb.path(DUMP).read_text() == expected
    assert len(list(logs.iterdir())) >= 7
    assert errors_of(logs) == {}

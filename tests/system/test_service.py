"""The daemon as the systemd unit runs it, and its dumps as the operator
collects and rotates them: the unit's ExecStart and ExecReload lines, taken
from packaging/nettald@.service with the instance 8000 and the programs of
this tree put in, are run in a sandbox against the real daemon (the dump
timer's service is that reload), also within the unit's limits (CAP_NET_ADMIN
alone, a read-only system but for the paths it writes); the packaged
logrotate file is run against a running daemon. Expected dump text comes from the model in test_dump.
"""

import gzip
import os
import re
import shlex
import signal
import sqlite3
import syslog
import time
from pathlib import Path

import pytest

import harness
from harness import COLLECT, wait_for
from test_dump import (DUMP, ECHO_C, PORT, TCP_B, UDP_A, dump, mode_of, pass_through, period,
                       queue_pairs, render)
from test_socket import DIRECTORIES

PACKAGING = Path(__file__).resolve().parent.parent.parent / "packaging"
# The helper as built and the logrotate file are copied in at the paths the
# tests run them from (see the `sb` fixture).
KIT = "/var/tmp/kit"
HELPER = f"{KIT}/nettald-dump"
BUILT_HELPER = Path(harness.NETTALD).resolve().parent / "nettald-dump"
LOGROTATE = f"{KIT}/logrotate"
PIDFILE = f"/run/nettald/{PORT}.pid"
SOCKET_DUMPS = f"/var/log/nettald/{PORT}"  # the unit's LogsDirectory


def unit_command(key, options="", mainpid=None):
    """The argv of the daemon unit's `key` line, as systemd would run it for
    nettald@8000 with NETTALD_OPTS=`options`."""
    lines = [line for line in (PACKAGING / "nettald@.service").read_text().splitlines()
             if line.startswith(f"{key}=")]
    assert len(lines) == 1, lines
    programs = {"/usr/sbin/nettald": harness.NETTALD,
                "/usr/libexec/nettald/nettald-dump": HELPER}
    argv = []
    for word in shlex.split(lines[0].split("=", 1)[1]):
        if word == "$NETTALD_OPTS":
            argv += shlex.split(options)
        elif word == "$MAINPID":
            argv.append(str(mainpid))
        else:
            # systemd's specifiers: %i the instance, %% a percent sign.
            argv.append(programs.get(word, "%".join(w.replace("%i", str(PORT)) for w in word.split("%%"))))
    return argv


def start_unit(sb, options=""):
    """The daemon started by the unit's ExecStart; its pid."""
    sb.path("/run/nettald").mkdir(exist_ok=True)  # the unit's RuntimeDirectory
    sb.path(SOCKET_DUMPS).mkdir(mode=0o700, parents=True, exist_ok=True)  # and its LogsDirectory
    argv = unit_command("ExecStart", options)
    assert argv[0] == harness.NETTALD
    return sb.start_daemon(argv[1:], exact=True)


def daemon_dumps(sb):
    """The files the daemon wrote itself under the unit (SIGHUP's, the
    stop's), oldest first: name -> text."""
    found = sorted(sb.path(SOCKET_DUMPS).glob("*.dump")) if sb.path(SOCKET_DUMPS).exists() else []
    return {p.name: p.read_text() for p in found}


def reload(sb, pid):
    """The unit's ExecReload, to its end."""
    return sb.run(unit_command("ExecReload", mainpid=pid))


@pytest.fixture
def sb(sandbox):
    sandbox.path(KIT).mkdir()
    # The helper as the build writes it, with the programs' rules in it.
    for inside, source, mode in ((HELPER, BUILT_HELPER, 0o755), (LOGROTATE, PACKAGING / "logrotate", 0o644)):
        copy = sandbox.path(inside)
        copy.write_bytes(source.read_bytes())
        copy.chmod(mode)
    queue_pairs(sandbox, [UDP_A, TCP_B])
    return sandbox


# Outside socket mode a reload is a SIGHUP, and under the unit each period
# goes into a file of its own, named by its end: imported (as the README
# has it), two dumps are two periods, each ending when its dump was made.
def test_reload_outside_socket_mode_is_a_sighup(sb):
    pid = start_unit(sb)
    assert int(sb.path(PIDFILE).read_text()) == pid
    first, second = [UDP_A] * 3, [TCP_B, UDP_A]
    pass_through(sb, first)
    mark = sb.log_mark()
    assert (reload(sb, pid).returncode) == 0
    sb.wait_log(f"accounting dumped to {SOCKET_DUMPS}/", after=mark)
    # A second later at least, as the dump timer's are minutes apart; by
    # hand, without a pid: the unit's pid file names the daemon.
    wait_for(lambda: int(time.time()) > int(sb.path(SOCKET_DUMPS).stat().st_mtime), 3, "the next second")
    pass_through(sb, second)
    mark = sb.log_mark()
    assert sb.run([HELPER, PORT]).returncode == 0
    sb.wait_log(f"accounting dumped to {SOCKET_DUMPS}/", after=mark)
    files = daemon_dumps(sb)
    assert list(files.values()) == [render(period(first)), render(period(second))], files
    assert all(re.fullmatch(r"\d{8}-\d{6}\.dump", name) for name in files)
    assert not sb.path(DUMP).exists()
    [example] = re.findall(r"`(nettal-collect import /var/log/nettald/[^`]*)`",
                           (PACKAGING.parent / "README.md").read_text())
    done = sb.run(["/bin/sh", "-c", example.replace(
        "nettal-collect import", f"{COLLECT} import -D /tmp/c.db -H sandbox", 1)], timeout=30)
    assert done.returncode == 0, done.stderr
    with sqlite3.connect(sb.path("/tmp/c.db")) as c:
        stored = c.execute("SELECT packets, ended FROM periods ORDER BY ended").fetchall()
    ends = [int(sb.path(f"{SOCKET_DUMPS}/{name}").stat().st_mtime) for name in files]
    assert stored == [(len(first), ends[0]), (len(second), ends[1])]


def test_reload_in_socket_mode_stores_each_period_in_a_file_named_by_its_end(sb):
    pid = start_unit(sb, "-s")
    periods = [[UDP_A, TCP_B, UDP_A], []]
    names = []
    for datagrams in periods:
        if datagrams:
            pass_through(sb, datagrams)
        mark = sb.log_mark()
        before = time.time()
        done = reload(sb, pid)
        assert done.returncode == 0, done.stderr
        sb.wait_log(f"accounting dumped to {harness.sockpath(PORT)} ", after=mark)
        name = re.fullmatch(rf"nettald-dump: {SOCKET_DUMPS}/(\d{{8}}-\d{{6}})(\.\d)?\n",
                            done.stdout)
        assert name, done.stdout
        stamp = time.mktime(time.strptime(name.group(1), "%Y%m%d-%H%M%S"))
        assert int(before) <= stamp <= time.time()
        names.append(name.group(1) + (name.group(2) or ""))
    directory = sb.path(SOCKET_DUMPS)
    assert sorted(os.listdir(directory)) == sorted(names)  # no part left behind
    assert [(directory / n).read_text() for n in names] == [render(period(p)) for p in periods]
    assert {mode_of(directory / n) for n in names} == {0o600}
    assert mode_of(directory) == 0o700
    assert not sb.path(DUMP).exists()  # nothing went by SIGHUP


def test_reload_in_socket_mode_reads_no_socket_in_a_users_directory(sb):
    """With /tmp/nettal a user's (made before the daemon's, which then
    listens elsewhere; here its directory is moved aside), a listener of
    theirs there hands the helper nothing."""
    pid = start_unit(sb, "-s")
    pass_through(sb, [UDP_A])
    os.rename(sb.path("/tmp/nettal"), sb.path("/tmp/nettal.daemons"))
    forger = sb.spawn(["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", harness.PYTHON,
                       "-c", "import os, socket, sys\n"
                       "os.mkdir('/tmp/nettal', 0o700)\n"
                       "s = socket.socket(socket.AF_UNIX); s.bind(sys.argv[1]); s.listen(1)\n"
                       "s.settimeout(20); c, _ = s.accept()\n"
                       "c.sendall(b'10.6.6.6\\t10.7.7.7\\t999999999\\t1\\n')\n",
                       harness.sockpath(PORT)])
    harness.wait_for(lambda: sb.path(harness.sockpath(PORT)).exists() or forger.poll() is not None,
                     harness.WAIT, "the user's listener")
    failed = reload(sb, pid)
    assert failed.returncode == 1
    assert failed.stderr == "nettald-dump: /tmp/nettal is not a directory of root's with mode 0700\n"
    assert os.listdir(sb.path(SOCKET_DUMPS)) == []


def test_reload_in_socket_mode_without_a_socket_fails_and_leaves_no_file(sb):
    pid = start_unit(sb, "-s")
    pass_through(sb, [UDP_A])
    os.unlink(sb.path(harness.sockpath(PORT)))
    failed = reload(sb, pid)
    assert failed.returncode == 1
    assert f"no whole dump from {harness.sockpath(PORT)}" in failed.stderr
    assert os.listdir(sb.path(SOCKET_DUMPS)) == []
    # The period was not ended: it goes into the final dump at the stop.
    sb.signal(signal.SIGTERM)
    assert sb.wait_gone() == 0
    assert list(daemon_dumps(sb).values()) == [render(period([UDP_A]))]


# A bad NETTALD_OPTS ends the unit's ExecStart with status 1, which leaves
# the unit failed (status 0 left it inactive, as if stopped on purpose).
@pytest.mark.parametrize("options, message", [
    ("-x", "invalid option -- 'x'"),
    ("-m abc", "-m abc: not a whole number from -2147483648 to 2147483647"),
    ("-b 1M", "-b 1M: not a whole number from -2147483648 to 2147483647"),
])
def test_unit_with_bad_options_fails(sb, options, message):
    sb.path("/run/nettald").mkdir(exist_ok=True)
    done = sb.run(unit_command("ExecStart", options))
    assert done.returncode == 1 and message in done.stderr, done.stderr
    assert "usage: nettald" in done.stderr
    assert not [r for r in sb.logs if "accounting started" in r.text]
    # Nothing in the unit makes that status a success.
    assert not re.search(r"^SuccessExitStatus=",
                         (PACKAGING / "nettald@.service").read_text(), re.M)


# What the unit leaves the daemon and its reload: CAP_NET_ADMIN alone, no
# new privileges, and a read-only system but for the paths it writes.
RESTRICTED = ["setpriv", "--bounding-set=-all,+net_admin", "--inh-caps=-all", "--no-new-privs",
              "--"]
CAP_NET_ADMIN = 1 << 12


def restrict(sb):
    """Make / and /run read-only in the sandbox, /run/nettald excepted (the
    sandbox's /var/log, /var/tmp and /tmp stay writable mounts of their own)."""
    sb.path("/run/nettald").mkdir()
    for command in (["mount", "--bind", "/run/nettald", "/run/nettald"],
                    ["mount", "-o", "remount,bind,ro", "/run"],
                    ["mount", "-o", "remount,bind,ro", "/"]):
        sb.run(command, check=True)
    refused = sb.run(["touch", "/etc/nettald-test", "/run/nettald-test"])
    assert refused.stderr.count("Read-only file system") == 2, refused.stderr


@pytest.mark.parametrize("options", ["", "-s"], ids=["sighup", "socket"])
def test_daemon_and_reload_work_within_the_units_limits(sb, options):
    sb.path(SOCKET_DUMPS).mkdir(mode=0o700, parents=True)  # the unit's LogsDirectory
    restrict(sb)
    argv = unit_command("ExecStart", options)
    sb.nettald = RESTRICTED[0]
    pid = sb.start_daemon(RESTRICTED[1:] + argv, exact=True)
    status = Path(f"/proc/{pid}/status")
    capabilities = {line.split(":")[0]: int(line.split()[1], 16)
                    for line in status.read_text().splitlines() if line.startswith("Cap")}
    assert (capabilities["CapEff"], capabilities["CapBnd"]) == (CAP_NET_ADMIN, CAP_NET_ADMIN)
    assert int(sb.path(PIDFILE).read_text()) == pid

    pass_through(sb, [UDP_A, TCP_B])
    mark = sb.log_mark()
    done = sb.run(RESTRICTED + unit_command("ExecReload", mainpid=pid))
    assert done.returncode == 0, done.stderr
    sb.wait_log("accounting dumped", after=mark)
    [written] = os.listdir(sb.path(SOCKET_DUMPS))
    assert written.endswith(".dump") == (options == "")
    assert sb.path(f"{SOCKET_DUMPS}/{written}").read_text() == render(period([UDP_A, TCP_B]))
    status_mark = sb.log_mark()
    sb.signal(signal.SIGUSR2)
    sb.wait_log("Nettald dump finished to /var/tmp/nettald_dump", after=status_mark)
    sb.signal(signal.SIGTERM)
    assert sb.wait_gone() == 0
    assert not sb.path(PIDFILE).exists()


def _not_nettald(sb):
    sleeper = sb.spawn(["sleep", "30"])
    return [PORT, sleeper.pid], "is not nettald", sleeper


def _other_port(sb):
    return [PORT + 1, start_unit(sb)], f"serves port '{PORT}', not {PORT + 1}", None


def _gone(sb):
    ended = sb.spawn(["true"])
    ended.wait()
    return [PORT, ended.pid], "no process", None


def _no_pidfile(sb):
    return [PORT], f"no pid file of port {PORT}", None


@pytest.mark.parametrize("target", [_not_nettald, _other_port, _gone, _no_pidfile],
                         ids=["not-nettald", "other-port", "gone", "no-pidfile"])
def test_dump_helper_signals_only_the_daemon_of_its_port(sb, target):
    args, complaint, bystander = target(sb)
    mark = sb.log_mark()
    refused = sb.run([HELPER, *args])
    assert refused.returncode == 1
    assert complaint in refused.stderr
    if bystander is not None:
        assert bystander.poll() is None  # no SIGHUP reached it
    assert not [r for r in sb.logs[mark:] if "accounting dumped" in r.text]
    assert not sb.path(DUMP).exists()


def rotated_files(sb):
    """The dump file and its rotations, oldest first, decompressed: name -> text."""
    found = sorted(p.name for p in sb.path("/var/log").iterdir() if p.name.startswith("nettal."))
    for name in found:
        # Only the newest rotation waits uncompressed; nothing is rotated twice.
        assert re.fullmatch(rf"nettal\.{PORT}(\.1|\.\d+\.gz)?", name), found
    def age(name):
        number = re.search(rf"nettal\.{PORT}\.(\d+)", name)
        return -int(number.group(1)) if number else 0
    texts = {}
    for name in sorted(found, key=age):
        path = sb.path(f"/var/log/{name}")
        assert mode_of(path) == 0o600, name
        data = path.read_bytes()
        texts[name] = (gzip.decompress(data) if name.endswith(".gz") else data).decode()
    return texts


def logrotate(sb):
    return sb.spawn(["logrotate", "-f", "-s", "/var/tmp/logrotate.state", LOGROTATE])


def test_logrotate_between_dumps_loses_and_repeats_no_line(sb):
    start_unit(sb, f"-f {DUMP}")  # a dump file of its own choosing, as by hand
    periods = [[UDP_A, UDP_A], [TCP_B] * 3, [UDP_A, TCP_B]]
    pass_through(sb, periods[0])
    dump(sb)
    assert logrotate(sb).wait() == 0
    # The next rotation runs while the dump is being made: before the
    # daemon opens the file, while the writer writes, or after.
    pass_through(sb, periods[1])
    mark = sb.log_mark()
    sb.signal(signal.SIGHUP)
    racing = logrotate(sb)
    sb.wait_log("accounting dumped", after=mark)
    assert racing.wait() == 0
    pass_through(sb, periods[2])
    dump(sb)
    assert logrotate(sb).wait() == 0

    texts = rotated_files(sb)
    assert f"nettal.{PORT}.1" in texts and f"nettal.{PORT}" not in texts  # nocreate
    assert "".join(texts.values()) == "".join(render(period(p)) for p in periods)
    # A new dump after the rotation creates the file anew, with mode 0600.
    pass_through(sb, [UDP_A])
    dump(sb)
    assert rotated_files(sb)[f"nettal.{PORT}"] == render(period([UDP_A]))


def import_examples():
    """The import examples of the collector's manual and of the README, as
    a shell would take them: name -> command line."""
    manual = (PACKAGING / "nettal-collect.1").read_text()
    [in_manual] = [line for line in manual.splitlines() if line.startswith("nettal-collect import ")]
    [in_readme] = re.findall(r"`(nettal-collect import /var/log/nettal\.[^`]*)`",
                             (PACKAGING.parent / "README.md").read_text())
    return {"manual": in_manual.replace("\\-", "-"), "README": in_readme}


# The import examples run after every dump and every rotation by the
# packaged logrotate file (compress, delaycompress) store what the daemon
# dumped, every line once, though each run sees every earlier file again:
# grown, under a new name, compressed.
@pytest.mark.parametrize("example", ["manual", "README"])
def test_import_examples_over_rotated_dumps_store_what_the_daemon_dumped(sb, example):
    command = import_examples()[example]
    assert command in (f"nettal-collect import -p {PORT} /var/log/nettal.{PORT}.*",
                       f"nettal-collect import /var/log/nettal.{PORT}*")
    command = command.replace("nettal-collect import",
                              f"{COLLECT} import -D /tmp/c.db -H sandbox", 1)
    start_unit(sb, f"-f {DUMP}")
    dumped = [0, 0]
    def run_example():
        done = sb.run(["/bin/sh", "-c", command], timeout=30)
        assert done.returncode == 0, done.stderr

    batches = ([UDP_A, TCP_B], [TCP_B] * 3, [UDP_A] * 2, [TCP_B, UDP_A, UDP_A])
    for round_, batch in enumerate(batches):
        for _ in range(2):
            pass_through(sb, batch)
            said = re.search(r"\((\d+) packets, (\d+) bytes\)$", dump(sb).text)
            dumped = [dumped[0] + int(said.group(1)), dumped[1] + int(said.group(2))]
            if round_:  # before the first rotation the manual's pattern matches nothing
                run_example()
        assert logrotate(sb).wait() == 0
        run_example()
    assert sorted(p.name for p in sb.path("/var/log").glob(f"nettal.{PORT}*")) == (
        [f"nettal.{PORT}.1"] + [f"nettal.{PORT}.{n}.gz" for n in range(2, 5)])
    with sqlite3.connect(sb.path("/tmp/c.db")) as c:
        stored = c.execute("SELECT sum(packets), sum(bytes) FROM flows").fetchone()
    assert dumped[0] == 2 * (2 + 3 + 2 + 3) and list(stored) == dumped


# --- stop and restart ---------------------------------------------------------

STEADY_SRC, STEADY_DST = "127.0.0.1", "127.0.0.3"
STOP_SENDING = "/run/stop-sending"
# UDP datagrams every millisecond or so, until told to stop; at most 60 s.
STEADY_SENDER = f"""
import os, socket, time
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind(("{STEADY_SRC}", 0))
end = time.monotonic() + 60
while not os.path.exists("{STOP_SENDING}") and time.monotonic() < end:
    try:
        s.sendto(b"x" * 72, ("{STEADY_DST}", 9))
    except OSError:
        pass
    time.sleep(0.001)
"""


def passed_the_daemon(sb):
    """(packets, bytes) of the steady flow that the daemon handed back,
    counted after its queue by a rule of the next hook."""
    saved = sb.run(["iptables-save", "-c", "-t", "mangle"], check=True).stdout
    counters = re.search(rf"\[(\d+):(\d+)\] -A POSTROUTING -s {STEADY_SRC}/32 -d {STEADY_DST}/32",
                         saved)
    return int(counters.group(1)), int(counters.group(2))


def stop_unit(sb, pid, socket_mode):
    """The unit's stop: ExecStop, then SIGTERM to the daemon alone
    (KillMode=mixed) if it still runs, and the end of the dump writer it
    left."""
    mark = sb.log_mark()
    done = sb.run(unit_command("ExecStop", mainpid=pid))
    assert done.returncode == 0, done.stderr
    sb.signal(signal.SIGTERM, pid)  # a zombie still takes it
    assert sb.wait_gone(pid) == 0
    target = harness.sockpath(PORT) + " " if socket_mode else f"{SOCKET_DUMPS}/"
    sb.wait_log(f"accounting dumped to {target}", after=mark)
    if socket_mode:
        sb.wait_log(f"accounting dumped to {SOCKET_DUMPS}/", after=mark)
    wait_for(lambda: "nettald" not in sb.commands(), harness.WAIT, "the dump writer to end")


def reload_unit(sb, pid, socket_mode):
    """The unit's reload (its ExecReload) to the end of the dump it asked for."""
    mark = sb.log_mark()
    done = reload(sb, pid)
    assert done.returncode == 0, done.stderr
    sb.wait_log(f"accounting dumped to {harness.sockpath(PORT) + ' ' if socket_mode else SOCKET_DUMPS + '/'}",
                after=mark)


def dumped_totals(sb):
    """(packets, bytes) of every line in the dump file and the reload's files."""
    files = [p for p in [sb.path(DUMP)] if p.exists()] + sorted(sb.path(SOCKET_DUMPS).glob("*"))
    packets_, bytes_ = 0, 0
    for path in files:
        for line in path.read_text().splitlines():
            fields = line.split("\t")
            assert fields[:2] == [STEADY_SRC, STEADY_DST], line
            bytes_ += int(fields[2])
            packets_ += int(fields[3])
    return packets_, bytes_


def more_traffic(sb):
    seen = passed_the_daemon(sb)[0]
    wait_for(lambda: passed_the_daemon(sb)[0] >= seen + 50, harness.WAIT,
             "traffic through the daemon")


# Three reloads, stops and starts under steady traffic, as the unit makes
# them: every packet the daemon handed back is in exactly one dump, whether
# the stop signals the daemon (no -s) or reads its socket (-s).
@pytest.mark.parametrize("options", ["", "-s"], ids=["signal mode", "socket mode"])
def test_stop_and_start_under_traffic_lose_and_repeat_nothing(sb, options):
    sb.iptables(f"-A OUTPUT -o lo -s {STEADY_SRC} -d {STEADY_DST} -j NFQUEUE --queue-num {PORT}")
    sb.iptables(f"-t mangle -A POSTROUTING -s {STEADY_SRC} -d {STEADY_DST}")
    pid = start_unit(sb, options)
    sender = sb.spawn([harness.PYTHON, "-c", STEADY_SENDER])
    try:
        for _ in range(3):
            more_traffic(sb)
            reload_unit(sb, pid, bool(options))
            more_traffic(sb)
            stop_unit(sb, pid, bool(options))
            pid = start_unit(sb, options)
        more_traffic(sb)
    finally:
        sb.path(STOP_SENDING).touch()
        sender.wait(10)
    stop_unit(sb, pid, bool(options))
    counted = passed_the_daemon(sb)
    assert counted[0] > 200
    assert dumped_totals(sb) == counted
    assert not [r for r in sb.logs if "stopped without a dump" in r.text]


# The daemon's own stop without -s dumps nothing: it tells what it lost, and
# is silent when the period is empty.
@pytest.mark.parametrize("sent", [[], [UDP_A, UDP_A, TCP_B]], ids=["empty period", "three packets"])
def test_stop_without_socket_mode_tells_the_period_it_did_not_dump(sb, sent):
    pid = start_unit(sb)
    if sent:
        pass_through(sb, sent)
    mark = sb.log_mark()
    sb.signal(signal.SIGTERM)
    assert sb.wait_gone() == 0
    sb.wait_log("accounting stopped", after=mark)
    lines = [(r.text, r.level) for r in sb.logs[mark:] if r.pid == pid]
    lost = [(f"(port {PORT}) stopped without a dump: the period's {len(sent)} packets, "
             f"{sum(len(d) for d in sent)} bytes are lost", syslog.LOG_WARNING)] if sent else []
    assert lines == lost + [(f"(port {PORT}) accounting stopped", syslog.LOG_NOTICE)]
    assert not sb.path(DUMP).exists() and daemon_dumps(sb) == {}


# --- the collector's unit beside the daemon's ----------------------------------

COLLECT_UNIT = PACKAGING / "nettal-collect@.service"
COLLECT_OPTS = "-D /tmp/c.db -S /tmp/spool -H sandbox --every 1"


def collect_unit_commands(key, sb):
    """The argv of every `key` line of the collector's unit, for instance
    8000, with this tree's collector put in and systemd's $$ undone."""
    commands = []
    for line in COLLECT_UNIT.read_text().splitlines():
        if not line.startswith(f"{key}="):
            continue
        argv = []
        for word in shlex.split(line.split("=", 1)[1]):
            if word == "$NETTAL_COLLECT_OPTS":
                argv += shlex.split(COLLECT_OPTS)
                continue
            word = word.replace("%i", str(PORT)).replace("$$", "$")
            argv.append(word.replace("/usr/bin/nettal-collect", COLLECT))
        commands.append(argv)
    return commands


def start_collector(sb):
    """The collector's ExecStartPre lines to their end, then its ExecStart."""
    env = {"NETTAL_COLLECT_OPTS": COLLECT_OPTS}
    for argv in collect_unit_commands("ExecStartPre", sb):
        done = sb.run(argv, env=env, timeout=30)
        assert done.returncode == 0, done.stderr
    [argv] = collect_unit_commands("ExecStart", sb)
    return sb.spawn(argv, env=env)


def stop_collector(collector):
    """SIGTERM, as systemd stops it, once the collector has stored its first
    period (so that its handler is set): it ends its round and exits 0."""
    wait_for(lambda: " stored" in collector.stderr or collector.poll() is not None, 20,
             "the collector's first period")
    collector.popen.send_signal(signal.SIGTERM)
    assert collector.wait(30) == 0, collector.stderr


NOT_RUNNING = (f"nettal-collect@{PORT}: nettald@{PORT} is not running (no live process in "
               f"/run/nettald/{PORT}.pid)\n")
NOT_IN_SOCKET_MODE = (f"nettal-collect@{PORT}: nettald@{PORT} runs, but not in socket mode: no socket "
                      f"/tmp/nettal/nettal.{PORT} (-s in NETTALD_OPTS, /etc/default/nettald)\n")


def _never_started(sb):
    pass


def _killed_in_socket_mode(sb):
    # Its socket and pid file stay, as after a crash.
    pid = start_unit(sb, "-s")
    sb.signal(signal.SIGKILL, pid)
    sb.wait_gone(pid)
    assert sb.path(harness.sockpath(PORT)).is_socket() and sb.path(PIDFILE).exists()


def _stopped_in_socket_mode(sb):
    pid = start_unit(sb, "-s")
    sb.signal(signal.SIGTERM, pid)
    assert sb.wait_gone(pid) == 0


# The collector's unit starts only beside a daemon that runs in socket
# mode, and says which of the two is missing.
@pytest.mark.parametrize("daemon, message", [
    (start_unit, NOT_IN_SOCKET_MODE),
    (_never_started, NOT_RUNNING),
    (_killed_in_socket_mode, NOT_RUNNING),
    (_stopped_in_socket_mode, NOT_RUNNING),
    (lambda sb: start_unit(sb, "-s"), ""),
], ids=["outside socket mode", "not started", "killed, its socket left", "stopped", "in socket mode"])
def test_collector_units_check_of_its_daemon(sb, daemon, message):
    daemon(sb)
    [check, _] = collect_unit_commands("ExecStartPre", sb)
    done = sb.run(check)
    assert (done.returncode, done.stderr) == (1 if message else 0, message)


# The daemon's unit reloaded, stopped and started three times under steady
# traffic with its collector, which goes down first and comes up after it
# (PartOf=): every packet the daemon handed back is stored once, whether
# the collector took its period, the reload or the daemon's stop took it
# into a file, or the stop's final dump did.
def test_collector_and_daemon_restarted_store_every_packet_once(sb):
    sb.iptables(f"-A OUTPUT -o lo -s {STEADY_SRC} -d {STEADY_DST} -j NFQUEUE --queue-num {PORT}")
    sb.iptables(f"-t mangle -A POSTROUTING -s {STEADY_SRC} -d {STEADY_DST}")
    pid = start_unit(sb, "-s")
    collector = start_collector(sb)
    sender = sb.spawn([harness.PYTHON, "-c", STEADY_SENDER])
    try:
        for _ in range(3):
            more_traffic(sb)
            reload_unit(sb, pid, True)
            more_traffic(sb)
            stop_collector(collector)
            stop_unit(sb, pid, True)
            pid = start_unit(sb, "-s")
            collector = start_collector(sb)
        more_traffic(sb)
    finally:
        sb.path(STOP_SENDING).touch()
        sender.wait(10)
    stop_collector(collector)
    stop_unit(sb, pid, True)
    for argv in collect_unit_commands("ExecStartPre", sb)[1:]:  # as at the next start
        assert sb.run(argv, env={"NETTAL_COLLECT_OPTS": COLLECT_OPTS}, timeout=30).returncode == 0
    # and what the collector's first round would import of the unit's files
    files = sorted(f"{SOCKET_DUMPS}/{p.name}" for p in sb.path(SOCKET_DUMPS).iterdir())
    assert sb.run([COLLECT, "import", "-D", "/tmp/c.db", "-H", "sandbox", "-p", str(PORT), *files],
                  timeout=30).returncode == 0
    counted = passed_the_daemon(sb)
    with sqlite3.connect(sb.path("/tmp/c.db")) as c:
        stored = c.execute("SELECT sum(packets), sum(bytes) FROM periods").fetchone()
        from_files = c.execute("SELECT count(*) FROM periods WHERE source LIKE 'file:%'").fetchone()
    assert counted[0] > 200 and stored == counted
    assert from_files[0] >= 7, from_files  # what each reload and stop took, at least


# --- retention ------------------------------------------------------------------

DAY = 86400


# A reload in socket mode expires the period files older than the days kept
# that were read since they were written; one never read stays at any age,
# and so do names that are no period's.
def test_reload_expires_only_old_period_files_that_were_read(sb):
    pid = start_unit(sb, "-s")
    directory = sb.path(SOCKET_DUMPS)
    now = time.time()
    files = {  # name: (accessed, modified) ago, in days; whether it stays
        "20250101-000000": ((40, 50), False),
        "20250101-000001": ((50, 50), True),   # never read
        "20250101-000002": ((60, 50), True),   # read before its last write
        "20261230-000000": ((1, 2), True),     # recent
        "notes": ((40, 50), True),
    }
    for name, ((accessed, modified), _) in files.items():
        path = directory / name
        path.write_text("10.0.0.1\t10.0.0.2\t60\t1\n")
        os.utime(path, (now - accessed * DAY, now - modified * DAY))
    done = sb.run(unit_command("ExecReload", mainpid=pid), env={"NETTALD_DUMP_KEEP_DAYS": "30"})
    assert done.returncode == 0, done.stderr
    made = done.stdout.removeprefix(f"nettald-dump: {SOCKET_DUMPS}/").strip()
    assert sorted(os.listdir(directory)) == sorted(
        [made] + [name for name, (_, stays) in files.items() if stays])


# The status reports are rotated like the dumps: what a report wrote before
# the rotation is in the rotated file, the next report in a new one.
def test_logrotate_rotates_the_status_reports_and_loses_none(sb):
    from test_status import status
    start_unit(sb)
    status(sb)
    assert logrotate(sb).wait() == 0
    status(sb)
    status(sb)
    assert logrotate(sb).wait() == 0
    texts = [sb.path("/var/tmp/nettald_dump.2.gz"), sb.path("/var/tmp/nettald_dump.1")]
    reports = gzip.decompress(texts[0].read_bytes()).decode() + texts[1].read_text()
    assert reports.count("Nettald status dump on") == 3
    assert not sb.path("/var/tmp/nettald_dump").exists()  # nocreate: the next report makes it


# The socket's directory as the daemon judges it when it starts
# (test_socket.DIRECTORIES), made so under a running daemon: the helper and
# the collector take the same directories and refuse the same others.
@pytest.mark.parametrize("made, error", [v for k, v in DIRECTORIES.items() if k != "missing"],
                         ids=[k for k in DIRECTORIES if k != "missing"])
def test_helper_and_collector_trust_the_directories_the_daemon_does(sb, made, error):
    pid = start_unit(sb, "-s")
    pass_through(sb, [UDP_A])
    kind, mode, owner = made.split()
    directory = sb.path("/tmp/nettal")
    if kind == "dir":
        os.chmod(directory, int(mode, 8))
        os.chown(directory, int(owner), -1)
    else:
        os.rename(directory, sb.path("/tmp/fitting"))
        if kind == "file":
            directory.touch()
        else:
            directory.symlink_to("/tmp/fitting")
    helper = reload(sb, pid)
    collector = sb.run([COLLECT, "-p", PORT, "-H", "sandbox", "--once", "-D", "/tmp/c.db", "-S",
                        "/tmp/spool"])
    if error == 0:
        assert helper.returncode == 0, helper.stderr
        assert collector.returncode == 0, collector.stderr
    else:
        assert (helper.returncode, helper.stderr) == (
            1, "nettald-dump: /tmp/nettal is not a directory of root's with mode 0700\n")
        assert (collector.returncode, collector.stderr) == (
            1, "nettal-collect: /tmp/nettal: not a directory of root's with mode 0700, not connected\n")

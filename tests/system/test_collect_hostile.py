"""nettal-collect against a hostile peer or a hostile local user: what it
reads is bounded (a line, a dump, the spool), a period whose totals no
database holds is set aside without holding up the others, and what it
writes, reads from or connects to is its own or root's. The attacks as
another user run as uid 65534, in a sandbox of the test's own where the
paths are fixed ones (/tmp/nettal).
"""

import gzip
import os
import shutil
import sqlite3
import stat
import subprocess
import tempfile
from pathlib import Path

import pytest

import harness
import protocol
from harness import COLLECT
from collect_support import collect_once as once
from collect_support import (COLLECT, collect, collector_place, dump_of, fake_daemon, spool_files, sqlite_flows,
                             sqlite_periods)

PORT = 8000
NOBODY = 65534
FLOWS = [("10.0.0.1", "10.0.0.2", 3, 300), ("192.0.2.1", "198.51.100.7", 12, 5400)]
BIG = 9223372036854775807


@pytest.fixture
def place(tmp_path):
    return collector_place(tmp_path)


def test_a_period_whose_totals_do_not_fit_is_set_aside_and_the_next_is_stored(place):
    """Two flows of 2^63 - 1 bytes: stored as a wrapped sum it would bill
    nonsense, refused by the database it would stay first in the spool for
    good."""
    huge = dump_of([("10.6.6.6", "10.7.7.7", 1, BIG), ("10.6.6.6", "10.7.7.8", 1, BIG)])
    with fake_daemon(place.sock, [huge, dump_of(FLOWS)]):
        refused = once(place)
        stored = once(place)
    assert refused.returncode == 1
    assert ": line 2: totals past 2^63 - 1, period refused\n" in refused.stderr
    assert "set aside in the spool as refused\n" in refused.stderr
    assert stored.returncode == 0, stored.stderr
    [p] = sqlite_periods(place.db)
    assert sqlite_flows(place.db, p["id"]) == sorted(FLOWS)
    [aside] = spool_files(place.spool)
    assert aside.endswith(".refused")
    assert (place.spool / aside).read_bytes().endswith(huge)


def test_an_endless_line_is_cut_at_once(place):
    """A peer that sends one line without end: the collector stops reading
    at the bound of a line, keeps the period's whole lines, and is done."""
    with fake_daemon(place.sock, [(dump_of(FLOWS) + b"10.0.0.9\t", "endless")]) as daemon:
        result = once(place)
    assert result.returncode == 0, result.stderr
    assert f"{place.sock}: a line longer than any dump line, dump cut short\n" in result.stderr
    # What the socket's buffers held when it stopped, not the peer's GiB.
    assert daemon.endless_sent < 16 << 20
    [p] = sqlite_periods(place.db)
    assert (p["whole"], p["bad_lines"]) == (0, 1)
    assert sqlite_flows(place.db, p["id"]) == sorted(FLOWS)


def test_the_spool_has_a_limit(place):
    """A dump that would take the spool past its limit is cut short there;
    and while the spool holds its limit (here a period refused for good,
    which stays for a person), no dump is asked for, so the daemon keeps
    its period."""
    lines = dump_of([(f"10.0.{n >> 8}.{n & 255}", "10.1.0.1", 1, 100) for n in range(65536)])
    assert len(lines) > 1 << 20
    with fake_daemon(place.sock, [lines, lines]) as daemon:
        first = once(place, "--spool-max", "1")
        place.spool.joinpath("old.refused").write_bytes(b"x" * (1 << 20))
        place.spool.joinpath("old.refused").chmod(0o600)
        second = once(place, "--spool-max", "1")
        assert daemon.served == 1
    assert f"{place.sock}: the spool's limit of 1 MiB reached, dump cut short\n" in first.stderr
    assert (f"spool {place.spool} holds 1 MiB, its limit is 1 MiB: no dump requested\n"
            in second.stderr)
    assert second.returncode == 1
    [short] = sqlite_periods(place.db)
    assert short["whole"] == 0 and 0 < short["flows"] < 65536
    assert spool_files(place.spool) == ["old.refused"]


# A listener that hands over a forged period: it binds at argv[1], as uid
# 65534 if argv[2] is "bind-as-nobody", else binds as root and turns into
# uid 65534 before it listens (SO_PEERCRED names the listener then).
FORGER = """
import os, socket, sys
path, how = sys.argv[1], sys.argv[2]
if how == "bind-as-nobody":
    os.makedirs(os.path.dirname(path), mode=0o700, exist_ok=True)
s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
s.bind(path)
if os.getuid() == 0:
    os.setgroups([]); os.setgid(65534); os.setuid(65534)
s.listen(1)
s.settimeout(20)
conn, _ = s.accept()
conn.sendall(b"10.6.6.6\\t10.7.7.7\\t999999999\\t1\\n")
conn.close()
"""


def test_a_socket_directory_a_user_made_is_not_trusted(sandbox):
    """A user who makes /tmp/nettal before the daemon's first start and
    listens at nettal.PORT there gets nothing stored."""
    sandbox.spawn(["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", harness.PYTHON,
                   "-c", FORGER, harness.sockpath(PORT), "bind-as-nobody"])
    harness.wait_for(lambda: sandbox.path(harness.sockpath(PORT)).exists(), harness.WAIT,
                     "the user's listener")
    assert sandbox.path("/tmp/nettal").stat().st_uid == NOBODY
    result = sandbox.run([COLLECT, "-p", PORT, "--once", "-D", "/tmp/c.db", "-S",
                          "/tmp/spool"], timeout=20)
    assert result.returncode == 1
    assert "nettal-collect: /tmp/nettal: not a directory of root's with mode 0700, not connected\n" \
        in result.stderr
    assert stored_periods(sandbox.path("/tmp/c.db")) == []


def test_a_listener_that_is_not_root_is_not_read(tmp_path):
    """In a directory of root's 0700, a listener that is not root (one that
    bound there, then gave up root) is refused by its credentials."""
    sock = tmp_path / "nettal" / f"nettal.{PORT}"
    sock.parent.mkdir(mode=0o700)
    forger = subprocess.Popen([harness.PYTHON, "-c", FORGER, str(sock), "bind-as-root"])
    try:
        harness.wait_for(lambda: sock.exists(), harness.WAIT, "the listener")
        result = collect("-p", PORT, "--socket", sock, "-D", tmp_path / "c.db", "-S",
                         tmp_path / "spool", "--once")
    finally:
        forger.kill()
        forger.wait()
    assert result.returncode == 1
    assert f"nettal-collect: {sock}: served by uid 65534, not root: nothing read\n" in result.stderr
    assert stored_periods(tmp_path / "c.db") == []


def stored_periods(db):
    if not os.path.exists(db):
        return []
    return [(p["flows"], p["bytes"]) for p in sqlite_periods(db)]


def test_the_database_and_the_spool_are_the_collectors_alone_whatever_the_umask(tmp_path):
    """Under umask 0, in a directory others may enter, no other user can
    read a flow: not from the database, its WAL, nor the spool."""
    state = tmp_path / "state"
    state.mkdir()
    state.chmod(0o755)
    old = os.umask(0)
    try:
        with fake_daemon(tmp_path / "sock", [dump_of(FLOWS)]):
            result = collect("-p", PORT, "--socket", tmp_path / "sock", "-D", state / "nettal.db",
                             "-S", state / "spool", "--every", "1", "--once")
    finally:
        os.umask(old)
    assert result.returncode == 0, result.stderr
    # The WAL stays while a reader has the database open.
    with sqlite3.connect(state / "nettal.db") as reader:
        reader.execute("SELECT count(*) FROM periods").fetchall()
        modes = {p.name: stat.S_IMODE(p.stat().st_mode) for p in state.iterdir()}
        attempt = subprocess.run(
            ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", harness.PYTHON, "-c",
             "import sys\nfor name in sys.argv[1:]:\n"
             "    try: open(name, 'rb').read(1); print('read', name)\n"
             "    except PermissionError: pass\n",
             *[str(p) for p in state.iterdir()]], capture_output=True, text=True, timeout=harness.WAIT)
    assert modes == {"nettal.db": 0o600, "nettal.db-wal": 0o600, "nettal.db-shm": 0o600,
                     "spool": 0o700}
    assert attempt.returncode == 0 and attempt.stdout == "", attempt.stdout + attempt.stderr


def forged_spool_file(path):
    header = f"nettal-spool 1\tforged:1\thost-a\t{PORT}\t1\t/forged\n"
    path.write_bytes(header.encode() + b"10.6.6.6\t10.7.7.7\t999999999\t1\n")


def plant_in_a_spool_of_the_users(spool):
    spool.mkdir()
    spool.chmod(0o777)
    os.chown(spool, NOBODY, NOBODY)
    return spool


# What a user leaves in the spool. A spool of theirs (0777) is refused as a
# whole; in the collector's own, a file of theirs (left from a time the
# directory was open) and a FIFO are left alone, and the rest is stored.
SPOOLS = {
    "a spool of the user's": (plant_in_a_spool_of_the_users, 1, []),
    "files of another in the collector's own": (lambda s: s.mkdir(mode=0o700) or s, 0, [(2, 5700)]),
}


@pytest.mark.parametrize("case", SPOOLS)
def test_nothing_a_user_plants_in_the_spool_is_stored(place, case):
    make, status, periods = SPOOLS[case]
    spool = make(place.spool)
    forged_spool_file(spool / "forged:1.whole")
    os.chown(spool / "forged:1.whole", NOBODY, NOBODY)
    os.mkfifo(spool / "zz.whole")
    os.chown(spool / "zz.whole", NOBODY, NOBODY)
    with fake_daemon(place.sock, [dump_of(FLOWS)]):
        result = once(place)
    assert result.returncode == status, result.stderr
    if status:
        assert (f"nettal-collect: spool {spool}: not a directory of this user's with mode 0700\n"
                in result.stderr)
    else:
        for name in ("forged:1.whole", "zz.whole"):
            assert f"spool {name}: not a file of the collector's own, left alone\n" in result.stderr
    assert stored_periods(place.db) == periods


@pytest.fixture
def public_dir():
    """A directory of root's that any user may enter, as /var/log is."""
    path = Path(tempfile.mkdtemp(prefix="nettal-public-"))
    path.chmod(0o755)
    yield path
    shutil.rmtree(path)


def test_import_waits_for_a_lock_within_its_time_out(public_dir, place):
    """Any user who may read a dump file may hold an exclusive lock on it:
    the import waits --timeout seconds, says for what, and goes on with the
    next file."""
    held, free = public_dir / "held", public_dir / "free"
    held.write_bytes(dump_of(FLOWS))
    held.chmod(0o644)
    free.write_bytes(dump_of(FLOWS[:1]))
    holder = subprocess.Popen(
        ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", harness.PYTHON, "-c",
         "import fcntl, sys, time\nf = open(sys.argv[1], 'rb')\nfcntl.flock(f, fcntl.LOCK_EX)\n"
         "print('held', flush=True)\ntime.sleep(60)\n", str(held)], stdout=subprocess.PIPE, text=True)
    try:
        assert holder.stdout.readline() == "held\n"
        result = collect("import", "-D", place.db, "-p", PORT, "--timeout", "1", held, free)
    finally:
        holder.kill()
        holder.wait()
    assert result.returncode == 1
    assert f"nettal-collect: {held}: still locked by a writer after 1 s, not imported\n" in result.stderr
    assert stored_periods(place.db) == [(1, 300)]


def gzip_repeated(path, block, times):
    """A gzip file of `block` `times` over, written as that many members of
    one compressed block (gzip reads them as one stream): a bomb made in no
    time."""
    member = gzip.compress(block, compresslevel=9)
    with open(path, "wb") as f:
        for _ in range(times):
            f.write(member)
    return path


def run_measured(*args):
    """Runs the collector; its exit status, its standard error and its peak
    resident memory in MiB, from the kernel's account of the child."""
    with tempfile.TemporaryFile() as err:
        proc = subprocess.Popen([COLLECT, *map(str, args)], stdout=subprocess.DEVNULL, stderr=err)
        _, status, usage = os.wait4(proc.pid, 0)
        proc.returncode = os.waitstatus_to_exitcode(status)
        err.seek(0)
        return proc.returncode, err.read().decode(), usage.ru_maxrss / 1024


# The bombs of a hostile file's writer beside a good file, in one call:
# 256 MiB of newlines and 1 GiB of one flow line, each gzipped to a few
# hundred kB. Each is read in pieces and ends with a message that names it;
# the good file is stored; memory stays within --spool-max, which bounds
# the rows of a file (half again while they grow), whatever the file's size.
def test_import_bombs_beside_a_good_file(place, tmp_path):
    newlines = gzip_repeated(tmp_path / "newlines.gz", b"\n" * (1 << 20), 256)
    line = b"10.0.0.1\t10.0.0.2\t100\t1\n"
    lines = gzip_repeated(tmp_path / "lines.gz", line * ((1 << 20) // len(line)), 1024)
    good = tmp_path / "good"
    good.write_bytes(dump_of(FLOWS))
    assert newlines.stat().st_size + lines.stat().st_size < 8 << 20
    status, err, peak = run_measured("import", "-D", place.db, "-p", PORT, "--spool-max", "64", newlines,
                                     lines, good)
    assert status == 1, err
    assert peak < 64 * 1.5 + 64, (peak, err)  # the rows, and the program itself
    assert stored_periods(place.db)[-1] == (2, 5700)
    # The newlines: five named by their numbers, the rest counted, and the
    # period of no flows stored, so that the next import does not read them again.
    said = err.splitlines()
    assert [m for m in said if m.startswith(f"nettal-collect: {newlines}: line ")] == [
        f"nettal-collect: {newlines}: line {n}: fits no layout, not stored" for n in range(1, 6)]
    assert f"nettal-collect: {newlines}: {(256 << 20) - 5} more lines that fit no layout, not stored" in said
    assert f"nettal-collect: {newlines}: stored: 0 flows, 0 packets, 0 bytes" in said
    [refused] = [m for m in said if m.startswith(f"nettal-collect: {lines}:")]
    assert refused.endswith("flows, what --spool-max 64 MiB holds; not imported"), refused
    assert f"nettal-collect: {good}: stored: 2 flows, 15 packets, 5700 bytes" in said
    assert len(said) < 20, err


RUN = "1798700000.000000001"


def set_aside_frame(number, port=PORT):
    """A period as the daemon sets it aside, of run RUN."""
    return protocol.frame(port, RUN, number, 1798700000, 1798700060, "10.0.0.1\t10.0.0.2\t100\t1\n", 1, 1, 100)


def link_elsewhere(path, number):
    path.parent.with_name("elsewhere").write_text(set_aside_frame(number))
    path.symlink_to(path.parent.with_name("elsewhere"))


def second_name(path, number):
    path.parent.with_name("linked").write_text(set_aside_frame(number))
    os.link(path.parent.with_name("linked"), path)


def of_nobody(path, number):
    path.write_text(set_aside_frame(number))
    os.chown(path, NOBODY, NOBODY)


def huge(path, number):
    with open(path, "w") as f:
        f.write(set_aside_frame(number))
        f.truncate(3 << 30)  # sparse: past the limit of a period in memory


PLANTED = {
    "a link": link_elsewhere,
    "a FIFO": lambda path, number: os.mkfifo(path, 0o600),
    "a file with a second name": second_name,
    "another user's file": of_nobody,
    "a file past the spool's limit": huge,
    "another port's period": lambda path, number: path.write_text(set_aside_frame(number, 8001)),
    "a period under another's name": lambda path, number: path.write_text(set_aside_frame(number + 1)),
}


def test_only_the_daemons_own_set_aside_files_are_stored(place, tmp_path):
    """The collector, as root, stores what stands in the daemon's set-aside
    directory only when it is a plain file of root's with one name, not
    too big for memory, holding a period of this port under its own name;
    anything else is named and left, without waiting on a FIFO."""
    unacked = tmp_path / "unacked"
    unacked.mkdir(mode=0o700)
    for number, plant in enumerate(PLANTED.values(), 1):
        plant(unacked / f"{RUN}-{number}", number * 10)
    (unacked / f"{RUN}-99").write_text(set_aside_frame(99))
    with fake_daemon(place.sock, [dump_of(FLOWS)]):
        result = once(place, "--unacked", unacked)
    assert result.returncode == 1
    for number in range(1, len(PLANTED) + 1):
        assert (f"nettal-collect: {unacked}/{RUN}-{number}: not a period set aside for port {PORT},"
                " left alone\n") in result.stderr
    assert sorted(os.listdir(unacked)) == sorted(f"{RUN}-{n}" for n in range(1, len(PLANTED) + 1))
    stored = sorted((p["ended"], p["flows"], p["packets"]) for p in sqlite_periods(place.db))
    assert stored[0] == (1798700060, 1, 1) and stored[1][1:] == (2, 15)


def unfit_directory(how, path):
    if how == "a link":
        path.with_name("real").mkdir(mode=0o700)
        path.symlink_to(path.with_name("real"))
    elif how == "a file":
        path.write_text(set_aside_frame(1))
    else:
        path.mkdir(mode=0o700)
        if how == "another user's":
            os.chown(path, NOBODY, NOBODY)
        else:
            path.chmod(0o733)


@pytest.mark.parametrize("how", ["a link", "a file", "another user's", "writable by others"])
def test_an_unfit_set_aside_directory_is_named_and_left(place, tmp_path, how):
    unacked = tmp_path / "unacked"
    unfit_directory(how, unacked)
    if unacked.is_dir():
        (unacked / f"{RUN}-1").write_text(set_aside_frame(1))
    with fake_daemon(place.sock, [dump_of(FLOWS)]):
        result = once(place, "--unacked", unacked)
    assert result.returncode == 1
    assert (f"nettal-collect: {unacked}: not a directory of root's that only root may write,"
            " left alone\n") in result.stderr
    assert [p["flows"] for p in sqlite_periods(place.db)] == [2]

"""The daemon's files where a local user (uid 65534) owns a directory on
the way, or got to a fixed name first: nothing the user arranges makes the
daemon write, truncate or remove a file of root's elsewhere, or wait for
ever; what blocks a report is logged with what stands in its way. Each
attack is made by the user, as themselves, in the sandbox's /tmp and
/var/tmp.
"""

import os
import signal
import stat
import time

import pytest

import harness
from test_dump import DUMP, PORT, UDP_A, pass_through, period, queue_pairs, render, stop

NOBODY = 65534

pytestmark = pytest.mark.sanitized


def as_nobody(sb, script):
    """Run a shell script inside as uid 65534; it must succeed."""
    return sb.run(["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "/bin/sh", "-c",
                   script], check=True)


def root_only(sb, name):
    """A directory of root's that nobody else may enter, with a file in it."""
    directory = sb.path(name)
    directory.mkdir(mode=0o700)
    (directory / "nettald.pid").write_text("4242\n")
    return directory


def test_links_in_a_users_directory_lead_nowhere(sandbox):
    """-f /tmp/acct/%Y/nettal.dump -r /tmp/acct/run/nettald.pid, in a
    directory the user made: their links to a directory of root's are not
    followed: such a link at the start refuses the start, one made later
    refuses the dump, whose period is kept."""
    sb = sandbox
    victim = root_only(sb, "/run/rootonly")
    harness.clear_of_midnight()
    year = time.strftime("%Y", time.gmtime())
    options = ["-p", PORT, "-f", "/tmp/acct/%Y/nettal.dump", "-r", "/tmp/acct/run/nettald.pid"]
    as_nobody(sb, f"mkdir /tmp/acct && ln -s /run/rootonly /tmp/acct/{year} && "
                  "ln -s /run/rootonly /tmp/acct/run")
    refused = sb.run([sb.nettald, "-d", *options], env={"TZ": "UTC"})
    assert (refused.returncode, refused.stderr.splitlines()[0]) == (
        1, "nettald: dump file /tmp/acct/%Y/nettal.dump: can't write in its directory: Permission denied")
    as_nobody(sb, f"rm /tmp/acct/{year} && mkdir /tmp/acct/{year}")
    queue_pairs(sb, [UDP_A])
    mark = sb.log_mark()
    sb.start_daemon(options, env={"TZ": "UTC"})
    sb.wait_log("can't open /tmp/acct/run/nettald.pid : Permission denied", after=mark)
    pass_through(sb, [UDP_A])
    as_nobody(sb, f"rmdir /tmp/acct/{year} && ln -s /run/rootonly /tmp/acct/{year}")
    mark = sb.log_mark()
    sb.signal(signal.SIGHUP)
    sb.wait_log(f"can't open /tmp/acct/{year}/nettal.dump: Permission denied", after=mark)
    assert sorted(p.name for p in victim.iterdir()) == ["nettald.pid"]
    assert (victim / "nettald.pid").read_text() == "4242\n"
    # With a directory of the user's there, the period that was kept goes in.
    as_nobody(sb, f"rm /tmp/acct/{year} && mkdir /tmp/acct/{year}")
    mark = sb.log_mark()
    sb.signal(signal.SIGHUP)
    sb.wait_log("accounting dumped", after=mark)
    made = sb.path(f"/tmp/acct/{year}/nettal.dump")
    assert made.read_text() == render(period([UDP_A]))
    assert (made.stat().st_uid, stat.S_IMODE(made.stat().st_mode)) == (0, 0o600)
    assert stop(sb) == 0


def test_a_file_of_roots_renamed_to_the_dump_name_is_not_written(sandbox):
    """In the user's directory the daemon's own pid file (root's, 0644, one
    name) renamed to the dump name gets no dump: not a file made as one."""
    sb = sandbox
    as_nobody(sb, "mkdir /tmp/acct")
    queue_pairs(sb, [UDP_A])
    harness.clear_of_midnight()
    pid = sb.start_daemon(["-p", PORT, "-f", "/tmp/acct/nettal.%Y%m%d", "-r",
                           "/tmp/acct/nettald.pid"], env={"TZ": "UTC"})
    name = time.strftime("/tmp/acct/nettal.%Y%m%d", time.gmtime())
    harness.wait_for(lambda: sb.path("/tmp/acct/nettald.pid").exists(), harness.WAIT, "the pid file")
    as_nobody(sb, f"mv /tmp/acct/nettald.pid {name}")
    pass_through(sb, [UDP_A])
    mark = sb.log_mark()
    sb.signal(signal.SIGHUP)
    sb.wait_log(f"can't open {name}: Permission denied", after=mark)
    assert sb.path(name).read_text() == f"{pid}\n"
    assert stop(sb) == 0


def test_the_stop_removes_its_pid_file_where_it_wrote_it(sandbox):
    """-r /tmp/acct/sub/nettald.pid: the user swaps sub for a link to a
    directory of root's that holds a pid file too. The stop removes the
    daemon's own file, in the directory it wrote it in, and nothing behind
    the link."""
    sb = sandbox
    victim = root_only(sb, "/run/victim")
    as_nobody(sb, "mkdir -p /tmp/acct/sub")
    queue_pairs(sb, [UDP_A])
    sb.start_daemon(["-p", PORT, "-r", "/tmp/acct/sub/nettald.pid"])
    harness.wait_for(lambda: sb.path("/tmp/acct/sub/nettald.pid").exists(), harness.WAIT,
                     "the pid file")
    as_nobody(sb, "mv /tmp/acct/sub /tmp/acct/real && ln -s /run/victim /tmp/acct/sub")
    assert stop(sb) == 0
    assert (victim / "nettald.pid").read_text() == "4242\n"
    assert not sb.path("/tmp/acct/real/nettald.pid").exists()


def test_a_name_squatted_on_is_logged_with_what_stands_there(sandbox):
    """A user who makes /var/tmp/nettald_dump first blocks every status
    report; each refusal says what stands there and whose it is."""
    sb = sandbox
    as_nobody(sb, "mkdir /var/tmp/nettald_dump")
    sb.start_daemon(["-p", PORT])
    for _ in range(2):
        mark = sb.log_mark()
        sb.signal(signal.SIGUSR2)
        sb.wait_log("can't open /var/tmp/nettald_dump: Is a directory", after=mark)
        sb.wait_log(f"(port {PORT}) /var/tmp/nettald_dump is a directory of uid {NOBODY}, mode 0755,"
                    " with 2 name(s)", after=mark)
    assert stop(sb) == 0


def test_what_a_user_left_at_the_socket_path_goes_once_the_directory_is_roots(sandbox):
    """A user made /tmp/nettal and a directory at nettal.PORT in it; then
    tmpfiles adopted /tmp/nettal (root's, 0700). Only root can have made
    anything there since, so what stands at the socket's name is removed."""
    sb = sandbox
    as_nobody(sb, f"mkdir -p {harness.sockpath(PORT)}/deeper && touch {harness.sockpath(PORT)}/f")
    os.chown(sb.path("/tmp/nettal"), 0, 0)
    os.chmod(sb.path("/tmp/nettal"), 0o700)
    queue_pairs(sb, [UDP_A])
    sb.start_daemon(["-p", PORT, "-s"])
    assert stat.S_ISSOCK(os.lstat(sb.path(harness.sockpath(PORT))).st_mode)
    pass_through(sb, [UDP_A])
    assert sb.request_dump(PORT) == render(period([UDP_A]))
    assert stop(sb) == 0


def test_a_user_who_keeps_a_writable_dump_file_locked_and_growing_delays_the_stop_by_the_plain_bound(sandbox):
    """The operator made the dump file 0666; a user holds its lock and
    appends a byte a second. The file's growth is no sign of a writer of
    ours, so the socket-mode stop writes its final period after the plain
    bound (5 s, 2 s here), not the longer one of a file that grows."""
    sb = sandbox
    sb.path(DUMP).touch()
    os.chmod(sb.path(DUMP), 0o666)
    queue_pairs(sb, [UDP_A])
    sb.start_daemon(["-p", PORT, "-s"], env=harness.shortened(lock_wait_seconds=2))
    pass_through(sb, [UDP_A])
    holder = sb.spawn(["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", harness.PYTHON,
                       "-c", "import fcntl, sys, time\nf = open(sys.argv[1], 'ab')\n"
                       "fcntl.flock(f, fcntl.LOCK_EX)\nprint('held', flush=True)\n"
                       "for _ in range(60):\n    f.write(b'x'); f.flush(); time.sleep(1)\n", DUMP])
    harness.wait_for(lambda: holder.stdout == "held\n" or holder.poll() is not None, harness.WAIT,
                     "the lock")
    mark = sb.log_mark()
    sb.signal(signal.SIGTERM)
    assert sb.wait_gone(timeout=20) == 0
    sb.wait_log(f"{DUMP} still locked after 2 s; writing without the lock", after=mark)
    assert render(period([UDP_A])) in sb.path(DUMP).read_text()


EXCHANGER = """
import ctypes, sys, time
libc = ctypes.CDLL(None, use_errno=True)
RENAME_EXCHANGE, AT_FDCWD = 2, -100
end = time.monotonic() + float(sys.argv[1])
while time.monotonic() < end:
    libc.renameat2(AT_FDCWD, b"/tmp/acct/sub", AT_FDCWD, b"/tmp/acct/swap", RENAME_EXCHANGE)
"""


def test_a_directory_swapped_for_a_link_in_a_loop_costs_root_nothing(sandbox):
    """The attack as made: -r /tmp/acct/sub/nettald.pid while the user
    swaps sub and a link to a directory of root's with renameat2's
    RENAME_EXCHANGE as fast as they can, over many starts and stops."""
    sb = sandbox
    victim = root_only(sb, "/run/victim")
    as_nobody(sb, "mkdir -p /tmp/acct/sub && ln -s /run/victim /tmp/acct/swap")
    swapper = sb.spawn(["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                        harness.PYTHON, "-c", EXCHANGER, "60"])
    try:
        for _ in range(20):
            sb.start_daemon(["-p", PORT, "-r", "/tmp/acct/sub/nettald.pid"])
            assert stop(sb) == 0
            assert (victim / "nettald.pid").read_text() == "4242\n"
    finally:
        swapper.popen.kill()
        swapper.wait()
    assert sorted(p.name for p in victim.iterdir()) == ["nettald.pid"]

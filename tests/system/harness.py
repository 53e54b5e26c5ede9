"""Sandboxes for the system tests: a network namespace and a private mount
view of its own for every test, with a syslog socket the test reads.

How a sandbox is made. `sandbox.start()` creates a root directory on the host
(tempfile.mkdtemp) holding `dev/`, `run/`, `var_log/`, `var_tmp/` and `tmp/`,
binds a datagram socket at `<root>/dev/log`, and starts one holder process,
`unshare --net --mount --propagation private sh -c <script>`. The script
brings loopback up, binds the host's null, zero, full, random, urandom and
tty over empty files in `<root>/dev`, mounts a fresh devpts and a tmpfs for
/dev/shm there, and then binds `<root>/dev` over /dev, `<root>/run` over /run
(so /var/run and /var/lock too), `<root>/var_log` over /var/log,
`<root>/var_tmp` over /var/tmp and `<root>/tmp` over /tmp; then it waits
for the end of a pipe from the test process. Every command of the test is
`nsenter --target <holder> --net --mount -- argv`: nsenter execs, so the pid
the test gets is the command's own, and all commands share one network
namespace and one mount view. The daemon's files are plain files on the
host: `sb.path("/var/log/nettal.8000")` is `<root>/var_log/nettal.8000`. The
rest of the file system (/usr, /etc, /work, ...) is the host's, shared.
The source tree and the two programs are bound over their own paths when
they lie in a private directory (a clone under /tmp), so that the tests run
from a clone anywhere.

Why this shape. Nothing the sandbox makes has a name outside it: no `ip
netns` entry, no mount on the host. The mounts live only in the holder's
mount namespace, and the namespaces end with their last process. When the
pipe from the test process ends without a teardown (pytest was killed), the
holder kills every process left in its network namespace and ends; only the
root directory stays behind then.
The test process is made a child subreaper, so a daemon that detached with
daemon(3) becomes its child and is reaped, with its exit status.

Teardown (`sandbox.close()`, run by the fixture also when the test fails)
sends SIGTERM, then SIGKILL, to every process whose network namespace is the
sandbox's (found by scanning /proc, so a detached daemon and its children are
found without its pid file), reaps them, ends the holder, stops the syslog
reader and removes the root directory. What the sandbox saw in syslog and
what its commands wrote to standard error is printed then, which pytest
shows for a failed test.

Commands run with PATH set to the system's directories and LC_ALL=C, with
standard output and error in files (a detached daemon keeps them open, so a
pipe would never reach end of file). Python inside a sandbox is always
/usr/bin/python3.

The syslog socket is syslog_sink.py's, the programs a sandbox runs beside
the daemon sandbox_programs.py's, and the waits (WAIT, wait_for, the
daemon's clock) waiting.py's; the tests reach them through this module
(harness.wait_for), as before.

Use, through the `sandbox` fixture of conftest.py:

    def test_udp_is_counted(sandbox):
        sandbox.iptables("-A OUTPUT -p udp --dport 9 -j NFQUEUE --queue-num 8000")
        sandbox.start_daemon(["-p", 8000])              # with -d; waits for the start
        leaving = sandbox.capture()
        sandbox.send(packets.udp("127.0.0.1", "127.0.0.2", 4000, 9, length=100), count=5)
        leaving.wait(5, lambda p: packets.parse(p).dport == 9)       # handed back
        mark = sandbox.log_mark()
        sandbox.signal(signal.SIGHUP)
        sandbox.wait_log("accounting dumped", after=mark)
        dump = sandbox.path("/var/log/nettal.8000").read_text()
        sandbox.signal(signal.SIGTERM)
        sandbox.wait_gone()
"""

import ctypes
import os
import re
import select
import shlex
import shutil
import signal
import subprocess
import tempfile
import time
from dataclasses import dataclass
from pathlib import Path

import protocol
from sandbox_programs import _CAPTURE, _DUMP_CLIENT, _SENDER, capture
from syslog_sink import parse_syslog, syslog_sink  # noqa: F401
from waiting import WAIT, clear_of_midnight, daemon_clock, wait_for  # noqa: F401

HERE = Path(__file__).resolve().parent
TREE = HERE.parent.parent
NETTALD = os.environ.get("NETTALD") or str(TREE / "build" / "nettald")
COLLECT = os.environ.get("NETTAL_COLLECT") or str(TREE / "build" / "collect" / "nettal-collect")
PYTHON = "/usr/bin/python3"

# The real-time bounds a test build lets a test shorten
# (common/test_bounds.h), named as the code names them, each with its
# value in the bound's unit: shortened(ack_wait_ms=1500) is the environment
# for a daemon or collector that waits 1.5 s instead of a minute. A test
# that waits a bound out sets it so, and still sees it expire.
def shortened(**bounds):
    return {"NETTALD_TEST_BOUNDS": ",".join(f"{name}={value}" for name, value in bounds.items())}


# Directories a sandbox has of its own, and their names under its root.
# /var/lib/nettald holds the daemon's set-aside periods; the host keeps its
# own (made empty if missing, as the collector would make it).
PRIVATE_DIRS = {"/dev": "dev", "/run": "run", "/var/log": "var_log", "/var/tmp": "var_tmp",
                "/tmp": "tmp", "/var/lib/nettald": "var_lib_nettald"}
DEVICES = ("null", "zero", "full", "random", "urandom", "tty")
DEV_LINKS = {"fd": "/proc/self/fd", "stdin": "/proc/self/fd/0", "stdout": "/proc/self/fd/1",
             "stderr": "/proc/self/fd/2", "ptmx": "pts/ptmx"}
COMMAND_ENV = {"PATH": "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin",
               "LC_ALL": "C"}
# A sanitized daemon takes its sanitizers' settings (where to write a
# report) from the test's own environment.
COMMAND_ENV.update({name: value for name, value in os.environ.items()
                    if name in ("ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS")})

PR_SET_CHILD_SUBREAPER = 36


def _become_subreaper():
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0:
        raise OSError(ctypes.get_errno(), "prctl(PR_SET_CHILD_SUBREAPER)")


SIGNAL_MASKS = ("SigPnd", "ShdPnd", "SigBlk", "SigIgn", "SigCgt")


def proc_status(pid):
    """The fields of /proc/<pid>/status as text, but the signal masks
    (blocked, ignored, caught, ...) as sets of signal.Signals."""
    with open(f"/proc/{pid}/status") as f:
        fields = {name: value.strip() for name, value in
                  (line.split(":", 1) for line in f.read().splitlines())}
    for name in SIGNAL_MASKS:
        bits = int(fields[name], 16)
        fields[name] = {s for s in signal.Signals if bits >> (s - 1) & 1}
    return fields


class process:
    """A command started in a sandbox; its output goes to files."""

    def __init__(self, popen, argv, out_path, err_path):
        self.popen = popen
        self.argv = argv
        self.out_path = out_path
        self.err_path = err_path

    @property
    def pid(self):
        return self.popen.pid

    @property
    def returncode(self):
        return self.popen.returncode

    def poll(self):
        return self.popen.poll()

    def wait(self, timeout=WAIT):
        """The exit status (negative: killed by that signal); AssertionError
        if the process is still running after `timeout` seconds."""
        __tracebackhide__ = True
        try:
            return self.popen.wait(timeout)
        except subprocess.TimeoutExpired:
            raise AssertionError(f"{shlex.join(self.argv)} still running after {timeout} s") from None

    @property
    def stdout(self):
        return self.out_path.read_text(errors="replace")

    @property
    def stderr(self):
        return self.err_path.read_text(errors="replace")


@dataclass
class completed:
    """What a finished command left: its status and its output."""
    argv: list
    returncode: int
    stdout: str
    stderr: str


def sockpath(port):
    """The dump-request socket of the daemon on `port`, as a sandbox sees it."""
    return protocol.sockpath(port)


class sandbox:
    """A network namespace with private /dev, /run, /var/log, /var/tmp and
    /tmp; see the module's docstring. Use it as a context manager or call
    start() and close()."""

    def __init__(self, name="sandbox", nettald=NETTALD):
        self.name = re.sub(r"[^A-Za-z0-9_.-]+", "_", name)[:40]
        self.nettald = str(nettald)
        self.root = None
        self.holder = None
        self.syslog = None
        self.daemon_pid = None
        self.daemon_process = None
        self.start_record = None
        self._processes = []
        self._seen_pids = set()
        self._statuses = {}
        self._count = 0
        self._netns = None

    def __enter__(self):
        try:
            self.start()
        except BaseException:
            self.close()
            raise
        return self

    def __exit__(self, *exc):
        self.close()

    # --- making and removing ---------------------------------------------

    def start(self, timeout=WAIT):
        _become_subreaper()
        os.makedirs("/var/lib/nettald", mode=0o755, exist_ok=True)
        self.root = Path(tempfile.mkdtemp(prefix=f"nettald-{self.name}-"))
        self.root.chmod(0o755)
        for inside, name in PRIVATE_DIRS.items():
            # chmod, since mkdir's mode passes through the umask: the tmp
            # directories must be world-writable and sticky, as on a host.
            (self.root / name).mkdir()
            (self.root / name).chmod(0o1777 if "tmp" in name else 0o755)
        (self.root / "run" / "lock").mkdir()
        (self.root / "run" / "lock").chmod(0o1777)
        (self.root / "out").mkdir()
        dev = self.root / "dev"
        for name in DEVICES:
            (dev / name).touch()
        for name, target in DEV_LINKS.items():
            (dev / name).symlink_to(target)
        (dev / "pts").mkdir()
        (dev / "shm").mkdir()
        self.syslog = syslog_sink(dev / "log")

        script = ["set -e", "ip link set lo up"]
        script += [f"mount --bind /dev/{d} {dev / d}" for d in DEVICES]
        script += [f"mount -t devpts -o newinstance,ptmxmode=0666,mode=0620 devpts {dev / 'pts'}",
                   f"mount -t tmpfs -o mode=1777,size=64m tmpfs {dev / 'shm'}"]
        script += [f"mount --bind {shlex.quote(src)} {shlex.quote(str(dst))}"
                   for src, dst in self._kept_paths()]
        # The directory that holds the root is covered last, while the
        # others' sources are still reachable through it.
        order = sorted(PRIVATE_DIRS, key=lambda d: self._is_under(self.root, d))
        script += [f"mount --rbind {self.root / PRIVATE_DIRS[d]} {d}" for d in order]
        # Then wait for the test process to close the pipe, and if it did
        # not stop all that runs in the namespace (it died), kill it all.
        script += ["echo ready", "read -r _ || :", "for round in 1 2 3; do",
                   "  for p in /proc/[0-9]*; do",
                   '    [ "${p#/proc/}" != $$ ] && [ $p/ns/net -ef /proc/$$/ns/net ] &&'
                   ' kill -KILL "${p#/proc/}" 2>/dev/null',
                   "  done", "done", ":"]
        holder_err = self.root / "out" / "holder.err"
        with open(holder_err, "wb") as err:
            self.holder = subprocess.Popen(
                ["unshare", "--net", "--mount", "--propagation", "private",
                 "sh", "-c", "\n".join(script)],
                stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=err,
                env=COMMAND_ENV, cwd="/")
        ready, _, _ = select.select([self.holder.stdout], [], [], timeout)
        line = self.holder.stdout.readline() if ready else b""
        if line != b"ready\n":
            raise RuntimeError(f"sandbox set-up failed: {holder_err.read_text()!r}")
        st = os.stat(f"/proc/{self.holder.pid}/ns/net")
        self._netns = (st.st_dev, st.st_ino)
        return self

    def _kept_paths(self):
        """(host path, mount point) for what the tests run that lies in one
        of the private directories (a clone under /tmp): the source tree,
        and the daemon's and the collector's binaries wherever NETTALD and
        NETTAL_COLLECT put them. Each is bound over its own path inside, so
        that it is seen inside where it is outside; the rest of the private
        directory stays hidden."""
        binary = os.path.realpath(self.nettald)
        if any(self._is_under(binary, inside) for inside in PRIVATE_DIRS) and os.path.exists(binary):
            self.nettald = binary
        kept = []
        # A directory sorts before what lies below it, which it covers.
        for path in sorted({os.path.realpath(p) for p in (TREE, self.nettald, COLLECT)}):
            if not os.path.exists(path) or any(self._is_under(path, k) for k, _ in kept):
                continue
            if any(self._is_under(path, inside) for inside in PRIVATE_DIRS):
                target = self.path(path)
                target.parent.mkdir(parents=True, exist_ok=True)
                target.mkdir() if os.path.isdir(path) else target.touch()
                kept.append((path, target))
        return kept

    @staticmethod
    def _is_under(path, directory):
        path = os.path.realpath(path)
        return path == directory or path.startswith(directory + "/")

    def close(self):
        if self.holder is not None:
            self._stop_all()
            self._end_holder()
        if self.syslog is not None:
            self.syslog.close()
            self._print_diagnostics()
            self._keep_sanitizer_reports()
        if self.root is not None:
            shutil.rmtree(self.root, ignore_errors=True)
        self.holder = self.syslog = self.root = None

    def _stop_all(self):
        # SIGTERM for a second, then SIGKILL; processes forked meanwhile get
        # the same signal as they appear.
        for sig, grace in ((signal.SIGTERM, 1.0), (signal.SIGKILL, 5.0)):
            signalled = set()
            deadline = time.monotonic() + grace
            while time.monotonic() < deadline:
                pids = set(self.processes())
                if not pids:
                    break
                for pid in pids - signalled:
                    try:
                        os.kill(pid, sig)
                    except ProcessLookupError:
                        pass
                signalled |= pids
                self._reap_all()
                time.sleep(0.01)
        self._reap_all()
        for proc in self._processes:
            try:
                proc.popen.wait(timeout=5)
            except subprocess.TimeoutExpired:
                pass

    def _end_holder(self):
        try:
            self.holder.stdin.close()
            self.holder.wait(timeout=2)
        except subprocess.TimeoutExpired:
            self.holder.kill()
            self.holder.wait()
        self.holder.stdout.close()

    def _print_diagnostics(self):
        print(f"--- sandbox {self.root}")
        for record in self.syslog.records:
            print(f"syslog: {record.raw}")
        for proc in self._processes:
            err = proc.stderr if proc.err_path.exists() else ""
            argv = [a if len(a) <= 60 else a[:57].replace("\n", " ") + "..." for a in proc.argv]
            print(f"process {proc.pid} [{proc.returncode}]: {shlex.join(argv)}")
            for line in err[-4000:].splitlines():
                print(f"  stderr: {line}")

    def _keep_sanitizer_reports(self):
        """UBSan writes its reports to standard error only, and a dump
        writer's failure may show nowhere else: under SANITIZER_REPORTS, a
        directory, every standard error that holds one is kept there."""
        keep = os.environ.get("SANITIZER_REPORTS")
        if not keep:
            return
        for proc in self._processes:
            err = proc.stderr if proc.err_path.exists() else ""
            if re.search(r"runtime error:|ERROR: \w+Sanitizer", err):
                with open(os.path.join(keep, f"{self.name}-{proc.pid}.stderr"), "w") as out:
                    out.write(f"{shlex.join(proc.argv)}\n{err}")

    # --- processes -------------------------------------------------------

    def processes(self):
        """The live processes in the sandbox's network namespace, its holder
        excepted: what the test started, detached daemons and their children."""
        found = []
        for entry in os.listdir("/proc"):
            if not entry.isdigit() or int(entry) == self.holder.pid:
                continue
            try:
                st = os.stat(f"/proc/{entry}/ns/net")
            except OSError:
                continue
            if (st.st_dev, st.st_ino) == self._netns:
                found.append(int(entry))
        self._seen_pids.update(found)
        return found

    def commands(self):
        """The command names (comm) of the live `processes`."""
        names = []
        for pid in self.processes():
            try:
                with open(f"/proc/{pid}/comm") as f:
                    names.append(f.read().strip())
            except OSError:
                pass
        return names

    def _reap_all(self):
        for pid in self._seen_pids - {p.pid for p in self._processes} - set(self._statuses):
            self._reap(pid)

    def _reap(self, pid):
        """True once `pid` has ended; its status is kept if it was our child."""
        if pid in self._statuses:
            return True
        try:
            done, status = os.waitpid(pid, os.WNOHANG)
        except ChildProcessError:
            try:
                with open(f"/proc/{pid}/stat") as f:
                    return f.read().rsplit(")", 1)[1].split()[0] in "ZX"
            except OSError:
                return True
        if done == 0:
            return False
        self._statuses[pid] = os.waitstatus_to_exitcode(status)
        return True

    def command(self, argv, argv0=None, cwd="/"):
        """The host command line that runs `argv` inside the sandbox, with
        argv[0] set to `argv0` and the working directory `cwd` (inside)."""
        argv = [str(a) for a in argv]
        enter = ["nsenter", f"--target={self.holder.pid}", "--net", "--mount", "--wd=/", "--"]
        if argv0 is None and cwd == "/":
            return enter + argv
        return enter + ["/bin/bash", "-c", 'cd -- "$1" || exit 127; shift; exec -a "$0" -- "$@"',
                        argv[0] if argv0 is None else str(argv0), str(cwd)] + argv

    def spawn(self, argv, *, argv0=None, cwd="/", input=None, env=None):
        """Start `argv` inside; a `process`. Standard input is /dev/null, or
        the bytes (or text) `input`; `env` adds to the command environment."""
        self._count += 1
        base = self.root / "out" / f"{self._count}"
        out_path, err_path = base.with_suffix(".out"), base.with_suffix(".err")
        if input is not None:
            in_path = base.with_suffix(".in")
            in_path.write_bytes(input.encode() if isinstance(input, str) else input)
        with open(out_path, "wb") as out, open(err_path, "wb") as err, \
                open(in_path if input is not None else os.devnull, "rb") as stdin:
            popen = subprocess.Popen(self.command(argv, argv0, cwd), stdin=stdin, stdout=out,
                                     stderr=err, env={**COMMAND_ENV, **(env or {})},
                                     cwd="/", start_new_session=True)
        proc = process(popen, [str(a) for a in argv], out_path, err_path)
        self._processes.append(proc)
        return proc

    def run(self, argv, *, timeout=WAIT, check=False, **kw):
        """Run `argv` inside to its end; a `completed`. The arguments of
        spawn() apply. With check, a nonzero status is an AssertionError."""
        __tracebackhide__ = True
        proc = self.spawn(argv, **kw)
        try:
            status = proc.wait(timeout)
        except AssertionError:
            proc.popen.kill()
            proc.popen.wait()
            raise
        result = completed(proc.argv, status, proc.stdout, proc.stderr)
        if check and status != 0:
            raise AssertionError(f"{shlex.join(proc.argv)} exited {status}: {result.stderr}")
        return result

    def python(self, code, *args, **kw):
        """Run a /usr/bin/python3 snippet inside, like run()."""
        return self.run([PYTHON, "-c", code, *args], **kw)

    def iptables(self, rule):
        """Apply one iptables command line inside, e.g. "-A OUTPUT -p udp
        --dport 9 -j NFQUEUE --queue-num 8000"; failure is an error."""
        __tracebackhide__ = True
        return self.run(["iptables", *shlex.split(rule)], check=True)

    def signal(self, sig, pid=None):
        """Send `sig` to `pid`, by default the last daemon started."""
        os.kill(self.daemon_pid if pid is None else pid, sig)

    def wait_gone(self, pid=None, timeout=WAIT):
        """Wait until `pid` (by default the daemon) has ended and is reaped;
        its exit status as Popen gives it (negative: the signal that killed
        it), or None when the process was not ours to reap."""
        __tracebackhide__ = True
        pid = self.daemon_pid if pid is None else pid
        for proc in self._processes:
            if proc.pid == pid:
                return proc.wait(timeout)
        self._seen_pids.add(pid)
        wait_for(lambda: self._reap(pid), timeout, f"process {pid} to end")
        return self._statuses.get(pid)

    # --- the daemon ------------------------------------------------------

    def start_daemon(self, args=(), *, foreground=True, exact=False, timeout=WAIT, argv0=None,
                     env=None):
        """Start nettald with `args` (with -d in front when `foreground`,
        unless `exact`: then `args` alone, and `foreground` says whether they
        keep it in front) and wait for its "accounting started" line; the
        daemon's pid. `env` adds to its environment, as for spawn(). The
        record of that line is self.start_record, the process started
        self.daemon_process."""
        __tracebackhide__ = True
        args = [str(a) for a in args]
        argv = [self.nettald, *(["-d"] if foreground and not exact else []), *args]
        mark = self.log_mark()
        proc = self.spawn(argv, argv0=argv0, env=env)

        def gone():
            status = proc.poll()
            if foreground or status not in (None, 0):
                return status is not None
            return status == 0 and not self.processes()

        record = self.syslog.wait(lambda r: "accounting started" in r.text, mark, timeout, gone)
        if record is None:
            raise AssertionError(
                f"{shlex.join(argv)} did not log 'accounting started' within {timeout} s"
                f" (status {proc.poll()}); stderr: {proc.stderr!r}; syslog: "
                f"{[r.raw for r in self.syslog.snapshot()[mark:]]!r}")
        self.daemon_process = proc
        self.start_record = record
        self.daemon_pid = proc.pid if foreground else record.pid
        self._seen_pids.add(self.daemon_pid)
        return self.daemon_pid

    # --- syslog ----------------------------------------------------------

    @property
    def logs(self):
        """Every syslog record the sandbox received so far."""
        return self.syslog.snapshot()

    def log_mark(self):
        """A position in the log, for wait_log(after=...)."""
        return len(self.syslog.snapshot())

    def wait_log(self, pattern, timeout=WAIT, after=0, tag=None):
        """The first record from position `after` on whose text contains
        `pattern` (a str) or matches it (a compiled regex, with search), and
        whose tag is `tag` if given; AssertionError after `timeout` seconds."""
        __tracebackhide__ = True
        if isinstance(pattern, str):
            def match(r):
                return pattern in r.text and (tag is None or r.tag == tag)
        else:
            def match(r):
                return pattern.search(r.text) is not None and (tag is None or r.tag == tag)
        record = self.syslog.wait(match, after, timeout)
        if record is None:
            seen = [r.raw for r in self.syslog.snapshot()[after:]]
            raise AssertionError(f"no syslog line like {pattern!r} within {timeout} s; saw {seen!r}")
        return record

    # --- files -----------------------------------------------------------

    def path(self, inside):
        """The host path of `inside`, a path in one of the private
        directories as the sandbox sees it (/var/run is /run there too)."""
        inside = os.path.normpath(os.path.join("/", str(inside)))
        # Symbolic links outside the private directories are the host's own.
        parts = Path(inside).parts
        for i in range(2, len(parts) + 1):
            prefix = os.path.join(*parts[:i])
            if prefix in PRIVATE_DIRS:
                return self.root / PRIVATE_DIRS[prefix] / os.path.join("", *parts[i:])
            if os.path.islink(prefix):
                return self.path(os.path.join(os.path.realpath(prefix), *parts[i:]))
        raise ValueError(f"{inside} is not in a private directory of the sandbox")

    def wait_file(self, inside, timeout=WAIT, contains=None):
        """Wait until the file `inside` exists (and its text contains
        `contains`, a str or compiled regex); its host path."""
        __tracebackhide__ = True
        host = self.path(inside)

        def ready():
            try:
                text = host.read_text(errors="replace")
            except (FileNotFoundError, IsADirectoryError):
                return False
            if contains is None:
                return True
            return contains in text if isinstance(contains, str) else contains.search(text)
        wait_for(ready, timeout, f"file {inside}" + (f" containing {contains!r}" if contains else ""))
        return host

    # --- traffic ---------------------------------------------------------

    def send(self, datagrams, count=1, check=True, ipv6=False):
        """Send IPv4 datagrams, or with `ipv6` IPv6 ones (bytes, see
        packets.py), the whole list `count` times, from inside through a
        raw socket, in order; per datagram None
        when sent, else the errno name (EPERM: a rule dropped it; a queue no
        one reads drops silently). With check, any error raises. The kernel
        answers them as usual: a UDP datagram to a port where nothing
        listens draws an ICMP port unreachable (rate-limited), a TCP segment
        a RST, and rules that match those see them too."""
        __tracebackhide__ = True
        if isinstance(datagrams, (bytes, bytearray)):
            datagrams = [datagrams]
        datagrams = [bytes(d) for d in datagrams] * count
        family = "6" if ipv6 else "4"
        result = self.python(_SENDER, input="".join(f"{family} {d.hex()}\n" for d in datagrams),
                             check=True)
        outcomes = [None if line == "ok" else line for line in result.stdout.splitlines()]
        if len(outcomes) != len(datagrams):
            raise AssertionError(f"sender reported {len(outcomes)} of {len(datagrams)}: {result}")
        if check and any(outcomes):
            raise AssertionError(f"sending failed: {outcomes}")
        return outcomes

    def request_dump(self, port, send=b"", timeout=WAIT):
        """Connect to the dump-request socket of the daemon on `port`, send
        `send`, and read to end of file; the text read."""
        __tracebackhide__ = True
        return self.python(_DUMP_CLIENT, sockpath(port), send.hex(), "read", timeout=timeout,
                           check=True).stdout

    def stalled_client(self, port, send=b"", timeout=WAIT):
        """A client connected to the dump-request socket of `port` that sends
        `send` and then never reads; a `process`, to be killed by the test or
        the teardown."""
        __tracebackhide__ = True
        proc = self.spawn([PYTHON, "-c", _DUMP_CLIENT, sockpath(port), send.hex(), "stall"])
        wait_for(lambda: "connected" in proc.stderr or proc.poll() is not None, timeout,
                 "the client to connect")
        if proc.poll() is not None:
            raise AssertionError(f"client failed: {proc.stderr}")
        return proc

    def children(self, pid=None):
        """The pids of the live children of `pid`, by default the daemon."""
        pid = self.daemon_pid if pid is None else pid
        try:
            with open(f"/proc/{pid}/task/{pid}/children") as f:
                return [int(c) for c in f.read().split()]
        except FileNotFoundError:
            return []

    def capture(self, timeout=WAIT, ipv6=False):
        """Start recording the IPv4 datagrams (with `ipv6` the IPv6 ones)
        leaving loopback; a `capture`."""
        proc = self.spawn([PYTHON, "-c", _CAPTURE, str(0x86DD if ipv6 else 0x0800)])
        wait_for(lambda: proc.stdout.startswith("ready\n") or proc.poll() is not None,
                 timeout, "the capture to start")
        if proc.poll() is not None:
            raise AssertionError(f"capture failed: {proc.stderr}")
        return capture(proc)


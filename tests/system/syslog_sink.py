"""The sandbox's syslog: a datagram socket at the sandbox's /dev/log whose
messages a thread collects as they come (a full socket queue would block
the daemon), and each datagram read into a log_record as glibc's syslog(3)
writes it."""

import os
import re
import select
import socket
import threading
import time
from dataclasses import dataclass


@dataclass(frozen=True)
class log_record:
    """One syslog datagram. `facility` and `level` compare with Python's
    syslog constants: facility == syslog.LOG_DAEMON, level == syslog.LOG_ERR.
    Fields the datagram lacks are None; `raw` is the whole datagram."""
    priority: int | None
    facility: int | None
    level: int | None
    stamp: str | None
    tag: str | None
    pid: int | None
    text: str
    raw: str


# glibc: "<PRI>Mmm dd hh:mm:ss TAG[PID]: TEXT", the day padded with a space.
_SYSLOG_HEAD = re.compile(r"<(\d{1,3})>([A-Z][a-z]{2} [ \d]\d \d\d:\d\d:\d\d) (.*)\Z", re.S)
_SYSLOG_TAG = re.compile(r"([^\s\[:]+)(?:\[(\d+)\])?: (.*)\Z", re.S)


def parse_syslog(data):
    """The log_record of one datagram as glibc's syslog(3) sends it."""
    raw = data.decode("utf-8", "replace")
    head = _SYSLOG_HEAD.match(raw)
    if head is None:
        return log_record(None, None, None, None, None, None, raw, raw)
    priority = int(head.group(1))
    rest = head.group(3)
    tag = pid = None
    tagged = _SYSLOG_TAG.match(rest)
    if tagged:
        tag, pid, rest = tagged.group(1), tagged.group(2), tagged.group(3)
        pid = int(pid) if pid else None
    return log_record(priority, priority & ~7, priority & 7, head.group(2), tag, pid, rest, raw)


class syslog_sink:
    """A datagram socket at `path` whose messages a thread collects at once
    (a full socket queue would block the sender), kept in arrival order."""

    def __init__(self, path):
        self.path = str(path)
        self.records = []
        self._cond = threading.Condition()
        self._sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self._sock.bind(self.path)
        os.chmod(self.path, 0o666)
        self._sock.setblocking(False)
        self._stop_r, self._stop_w = os.pipe()
        self._thread = threading.Thread(target=self._serve, name=f"syslog {path}", daemon=True)
        self._thread.start()

    def _drain(self):
        # The caller holds self._cond.
        got = False
        while True:
            try:
                data = self._sock.recv(65536)
            except BlockingIOError:
                break
            self.records.append(parse_syslog(data))
            got = True
        if got:
            self._cond.notify_all()

    def _serve(self):
        while True:
            ready, _, _ = select.select([self._sock, self._stop_r], [], [])
            with self._cond:
                self._drain()
            if self._stop_r in ready:
                return

    def snapshot(self):
        """Every record so far, including datagrams still queued."""
        with self._cond:
            self._drain()
            return list(self.records)

    def wait(self, match, after, timeout, abort=None):
        """The first record from index `after` on for which match(record) is
        true; None after `timeout` seconds, or as soon as abort() is true."""
        deadline = time.monotonic() + timeout
        seen = after
        with self._cond:
            while True:
                self._drain()
                for record in self.records[seen:]:
                    if match(record):
                        return record
                seen = max(seen, len(self.records))
                left = deadline - time.monotonic()
                if left <= 0 or (abort is not None and abort()):
                    return None
                self._cond.wait(min(left, 0.02))

    def close(self):
        os.write(self._stop_w, b"x")
        self._thread.join(timeout=5)
        with self._cond:
            self._drain()
        self._sock.close()
        os.close(self._stop_r)
        os.close(self._stop_w)

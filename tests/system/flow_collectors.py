"""The field's programs that the collector's exports reach, run by the tests
inside a sandbox on its loopback: nfdump's nfcapd, pmacct's nfacctd and
Prometheus. Each is started in the foreground, waited for until it says it
listens, and stopped by the signal it ends on; what it kept is read back
as plain rows that a test compares with the database's.

- nfcapd writes its file only when it ends (SIGTERM renames
  nfcapd.current.PID); `nfcapd.flows()` reads the directory with nfdump's
  JSON output, `nfcapd.exporters()` the sequence failures nfdump counted.
- nfcapd keeps its bookkeeping in System V shared memory under a key made
  from its directory's name, so each runs in an IPC namespace of its own.
- nfacctd ends only on SIGINT; its print plugin appends CSV every second.
  It has no primitive for ICMP type and code, so one is defined on the
  information elements 32 and 139. What reaches it in its first moments
  may be dropped without a word, so it counts as ready only once a probe
  record sent to it shows in its output; the probe's rows are left out of
  what `flows()` returns.
- Prometheus scrapes every second; `prometheus.value(query)` asks its HTTP
  API from inside the sandbox.
"""

import csv
import io
import ipaddress
import json
import os
import signal
import socket
import subprocess
import time
import urllib.parse

import harness

NFCAPD_PORT, NFACCTD_PORT, METRICS_PORT, PROMETHEUS_PORT = 4739, 4740, 9472, 9090


class nfcapd:
    def __init__(self, sb, port=NFCAPD_PORT, directory="/tmp/nfcapd", address="127.0.0.1"):
        self.sb, self.port, self.dir, self.address = sb, port, directory, address
        sb.run(["mkdir", "-p", directory], check=True)
        self.start()

    def start(self):
        # A socket buffer of 4 MB holds a period's burst of datagrams.
        self.proc = self.sb.spawn(["unshare", "--ipc", "--", "nfcapd", "-w", self.dir, "-b",
                                   self.address, "-p", self.port, "-I", "nettal", "-B", "4000000"])
        harness.wait_for(lambda: "Startup" in self.proc.stdout + self.proc.stderr
                         or self.proc.poll() is not None, harness.WAIT, "nfcapd to start")
        assert self.proc.poll() is None, self.proc.stdout + self.proc.stderr

    def stop(self):
        """Ends nfcapd, which writes its file, once it has read every
        datagram waiting for it: what its socket still holds at SIGTERM is
        lost, and a loaded machine may not have run it since the export."""
        if self.proc.poll() is None:
            wait_read(self.sb, self.port)
            self.proc.popen.send_signal(signal.SIGTERM)
            assert self.proc.wait(20) == 0, self.proc.stdout + self.proc.stderr

    def flows(self):
        """Every record of its files: (src, sport, dst, dport, proto,
        packets, bytes, first, last), ports 0 where the record has none and
        ICMP type and code as sport and dport, times in milliseconds."""
        out = subprocess.run(["nfdump", "-N", "-R", str(self.sb.path(self.dir)), "-o", "json"],
                             capture_output=True, text=True, timeout=60, env={**os.environ, "TZ": "UTC"},
                             check=True).stdout
        rows = []
        for r in json.loads(out) if out.strip() else []:
            icmp = r["proto"] in (1, 58)
            rows.append((_address(r.get("src4_addr") or r["src6_addr"]),
                         r["icmp_type"] if icmp else r.get("src_port", 0),
                         _address(r.get("dst4_addr") or r["dst6_addr"]),
                         r["icmp_code"] if icmp else r.get("dst_port", 0),
                         r["proto"], r["in_packets"], r["in_bytes"], _millis(r["first"]),
                         _millis(r["last"])))
        return sorted(rows)

    def exporters(self):
        """nfdump's count of (sequence failures, flows) of each exporter in
        its files, summed over the files."""
        failures, flows = 0, 0
        for name in os.listdir(self.sb.path(self.dir)):
            if not name.startswith("nfcapd.2"):
                continue
            out = subprocess.run(["nfdump", "-E", str(self.sb.path(self.dir) / name)],
                                 capture_output=True, text=True, timeout=30, check=True).stdout
            for line in out.splitlines():
                if "Sequence failures:" in line:
                    fields = dict(f.strip().split(": ", 1) for f in line.split(",") if ": " in f)
                    failures += int(fields["Sequence failures"])
                    flows += int(fields["flows"])
        return failures, flows


def _queued(sb, port):
    """The bytes waiting in the receive queues of the UDP sockets bound to
    `port` inside the sandbox, from the kernel's socket tables."""
    out = sb.run(["cat", "/proc/net/udp", "/proc/net/udp6"], check=True).stdout
    waiting = 0
    for line in out.splitlines():
        fields = line.split()
        if len(fields) > 4 and ":" in fields[1] and int(fields[1].rsplit(":", 1)[1], 16) == int(port):
            waiting += int(fields[4].split(":")[1], 16)
    return waiting


def wait_read(sb, port, timeout=harness.WAIT):
    """Wait until the receiver on UDP `port` has read everything sent to it."""
    __tracebackhide__ = True
    harness.wait_for(lambda: _queued(sb, port) == 0, timeout, f"the receiver on port {port} to read its queue")


def _address(text):
    """An address in one spelling (RFC 5952 for IPv6), whoever wrote it."""
    return str(ipaddress.ip_address(text))


def _millis(text):
    """nfdump's "2026-12-31T12:14:25.000" (UTC) as milliseconds."""
    import datetime
    t = datetime.datetime.strptime(text, "%Y-%m-%dT%H:%M:%S.%f").replace(tzinfo=datetime.timezone.utc)
    return int(round(t.timestamp() * 1000))


NFACCTD_CONF = """\
daemonize: false
nfacctd_ip: 127.0.0.1
nfacctd_port: {port}
nfacctd_pipe_size: 4194304
nfacctd_time_new: false
aggregate_primitives: {dir}/primitives.lst
plugins: print[p]
aggregate[p]: src_host, dst_host, src_port, dst_port, proto, icmp, icmp6, timestamp_start, timestamp_end
print_output[p]: csv
print_output_file[p]: {dir}/flows.csv
print_output_file_append[p]: true
print_refresh_time[p]: 1
"""


# Run inside the sandbox: one IPFIX message with a template of its own
# (id 300, in an observation domain no test uses) and one record from
# argv[2] to argv[2], sent to 127.0.0.1 port argv[1].
PROBE_ADDRESS = "198.51.100.254"
PROBE_SENDER = r"""
import socket, struct, sys, time
fields = [(8, 4), (12, 4), (2, 8), (1, 8)]
template = struct.pack("!HH", 300, len(fields)) + b"".join(struct.pack("!HH", *f) for f in fields)
record = socket.inet_aton(sys.argv[2]) * 2 + struct.pack("!QQ", 1, 1)
sets = (struct.pack("!HH", 2, 4 + len(template)) + template
        + struct.pack("!HH", 300, 4 + len(record)) + record)
message = struct.pack("!HHIII", 10, 16 + len(sets), int(time.time()), 0, 4242) + sets
socket.socket(socket.AF_INET, socket.SOCK_DGRAM).sendto(message, ("127.0.0.1", int(sys.argv[1])))
"""


class nfacctd:
    def __init__(self, sb, port=NFACCTD_PORT, directory="/tmp/nfacctd"):
        self.sb, self.dir = sb, directory
        sb.run(["mkdir", "-p", directory], check=True)
        here = sb.path(directory)
        (here / "primitives.lst").write_text("name=icmp field_type=32 len=2 semantics=u_int\n"
                                             "name=icmp6 field_type=139 len=2 semantics=u_int\n")
        (here / "nfacctd.conf").write_text(NFACCTD_CONF.format(port=port, dir=directory))
        self.proc = sb.spawn(["nfacctd", "-f", f"{directory}/nfacctd.conf"])
        # Records that come before the print plugin has made its cache are
        # lost: the plugin says when it has.
        harness.wait_for(lambda: "waiting for NetFlow/IPFIX data" in self.proc.stderr
                         or self.proc.poll() is not None, harness.WAIT, "nfacctd to listen")
        assert self.proc.poll() is None, self.proc.stdout + self.proc.stderr
        self.port = port
        harness.wait_for(self._probe_seen, 30, "nfacctd to keep a probe record")

    def _probe_seen(self):
        self.sb.python(PROBE_SENDER, str(self.port), PROBE_ADDRESS, check=True)
        path = self.sb.path(self.dir) / "flows.csv"
        deadline = time.monotonic() + 1.5  # the plugin writes every second
        while time.monotonic() < deadline:
            if path.exists() and PROBE_ADDRESS in path.read_text():
                return True
            time.sleep(0.1)
        return False

    def stop(self):
        """Ends nfacctd, whose print plugin writes what it holds, once it
        has read every datagram waiting for it."""
        if self.proc.poll() is None:
            wait_read(self.sb, self.port)
            self.proc.popen.send_signal(signal.SIGINT)
            self.proc.wait(20)

    def flows(self):
        """The rows of its CSV in nfcapd.flows()'s form; protocol names as
        numbers."""
        path = self.sb.path(self.dir) / "flows.csv"
        text = path.read_text() if path.exists() else ""
        # Every purge appends its own header line.
        lines = text.splitlines()
        header = lines[0] if lines else ""
        rows = []
        for r in csv.DictReader(io.StringIO("\n".join(
                [header] + [line for line in lines if line and line != header
                            and PROBE_ADDRESS not in line]))):
            proto = r["PROTOCOL"]
            proto = int(proto) if proto.isdigit() else socket.getprotobyname(proto)
            sport, dport = int(r["SRC_PORT"]), int(r["DST_PORT"])
            if proto in (1, 58):
                code = int(r["icmp" if proto == 1 else "icmp6"])
                sport, dport = code >> 8, code & 255
            rows.append((_address(r["SRC_IP"]), sport, _address(r["DST_IP"]), dport, proto,
                         int(r["PACKETS"]), int(r["BYTES"]), _csv_millis(r["TIMESTAMP_START"]),
                         _csv_millis(r["TIMESTAMP_END"])))
        return sorted(rows)


def _csv_millis(text):
    import datetime
    t = datetime.datetime.strptime(text, "%Y-%m-%d %H:%M:%S.%f")
    # nfacctd prints UTC unless told otherwise (timestamps_utc is about
    # its own clock); the sandbox's TZ is the host's, UTC.
    return int(round(t.replace(tzinfo=datetime.timezone.utc).timestamp() * 1000))


PROMETHEUS_CONF = """\
global:
  scrape_interval: 1s
  evaluation_interval: 1s
scrape_configs:
  - job_name: nettal-collect
    static_configs:
      - targets: ["127.0.0.1:{metrics}"]
"""


class prometheus:
    def __init__(self, sb, metrics_port=METRICS_PORT, directory="/tmp/prometheus"):
        self.sb, self.dir = sb, directory
        sb.run(["mkdir", "-p", f"{directory}/data"], check=True)
        (sb.path(directory) / "prometheus.yml").write_text(PROMETHEUS_CONF.format(metrics=metrics_port))
        self.proc = sb.spawn(["prometheus", f"--config.file={directory}/prometheus.yml",
                              f"--storage.tsdb.path={directory}/data",
                              f"--web.listen-address=127.0.0.1:{PROMETHEUS_PORT}"])
        harness.wait_for(lambda: self._get("/-/ready") == "ready" or self.proc.poll() is not None,
                         60, "Prometheus to be ready")
        assert self.proc.poll() is None, self.proc.stderr

    def _get(self, path):
        result = self.sb.python(
            "import sys, urllib.request\n"
            "try:\n"
            "    print(urllib.request.urlopen('http://127.0.0.1:%d' + sys.argv[1], timeout=5).read().decode())\n"
            "except Exception:\n"
            "    pass\n" % PROMETHEUS_PORT, path, timeout=20)
        text = result.stdout.strip()
        return "ready" if "Ready" in text else text

    def query(self, expression):
        """The instant vector of a PromQL expression: {labels: value}."""
        text = self._get("/api/v1/query?" + urllib.parse.urlencode({"query": expression}))
        answer = json.loads(text)
        assert answer["status"] == "success", answer
        return {tuple(sorted(r["metric"].items())): float(r["value"][1])
                for r in answer["data"]["result"]}

    def stop(self):
        if self.proc.poll() is None:
            self.proc.popen.send_signal(signal.SIGTERM)
            self.proc.wait(30)

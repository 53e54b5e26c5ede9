"""nettal-collect report on small fixed databases: dump files of known
flows imported as periods at known times, and each report compared with
the exact text it must print (times in UTC), in each of its forms; every
option value that is not one of the accepted ones refused with a message
that names it; the database read only, and a missing one refused. The
chart, and reports written to files, are test_report_chart's."""

import csv
import hashlib
import io
import json
import os
import re
import shutil
import sqlite3
import subprocess
import tempfile

from pathlib import Path

import pytest

from collect_support import COLLECT, collect

T0 = 1767225600  # 2026-01-01 00:00:00 UTC
DUMPS = [
    (T0, "10.0.0.1\t1025\t192.0.2.10\t80\ttcp\t5000\t10\n"
         "10.0.0.2\t5353\t192.0.2.10\t53\tudp\t300\t3\n"
         "10.0.1.7\t8\t198.51.100.1\t0\ticmp\t840\t10\n"),
    (T0 + 300, "10.0.0.1\t1025\t192.0.2.10\t80\ttcp\t7000\t7\n"
               "10.0.0.1\t1026\t192.0.2.11\t443\ttcp\t1000\t20\n"),
    (T0 + 600, "192.0.2.10\t80\t10.0.0.1\t1025\ttcp\t90000\t60\n"
               "Accounting threshold exceeded for 5 packet(s) and 500 byte(s)\n"),
]


def make_db(directory, dumps, host="h1"):
    files = []
    for n, (ended, text) in enumerate(dumps):
        f = directory / f"nettal.8000.{n}"
        f.write_text(text)
        os.utime(f, (ended, ended))
        files.append(f)
    result = collect("import", "-D", directory / "r.db", "-H", host, "-p", "8000", *files)
    assert result.returncode == 0 and "fits no layout" not in result.stderr, result.stderr
    return directory / "r.db"


@pytest.fixture(scope="module")
def db(tmp_path_factory):
    return make_db(tmp_path_factory.mktemp("report"), DUMPS)


def report(db, *args, env=None):
    result = collect("report", "-D", db, *args, env={"TZ": "UTC", **(env or {})})
    assert result.returncode == 0, result.stderr
    return result.stdout


def columns(text, names):
    """The named columns of CSV text, as CSV."""
    rows = list(csv.DictReader(io.StringIO(text)))
    return "".join(",".join(r[n] for n in names) + "\n" for r in [dict(zip(names, names))] + rows)


HEAD = ("2026-01-01 00:00:00 to 2026-01-01 00:10:00 UTC (10m, 3 periods)\n"
        "total 105 kB, 115 packets, 6 flow records, 1.40 kbit/s; of it 500 B, 5 packets beyond the daemon's "
        "flow threshold\n\n")

# Units, rates over the covered time, shares of the total; flows count flow
# records per period, as nfdump does, so a flow seen in two periods
# (10.0.0.1:1025 to 192.0.2.10:80) counts twice; the first period's start
# is not known, so the range begins at its end.
CASES = [
    (["top"],
     "top sources by bytes, " + HEAD +
     "source        bytes  share         rate  packets  flows\n"
     "192.0.2.10  90.0 kB  86.0%  1.20 kbit/s       60      1\n"
     "10.0.0.1    13.0 kB  12.4%    173 bit/s       37      3\n"
     "10.0.1.7      840 B   0.8%     11 bit/s       10      1\n"
     "10.0.0.2      300 B   0.3%      4 bit/s        3      1\n"),
    # A prefix, and a range whose end is left out.
    (["top", "--per", "src", "--prefix", "24", "--from", "2026-01-01", "--to", f"@{T0 + 600}"],
     "top sources by bytes, 2026-01-01 00:00:00 to 2026-01-01 00:05:00 UTC (5m, 2 periods)\n"
     "total 14.1 kB, 50 packets, 5 flow records, 377 bit/s\n\n"
     "source         bytes  share       rate  packets  flows\n"
     "10.0.0.0/24  13.3 kB  94.1%  355 bit/s       40      4\n"
     "10.0.1.0/24    840 B   5.9%   22 bit/s       10      1\n"),
    # Services: the web server's port both ways, never the client's 1025;
    # ICMP by its type, not as a port.
    (["top", "--per", "service", "--by", "packets"],
     "top services by packets, " + HEAD +
     "protocol  port  service         bytes  share         rate  packets  flows\n"
     "tcp         80  http           102 kB  97.5%  1.36 kbit/s       77      3\n"
     "tcp        443  https         1.00 kB   1.0%     13 bit/s       20      1\n"
     "icmp         -  echo-request    840 B   0.8%     11 bit/s       10      1\n"
     "udp         53  domain          300 B   0.3%      4 bit/s        3      1\n"),
    # The old columns first in CSV, exact numbers.
    (["top", "--per", "proto", "--csv"],
     "protocol,bytes,packets,flows,share,bits_per_second\n"
     "tcp,103000,97,4,0.9843,1373\nicmp,840,10,1,0.0080,11\nudp,300,3,1,0.0029,4\n"),
    (["top", "--per", "pair", "--dst", "192.0.2.0/24", "--limit", "2"],
     "top pairs by bytes, 2026-01-01 00:00:00 to 2026-01-01 00:10:00 UTC (10m, 3 periods)\n"
     "total 13.3 kB, 40 packets, 4 flow records, 177 bit/s; not in it, of any address: 500 B, 5 packets beyond "
     "the daemon's flow threshold\n\n"
     "source    destination    bytes  share       rate  packets  flows\n"
     "10.0.0.1  192.0.2.10   12.0 kB  90.2%  160 bit/s       17      2\n"
     "10.0.0.1  192.0.2.11   1.00 kB   7.5%   13 bit/s       20      1\n"),
    # Each flow counts for both its hosts.
    (["top", "--per", "host", "--limit", "3", "--bytes"],
     "top hosts by bytes, 2026-01-01 00:00:00 to 2026-01-01 00:10:00 UTC (10m, 3 periods)\n"
     "total 104640 bytes, 115 packets, 6 flow records, 1395 bit/s; of it 500 bytes, 5 packets beyond the "
     "daemon's flow threshold\n\n"
     "host         bytes  share        rate  packets  flows   sent  received\n"
     "10.0.0.1    103000  98.4%  1373 bit/s       97      4  13000     90000\n"
     "192.0.2.10  102300  97.8%  1364 bit/s       80      4  90000     12300\n"
     "192.0.2.11    1000   1.0%    13 bit/s       20      1      0      1000\n"),
    (["top", "--iec", "--limit", "1"],
     "top sources by bytes, 2026-01-01 00:00:00 to 2026-01-01 00:10:00 UTC (10m, 3 periods)\n"
     "total 102 KiB, 115 packets, 6 flow records, 1.40 kbit/s; of it 500 B, 5 packets beyond the daemon's "
     "flow threshold\n\n"
     "source         bytes  share         rate  packets  flows\n"
     "192.0.2.10  87.9 KiB  86.0%  1.20 kbit/s       60      1\n"),
    # Each period's start, end and length, in UTC; the totals from the
    # periods alone, without reading their flows.
    (["periods"],
     "periods, " + HEAD.replace(" 6 flow records,", "") +
     "host  port  started              ended                duration  dump   flows  packets    bytes  share"
     "         rate  over_packets  over_bytes  bad_lines\n"
     "h1    8000  -                    2026-01-01 00:00:00         -  whole      3       23  6.14 kB   5.9%"
     "            -             0         0 B          0\n"
     "h1    8000  2026-01-01 00:00:00  2026-01-01 00:05:00        5m  whole      2       27  8.00 kB   7.6%"
     "    213 bit/s             0         0 B          0\n"
     "h1    8000  2026-01-01 00:05:00  2026-01-01 00:10:00        5m  whole      1       60  90.0 kB  86.5%"
     "  2.41 kbit/s             5       500 B          0\n"),
    (["periods", "--csv", "--host", "h1", "--from", f"{T0 + 300}"],
     "host,port,ended,dump,flows,packets,bytes,over_packets,over_bytes,bad_lines,started,seconds,share,"
     "bits_per_second,run,gap_seconds,restart,lost_packets,lost_bytes\n"
     "h1,8000,2026-01-01T00:05:00Z,whole,2,27,8000,0,0,0,2026-01-01T00:00:00Z,300,0.0812,213,,,,,\n"
     "h1,8000,2026-01-01T00:10:00Z,whole,1,60,90000,5,500,0,2026-01-01T00:05:00Z,300,0.9188,2413,,,,,\n"),
    # Local time on request, with its offset.
    (["periods", "--csv", "--local", "--from", "2026-01-01", "--to", "2026-01-01T01:05:01"],
     "host,port,ended,dump,flows,packets,bytes,over_packets,over_bytes,bad_lines,started,seconds,share,"
     "bits_per_second,run,gap_seconds,restart,lost_packets,lost_bytes\n"
     "h1,8000,2026-01-01T01:00:00+01:00,whole,3,23,6140,0,0,0,,,0.4342,,,,,,\n"
     "h1,8000,2026-01-01T01:05:00+01:00,whole,2,27,8000,0,0,0,2026-01-01T01:00:00+01:00,300,0.5658,213,,,,,\n"),
]


@pytest.mark.parametrize("args,text", CASES, ids=[" ".join(c[0]) for c in CASES])
def test_report(db, args, text):
    env = {"TZ": "Europe/Berlin"} if "--local" in args else None
    assert report(db, *args, env=env) == text


def test_hosts_of_a_network_talking_to_each_other(tmp_path):
    """A flow inside the network is both what it sent and what it received,
    and its record counts on both sides, as in nfdump's statistics of any
    address."""
    inside = make_db(tmp_path, [(T0, "10.0.0.1\t1025\t10.0.0.2\t80\ttcp\t1000\t2\n"
                                      "10.0.0.1\t1026\t192.0.2.1\t443\ttcp\t500\t1\n")])
    assert columns(report(inside, "top", "--per", "host", "--prefix", "24", "--csv"),
                   ["host", "bytes", "packets", "flows", "sent", "received"]) == (
        "host,bytes,packets,flows,sent,received\n"
        "10.0.0.0/24,2500,5,3,1500,1000\n"
        "192.0.2.0/24,500,1,1,0,500\n")


def html_of(db, *nets):
    """The page's totals (id: data-value) and its tables' first cells."""
    args = [a for n in nets for a in ("--net", n)]
    result = collect("report", "-D", db, "html", *args, "--out", "-", env={"TZ": "UTC"})
    assert result.returncode == 0, result.stderr
    page = result.stdout
    values = dict(re.findall(r'id="(total-[a-z]+)" data-value="([0-9]+)"', page))
    hosts = page.split('<table id="top-hosts">')[1].split("</table>")[0]
    return page, values, re.findall(r"<tr><td>([^<]*)</td>", hosts)


def test_the_page_covers_all_traffic_or_each_network_given(tmp_path):
    """Without --net the page is of all the traffic, the threshold line's
    included; each --net adds a network, of either family, and the totals
    and every table hold the flows with an end in any of them."""
    db = make_db(tmp_path, DUMPS + [(T0 + 900, "2001:db8::1\t1025\t2001:db8:ff::2\t443\ttcp\t4000\t4\n"
                                                "10.9.0.1\t1025\t192.0.2.99\t22\ttcp\t7\t1\n")])
    page, values, hosts = html_of(db)
    assert values == {"total-bytes": str(104640 + 4007), "total-packets": str(115 + 5),
                      "total-flows": "8", "total-beyond": "500", "total-rate": str(round((104640 + 4007) * 8 / 900))}
    assert "All traffic: every flow, and the traffic beyond the daemon&#39;s flow threshold" in page
    assert "add up to as much as 200%" in page
    assert len(hosts) == 10  # the --limit of 10, of 11 hosts
    page, values, hosts = html_of(db, "10.0.0.0/24", "2001:db8::/32")
    assert values["total-bytes"] == str(103300 + 4000) and values["total-flows"] == "6"  # flow records
    assert "The traffic of 10.0.0.0/24, 2001:db8::/32: every flow with either end in one of them" in page
    assert sorted(hosts) == ["10.0.0.1", "10.0.0.2", "2001:db8::1", "2001:db8:ff::2"]
    pairs = page.split('<table id="top-pairs">')[1].split("</table>")[0]
    assert "10.9.0.1" not in pairs and "198.51.100.1" not in pairs and "2001:db8::1" in pairs


def test_json_for_scripts(db):
    data = json.loads(report(db, "top", "--per", "pair", "--format", "json"))
    assert {k: data[k] for k in ("report", "from", "to", "seconds", "periods")} == {
        "report": "top", "from": "2026-01-01T00:00:00Z", "to": "2026-01-01T00:10:00Z", "seconds": 600,
        "periods": 3}
    # The total holds the threshold line's traffic, which is also given apart.
    assert data["totals"] == {"bytes": 104640, "packets": 115, "flows": 6, "bits_per_second": 1395,
                              "beyond_threshold_bytes": 500, "beyond_threshold_packets": 5,
                              "gaps": 0, "gap_seconds": 0, "restarts": 0}
    assert data["rows"][0] == {"source": "192.0.2.10", "destination": "10.0.0.1", "bytes": 90000,
                               "packets": 60, "flows": 1, "share": 0.8601, "bits_per_second": 1200}
    assert sum(r["bytes"] for r in data["rows"]) + 500 == data["totals"]["bytes"]
    periods = json.loads(report(db, "periods", "--format", "json"))["rows"]
    assert periods[0]["started"] is None and periods[1]["started"] == "2026-01-01T00:00:00Z"


# Hours, days and months: periods over two days, one of them across midnight
# in Berlin but not in UTC.
ROLL_UPS = [(T0 + 3600 * h, f"10.0.0.{h % 3}\t1025\t192.0.2.10\t80\ttcp\t{1000 * (h + 1)}\t{h + 1}\n")
            for h in (1, 2, 22, 23, 24, 30)]


# A period counts in the hour, day or month it ended in, as in --from and --to;
# flows are the records of its periods, hosts the distinct addresses.
def test_roll_ups_by_hour(tmp_path):
    rolled = make_db(tmp_path, ROLL_UPS)
    assert columns(report(rolled, "periods", "--by", "hour", "--csv"),
                   ["started", "periods", "hosts", "flows", "packets", "bytes"]) == (
        "started,periods,hosts,flows,packets,bytes\n"
        "2026-01-01T01:00:00Z,1,2,1,2,2000\n2026-01-01T02:00:00Z,1,2,1,3,3000\n"
        "2026-01-01T22:00:00Z,1,2,1,23,23000\n2026-01-01T23:00:00Z,1,2,1,24,24000\n"
        "2026-01-02T00:00:00Z,1,2,1,25,25000\n2026-01-02T06:00:00Z,1,2,1,31,31000\n")


@pytest.mark.parametrize("zone,args,text", [
    ("UTC", [],
     "started,periods,hosts,flows,packets,bytes,bits_per_second\n"
     "2026-01-01T00:00:00Z,4,3,4,52,52000,5\n2026-01-02T00:00:00Z,2,2,2,56,56000,18\n"),
    ("Europe/Berlin", ["--local"],
     "started,periods,hosts,flows,packets,bytes,bits_per_second\n"
     "2026-01-01T00:00:00+01:00,3,3,3,28,28000,3\n2026-01-02T00:00:00+01:00,3,3,3,80,80000,22\n"),
])
def test_roll_ups_by_day_in_each_zone(tmp_path, zone, args, text):
    rolled = make_db(tmp_path, ROLL_UPS)
    out = report(rolled, "periods", "--by", "day", "--csv", *args, env={"TZ": zone})
    assert columns(out, ["started", "periods", "hosts", "flows", "packets", "bytes", "bits_per_second"]) == text
    month = report(rolled, "periods", "--by", "month", "--csv", env={"TZ": zone})
    assert columns(month, ["started", "periods", "bytes"]) == "started,periods,bytes\n2026-01-01T00:00:00Z,6,108000\n"


NET = "give an address (a.b.c.d or IPv6) or a network address/length (up to 32 or 128, the host bits zero)"
TIME = ("give YYYY-MM-DD[THH:MM[:SS]] (UTC, or with Z or +HH:MM; local time with --local), seconds since the "
        "epoch, @seconds, now, today, yesterday or -N with s, m, h, d or w")

# Each value that is not one of the accepted ones, with its message: the
# option, the value and what is accepted.
BAD_OPTIONS = [
    (["top", "--prefix", "abc"], "report top: --prefix abc: give a prefix length from 0 to 32"),
    (["top", "--prefix", "33"], "report top: --prefix 33: give a prefix length from 0 to 32"),
    (["top", "--port", "abc"], "report top: --port abc: give the daemon's port, from 0 to 65535"),
    (["top", "--limit", "1x"], "report top: --limit 1x: give a number of rows from 1 to 100000"),
    (["top", "--limit", "0"], "report top: --limit 0: give a number of rows from 1 to 100000"),
    (["top", "--from", "tomorrow"], f"report top: --from tomorrow: {TIME}"),
    (["top", "--to", "2026-13-45"], f"report top: --to 2026-13-45: {TIME}"),
    (["top", "--src", "10.0.0.0/33"], f"report top: --src 10.0.0.0/33: {NET}"),
    (["top", "--src", "10.0.0.1/24"], f"report top: --src 10.0.0.1/24: {NET}"),
    (["top", "--net", "abc"], f"report top: --net abc: {NET}"),
    (["top", "--by", "bits"], "report top: --by bits: give bytes, packets or flows"),
    (["periods", "--by", "flows"], "report periods: --by flows: give period, hour, day or month"),
    (["chart", "--by", "flows", "--net", "10.0.0.0/8", "--out", "x.svg"],
     "report chart: --by flows: give bytes or packets"),
    (["top", "--per", "nothing"], "report top: --per nothing: give src, dst, pair, host, proto or service"),
    (["top", "--format", "xml"], "report top: --format xml: give table, csv or json"),
    (["periods", "--limit", "3"], "report periods: --limit does not apply here (it does to top html)"),
    (["periods", "--net", "10.0.0.0/8"], "report periods: --net does not apply here (it does to top chart html)"),
    (["top", "--per", "proto", "--prefix", "24"],
     "report top: --prefix and --prefix6 apply to --per src, dst, pair or host"),
    (["top", "--per", "host", "--src", "10.0.0.0/8"],
     "report top: --per host takes --net (its hosts inside), not --src or --dst"),
    (["top", "--from", "2026-01-02", "--to", "2026-01-01"], "report top: --from must come before --to"),
    (["top", "--frm", "2026-01-01"], "report top: unknown option --frm (see nettal-collect report --help)"),
    (["top", "--limit"], "report top: --limit needs a value"),
    (["chart", "--net", "10.0.0.0/8"], "report chart: give --net NET and --out FILE.svg (or - for standard output)"),
    (["html", "--net", "10.0.0.0/8"], "report html: give --out DIR (or - for standard output)"),
    (["sideways"], "report: no report sideways; give top, periods, chart or html"),
    (["top", "sideways"], "report top: unexpected sideways"),
    (["top", "--host", "nobody"], "report top: --host nobody: no period of this host in {db} (hosts: h1)"),
    (["periods", "--port", "8001"], "report periods: --port 8001: no period of this port in {db} (ports: 8000)"),
]


@pytest.mark.parametrize("args,message", BAD_OPTIONS, ids=[" ".join(c[0]) for c in BAD_OPTIONS])
def test_bad_option_values_are_named(db, tmp_path, args, message):
    result = collect("report", "-D", db, *args, env={"TZ": "UTC"})
    assert (result.returncode, result.stdout) == (1, "")
    assert result.stderr == "nettal-collect: " + message.format(db=db) + "\n"
    assert not (tmp_path / "x.svg").exists()


def test_times_relative_and_named(db):
    everything = report(db, "top", "--csv")
    # Relative to now, which is after the fixture's periods.
    assert report(db, "top", "--csv", "--from", "-100000d", "--to", "now") == everything
    for early in ("yesterday", "today", "-1h"):
        assert report(db, "top", "--csv", "--from", early) == everything.split("\n")[0] + "\n"
    assert report(db, "top", "--csv", "--to", "2026-01-01T00:05:00Z") == report(db, "top", "--csv", "--to",
                                                                             f"{T0 + 300}")


def test_the_database_anywhere_after_report(db):
    assert (collect("report", "top", "-D", db, "--per", "pair").stdout ==
            collect("report", "-D", db, "top", "--per", "pair").stdout != "")


def test_a_database_nobody_stored_into_has_no_periods(tmp_path):
    empty = tmp_path / "empty.db"
    with sqlite3.connect(empty) as c:
        c.execute("CREATE TABLE other (a)")  # a database, but none of ours
    for what in ("top", "periods"):
        result = collect("report", "-D", empty, what)
        assert (result.returncode, result.stdout) == (1, "")
        assert result.stderr == f"nettal-collect: database {empty}: no periods: nothing has been stored in it yet\n"


def test_a_user_who_may_not_read_the_database_is_told_so(db, request):
    place = Path(tempfile.mkdtemp(prefix="nettal-private-"))
    request.addfinalizer(lambda: shutil.rmtree(place))
    os.chmod(place, 0o755)
    private = place / "r.db"
    shutil.copy(db, private)
    os.chmod(private, 0o600)
    dump = place / "nettal.8000"
    dump.write_text(DUMPS[0][1])
    os.chmod(dump, 0o644)
    nobody = ["setpriv", "--reuid", "65534", "--regid", "65534", "--clear-groups", COLLECT]
    for args, may_not in ((["report", "-D", private, "top"], "read it"),
                          (["import", "-D", private, dump], "read and write it")):
        result = subprocess.run(nobody + args, capture_output=True, text=True, timeout=30)
        assert (result.returncode, result.stdout) == (1, "")
        assert result.stderr == f"nettal-collect: database {private}: Permission denied: this user may not {may_not}\n"
    assert sorted(os.listdir(place)) == ["nettal.8000", "r.db"]


def test_a_missing_database_is_refused(tmp_path):
    missing = tmp_path / "typo.db"
    result = collect("report", "-D", missing, "top")
    assert result.returncode == 1 and result.stdout == ""
    assert result.stderr == f"nettal-collect: database {missing}: No such file or directory\n"
    assert os.listdir(tmp_path) == []


def test_help_and_version_on_standard_output():
    for args in (["--help"], ["report", "--help"], ["report", "top", "--help"], ["report", "-h"]):
        result = collect(*args)
        assert (result.returncode, result.stderr) == (0, ""), args
        assert result.stdout.startswith("usage: nettal-collect"), args
    for args in (["--version"], ["-p", "8000", "--version"], ["import", "--version"]):
        result = collect(*args)
        assert result.returncode == 0 and re.fullmatch(r"nettal-collect \S+\n", result.stdout), args


def digest(path):
    return hashlib.sha256(path.read_bytes()).hexdigest()


def test_a_reader_without_write_access(db, request):
    """A user who may read the database but not write it or its directory
    gets the report root gets; the file is left as it was."""
    expected = {args: report(db, *args) for args in (("top", "--per", "pair"), ("periods",))}
    place = Path(tempfile.mkdtemp(prefix="nettal-ro-"))
    request.addfinalizer(lambda: shutil.rmtree(place))
    copy = place / "r.db"
    shutil.copy(db, copy)
    os.chmod(place, 0o755)
    os.chmod(copy, 0o644)
    before = digest(copy)
    as_nobody = ["setpriv", "--reuid", "65534", "--regid", "65534", "--clear-groups", COLLECT, "report",
                 "-D", str(copy)]
    for args, text in expected.items():
        result = subprocess.run(as_nobody + list(args), capture_output=True, text=True, timeout=30,
                                env={"TZ": "UTC"})
        assert result.returncode == 0, result.stderr
        assert result.stdout == text
    assert digest(copy) == before
    assert os.listdir(place) == ["r.db"]



def test_host_names_cannot_act_on_the_reader(tmp_path):
    """A host name chosen by whoever writes into the database (another
    collector of a shared one, or one from before -H refused control
    characters) reaches no spreadsheet as a formula and no terminal as an
    escape sequence, in a table or in CSV; -H itself refuses control
    characters, naming the value escaped."""
    formula = '=HYPERLINK("http://x/","y")'
    odd = make_db(tmp_path, DUMPS[:1], host=formula)
    import sqlite3
    with sqlite3.connect(odd) as conn:
        conn.execute("UPDATE periods SET host = ?", ("h\x1b]0;owned\x07\x1b[2J",))
    table = report(odd, "periods")
    assert "\x1b" not in table and "\x07" not in table
    assert "\nh\\x1b]0;owned\\x07\\x1b[2J  8000" in table
    with sqlite3.connect(odd) as conn:
        conn.execute("UPDATE periods SET host = ?", (formula,))
    text = report(odd, "periods", "--format", "csv")
    rows = list(csv.DictReader(io.StringIO(text)))
    assert [r["host"] for r in rows] == ["'" + formula]
    assert rows[0]["bytes"] == "6140"

    refused = tmp_path / "refused.db"
    result = collect("import", "-D", refused, "-H", "h\x1b]0;owned\x07", "-p", "8000", tmp_path / "nettal.8000.0")
    assert (result.returncode, result.stdout) == (1, "")
    assert result.stderr == "nettal-collect: -H h\\x1b]0;owned\\x07: give a host name without control characters\n"
    assert not refused.exists()


# A dual-stack network: three privacy addresses of one IPv6 host's /64, a
# server in another /48, ICMPv6, and IPv4 hosts beside them.
DUAL_STACK = [
    (T0, "2001:db8:0:1:a::1\t1025\t2001:db8:ff::10\t443\ttcp\t6000\t5\n"
         "2001:db8:0:1:b::2\t1026\t2001:db8:ff::10\t443\ttcp\t4000\t4\n"
         "10.0.0.1\t1025\t192.0.2.10\t80\ttcp\t5000\t10\n"
         "2001:db8:0:2::5\t128\t2001:db8:ff::10\t0\tipv6-icmp\t104\t1\n"),
    (T0 + 300, "2001:db8:0:1:c::3\t1027\t2001:db8:ff::10\t443\ttcp\t3000\t3\n"
               "2001:db8:ff::10\t443\t2001:db8:0:1:a::1\t1025\ttcp\t9000\t6\n"
               "10.0.0.2\t53\t10.0.0.1\t5353\tudp\t300\t3\n"),
]


@pytest.fixture(scope="module")
def dual_db(tmp_path_factory):
    return make_db(tmp_path_factory.mktemp("dual"), DUAL_STACK)


# The sums of each case, as CSV of the columns named in its first line.
DUAL_CASES = [
    (["top"],
     "source,bytes,packets,flows\n"
     "2001:db8:ff::10,9000,6,1\n"
     "2001:db8:0:1:a::1,6000,5,1\n"
     "10.0.0.1,5000,10,1\n"
     "2001:db8:0:1:b::2,4000,4,1\n"
     "2001:db8:0:1:c::3,3000,3,1\n"
     "10.0.0.2,300,3,1\n"
     "2001:db8:0:2::5,104,1,1\n"),
    # The rotating addresses counted as their /64.
    (["top", "--prefix6", "64"],
     "source,bytes,packets,flows\n"
     "2001:db8:0:1::/64,13000,12,3\n"
     "2001:db8:ff::/64,9000,6,1\n"
     "10.0.0.1,5000,10,1\n"
     "10.0.0.2,300,3,1\n"
     "2001:db8:0:2::/64,104,1,1\n"),
    # Equal sums: IPv4 before IPv6.
    (["top", "--prefix", "24", "--prefix6", "48", "--by", "packets"],
     "source,bytes,packets,flows\n"
     "10.0.0.0/24,5300,13,2\n"
     "2001:db8::/48,13104,13,4\n"
     "2001:db8:ff::/48,9000,6,1\n"),
    (["top", "--src", "2001:db8::/48"],
     "source,bytes,packets,flows\n"
     "2001:db8:0:1:a::1,6000,5,1\n"
     "2001:db8:0:1:b::2,4000,4,1\n"
     "2001:db8:0:1:c::3,3000,3,1\n"
     "2001:db8:0:2::5,104,1,1\n"),
    # A whole family, each way.
    (["top", "--per", "proto", "--src", "::/0"],
     "protocol,bytes,packets,flows\n"
     "tcp,22000,18,4\n"
     "ipv6-icmp,104,1,1\n"),
    (["top", "--per", "proto", "--src", "0.0.0.0/0"],
     "protocol,bytes,packets,flows\n"
     "tcp,5000,10,1\n"
     "udp,300,3,1\n"),
    (["top", "--per", "pair", "--dst", "2001:db8:0:1::/64"],
     "source,destination,bytes,packets,flows\n"
     "2001:db8:ff::10,2001:db8:0:1:a::1,9000,6,1\n"),
    # Both ways of a service are its port's; ICMPv6 by its type's name.
    (["top", "--per", "service", "--net", "2001:db8:ff::10"],
     "protocol,port,service,bytes,packets,flows\n"
     "tcp,443,https,22000,18,4\n"
     "ipv6-icmp,,echo-request,104,1,1\n"),
    (["periods"],
     "host,port,ended,dump,flows,packets,bytes,over_packets,over_bytes,bad_lines\n"
     "h1,8000,2026-01-01T00:00:00Z,whole,4,20,15104,0,0,0\n"
     "h1,8000,2026-01-01T00:05:00Z,whole,3,12,12300,0,0,0\n"),
]


@pytest.mark.parametrize("args,text", DUAL_CASES, ids=[" ".join(c[0]) for c in DUAL_CASES])
def test_report_of_a_dual_stack_network(dual_db, args, text):
    assert columns(report(dual_db, *args, "--format", "csv"), text.split("\n")[0].split(",")) == text


@pytest.mark.parametrize("args", [["top", "--src", "2001:db8::1/64"], ["top", "--src", "2001:db8::/129"],
                                  ["top", "--net", "2001:db8::/+64"], ["top", "--prefix6", "129"],
                                  ["top", "--dst", "fe80::1%lo"], ["top", "--src", "10.0.0.0/33"]])
def test_bad_ipv6_reports_fail(dual_db, args):
    result = collect("report", "-D", dual_db, *args)
    assert result.returncode == 1 and result.stderr and not result.stdout

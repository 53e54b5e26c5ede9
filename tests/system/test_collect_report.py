"""nettal-collect report on a small fixed database: three dump files of
known flows imported as periods at known times, and each report compared
with the exact text it must print (times in UTC). The chart is checked as
SVG: one point per period, each at its height."""

import os
import xml.etree.ElementTree as ET

import pytest

from collect_support import collect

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


@pytest.fixture(scope="module")
def db(tmp_path_factory):
    d = tmp_path_factory.mktemp("report")
    files = []
    for n, (ended, text) in enumerate(DUMPS):
        f = d / f"nettal.8000.{n}"
        f.write_text(text)
        os.utime(f, (ended, ended))
        files.append(f)
    result = collect("import", "-D", d / "r.db", "-H", "h1", "-p", "8000", *files)
    assert result.returncode == 0, result.stderr
    return d / "r.db"


def report(db, *args):
    result = collect("report", "-D", db, *args, env={"TZ": "UTC"})
    assert result.returncode == 0, result.stderr
    return result.stdout


CASES = [
    (["top"],
     "source      bytes  packets  flows\n"
     "192.0.2.10  90000       60      1\n"
     "10.0.0.1    13000       37      3\n"
     "10.0.1.7      840       10      1\n"
     "10.0.0.2      300        3      1\n"),
    # A prefix, and a range whose end is left out.
    (["top", "--per", "src", "--prefix", "24", "--from", "2026-01-01", "--to", f"@{T0 + 600}"],
     "source       bytes  packets  flows\n"
     "10.0.0.0/24  13300       40      4\n"
     "10.0.1.0/24    840       10      1\n"),
    (["top", "--per", "port", "--by", "packets"],
     "protocol  port  bytes  packets  flows\n"
     "tcp       1025  90000       60      1\n"
     "tcp        443   1000       20      1\n"
     "tcp         80  12000       17      2\n"
     "icmp         0    840       10      1\n"
     "udp         53    300        3      1\n"),
    (["top", "--per", "proto", "--csv"],
     "protocol,bytes,packets,flows\ntcp,103000,97,4\nicmp,840,10,1\nudp,300,3,1\n"),
    (["top", "--per", "pair", "--dst", "192.0.2.0/24", "--limit", "2"],
     "source    destination  bytes  packets  flows\n"
     "10.0.0.1  192.0.2.10   12000       17      2\n"
     "10.0.0.1  192.0.2.11    1000       20      1\n"),
    (["periods"],
     "host  port  ended                dump   flows  packets  bytes  over_packets  over_bytes  bad_lines\n"
     "h1    8000  2026-01-01 00:00:00  whole      3       23   6140             0           0          0\n"
     "h1    8000  2026-01-01 00:05:00  whole      2       27   8000             0           0          0\n"
     "h1    8000  2026-01-01 00:10:00  whole      1       60  90000             5         500          0\n"),
    (["periods", "--csv", "--host", "h1", "--from", f"{T0 + 300}"],
     "host,port,ended,dump,flows,packets,bytes,over_packets,over_bytes,bad_lines\n"
     "h1,8000,2026-01-01 00:05:00,whole,2,27,8000,0,0,0\n"
     "h1,8000,2026-01-01 00:10:00,whole,1,60,90000,5,500,0\n"),
    (["periods", "--host", "nobody"],
     "host  port  ended  dump  flows  packets  bytes  over_packets  over_bytes  bad_lines\n"),
]


@pytest.mark.parametrize("args,text", CASES, ids=[" ".join(c[0]) for c in CASES])
def test_report(db, args, text):
    assert report(db, *args) == text


@pytest.mark.parametrize("args", [["top", "--per", "nothing"], ["top", "--src", "10.0.0.1/24"],
                                  ["top", "--from", "yesterday"], ["chart", "--net", "10.0.0.0/8"],
                                  ["sideways"]])
def test_bad_reports_fail(db, args):
    result = collect("report", "-D", db, *args)
    assert result.returncode == 1 and result.stderr and not result.stdout


def test_chart_of_a_network(db, tmp_path):
    svg = tmp_path / "c.svg"
    csv = report(db, "chart", "--net", "10.0.0.0/24", "--out", svg, "--csv")
    # From the network and to it, per period.
    assert csv == ("ended,from,to\n2026-01-01 00:00:00,5300,0\n2026-01-01 00:05:00,8000,0\n"
                   "2026-01-01 00:10:00,0,90000\n")
    root = ET.parse(svg).getroot()
    ns = {"s": "http://www.w3.org/2000/svg"}
    lines = [[tuple(map(float, p.split(","))) for p in line.get("points").split()]
             for line in root.findall("s:polyline", ns)]
    assert [len(points) for points in lines] == [3, 3]
    # Evenly spaced in time; the highest point is the largest value.
    xs = [x for x, _ in lines[0]]
    assert xs[1] - xs[0] == pytest.approx(xs[2] - xs[1])
    top = min(y for points in lines for _, y in points)
    assert lines[1][2][1] == top
    assert lines[0][1][1] < lines[0][0][1] < lines[0][2][1]  # 8000 over 5300 over 0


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
    d = tmp_path_factory.mktemp("dual")
    files = []
    for n, (ended, text) in enumerate(DUAL_STACK):
        f = d / f"nettal.8000.{n}"
        f.write_text(text)
        os.utime(f, (ended, ended))
        files.append(f)
    result = collect("import", "-D", d / "r.db", "-H", "h1", "-p", "8000", *files)
    assert result.returncode == 0 and "fits no layout" not in result.stderr, result.stderr
    return d / "r.db"


DUAL_CASES = [
    (["top"],
     "source             bytes  packets  flows\n"
     "2001:db8:ff::10     9000        6      1\n"
     "2001:db8:0:1:a::1   6000        5      1\n"
     "10.0.0.1            5000       10      1\n"
     "2001:db8:0:1:b::2   4000        4      1\n"
     "2001:db8:0:1:c::3   3000        3      1\n"
     "10.0.0.2             300        3      1\n"
     "2001:db8:0:2::5      104        1      1\n"),
    # The rotating addresses counted as their /64.
    (["top", "--prefix6", "64"],
     "source             bytes  packets  flows\n"
     "2001:db8:0:1::/64  13000       12      3\n"
     "2001:db8:ff::/64    9000        6      1\n"
     "10.0.0.1            5000       10      1\n"
     "10.0.0.2             300        3      1\n"
     "2001:db8:0:2::/64    104        1      1\n"),
    # Equal sums: IPv4 before IPv6.
    (["top", "--prefix", "24", "--prefix6", "48", "--by", "packets"],
     "source            bytes  packets  flows\n"
     "10.0.0.0/24        5300       13      2\n"
     "2001:db8::/48     13104       13      4\n"
     "2001:db8:ff::/48   9000        6      1\n"),
    (["top", "--src", "2001:db8::/48"],
     "source             bytes  packets  flows\n"
     "2001:db8:0:1:a::1   6000        5      1\n"
     "2001:db8:0:1:b::2   4000        4      1\n"
     "2001:db8:0:1:c::3   3000        3      1\n"
     "2001:db8:0:2::5      104        1      1\n"),
    # A whole family, each way.
    (["top", "--per", "proto", "--src", "::/0"],
     "protocol   bytes  packets  flows\n"
     "tcp        22000       18      4\n"
     "ipv6-icmp    104        1      1\n"),
    (["top", "--per", "proto", "--src", "0.0.0.0/0"],
     "protocol  bytes  packets  flows\n"
     "tcp        5000       10      1\n"
     "udp         300        3      1\n"),
    (["top", "--per", "pair", "--dst", "2001:db8:0:1::/64"],
     "source           destination        bytes  packets  flows\n"
     "2001:db8:ff::10  2001:db8:0:1:a::1   9000        6      1\n"),
    (["top", "--per", "port", "--net", "2001:db8:ff::10"],
     "protocol   port  bytes  packets  flows\n"
     "tcp         443  13000       12      3\n"
     "tcp        1025   9000        6      1\n"
     "ipv6-icmp     0    104        1      1\n"),
    (["periods", "--csv"],
     "host,port,ended,dump,flows,packets,bytes,over_packets,over_bytes,bad_lines\n"
     "h1,8000,2026-01-01 00:00:00,whole,4,20,15104,0,0,0\n"
     "h1,8000,2026-01-01 00:05:00,whole,3,12,12300,0,0,0\n"),
]


@pytest.mark.parametrize("args,text", DUAL_CASES, ids=[" ".join(c[0]) for c in DUAL_CASES])
def test_report_of_a_dual_stack_network(dual_db, args, text):
    assert report(dual_db, *args) == text


@pytest.mark.parametrize("args", [["top", "--src", "2001:db8::1/64"], ["top", "--src", "2001:db8::/129"],
                                  ["top", "--net", "2001:db8::/+64"], ["top", "--prefix6", "129"],
                                  ["top", "--dst", "fe80::1%lo"], ["top", "--src", "10.0.0.0/33"]])
def test_bad_ipv6_reports_fail(dual_db, args):
    result = collect("report", "-D", dual_db, *args)
    assert result.returncode == 1 and result.stderr and not result.stdout


def test_chart_of_an_ipv6_network(dual_db, tmp_path):
    svg = tmp_path / "c.svg"
    csv = report(dual_db, "chart", "--net", "2001:db8:0:1::/64", "--out", svg, "--csv")
    assert csv == "ended,from,to\n2026-01-01 00:00:00,10000,0\n2026-01-01 00:05:00,3000,9000\n"
    assert "2001:db8:0:1::/64" in svg.read_text()

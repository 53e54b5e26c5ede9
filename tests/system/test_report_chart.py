"""nettal-collect report chart, and where a report is written: the chart
of a network over the fixed databases of test_collect_report checked as
SVG (its scale, its axes, its legend and its series, its labels inside the
picture, its texts escaped), its data beside it or alone on standard output;
any report into a file or onto standard output, a link planted at --out
replaced, and no link another user put on the way followed."""

import os
import shutil
import subprocess
import xml.etree.ElementTree as ET

from pathlib import Path

import pytest

import harness
from collect_support import COLLECT, collect
from test_collect_report import DUMPS, T0, columns, db, dual_db, make_db, report  # noqa: F401

SVG = {"s": "http://www.w3.org/2000/svg"}


def svg_of(path):
    root = ET.parse(path).getroot()
    return root, [t.text for t in root.iter("{http://www.w3.org/2000/svg}text")]


def steps(root, name):
    """The (x, y) points of a series' path."""
    [path] = [p for p in root.findall("s:path", SVG) if p.get("data-name") == name]
    return [tuple(map(float, p[1:].split(","))) for p in path.get("d").split()]


def test_chart_of_a_network(db, tmp_path):
    svg = tmp_path / "c.svg"
    out = report(db, "chart", "--net", "10.0.0.0/24", "--out", svg, "--csv")
    # What the network sent and received, per period; the first period,
    # whose start is unknown, drawn as long as the others.
    assert columns(out, ["started", "ended", "sent", "received", "sent_per_second"]) == (
        "started,ended,sent,received,sent_per_second\n"
        "2025-12-31T23:55:00Z,2026-01-01T00:00:00Z,5300,0,141\n"
        "2026-01-01T00:00:00Z,2026-01-01T00:05:00Z,8000,0,213\n"
        "2026-01-01T00:05:00Z,2026-01-01T00:10:00Z,0,90000,0\n")
    root, texts = svg_of(svg)
    # Bits per second on the y axis, in whole steps: 0, 1, 2, 3 kbit/s
    # (the highest is 2400).
    ticks = [t for t in root.findall("s:text", SVG) if t.get("class") == "y-tick"]
    assert [t.text for t in ticks] == ["0", "1.00 kbit/s", "2.00 kbit/s", "3.00 kbit/s"]
    # Time on whole minutes of the zone, with the date where it changes.
    xs = [t.text for t in root.findall("s:text", SVG) if t.get("class") == "x-tick"]
    assert xs == ["23:55", "00:00", "00:05", "00:10"]
    assert [t.text for t in root.findall("s:text", SVG) if t.get("class") == "x-date"] == ["2025-12-31",
                                                                                         "2026-01-01"]
    assert "time (UTC), bits per second" in texts
    # The legend: a mark of each series' colour, and who sent and received.
    marks = [r.get("fill") for r in root.findall("s:rect", SVG) if r.get("class") == "legend-mark"]
    strokes = [p.get("stroke") for p in root.findall("s:path", SVG)]
    assert marks == strokes and len(set(marks)) == 2
    assert [t.text for t in root.findall("s:text", SVG) if t.get("class") == "legend"] == [
        "sent by 10.0.0.0/24", "received by 10.0.0.0/24"]
    # Each period a step at its rate: the highest received is 2400 bit/s,
    # drawn over the last third; sent 141 then 213 over the first two.
    sent, received = steps(root, "sent"), steps(root, "received")
    baseline = sent[0][1]
    height = baseline - min(y for _, y in received)
    heights = lambda points: sorted({round((baseline - y) / height * 2400 / 10) * 10 for _, y in points})
    assert heights(received) == [0, 2400]
    assert heights(sent) == [0, 140, 210]
    first, last = sent[0][0], sent[-1][0]
    rising = [x for (x, y), (_, y2) in zip(received, received[1:]) if y2 < y]
    assert rising and rising[0] == pytest.approx(first + (last - first) * 2 / 3, abs=4)


def test_chart_of_periods_ending_in_the_same_second(tmp_path):
    twins = make_db(tmp_path, [(T0, DUMPS[0][1]), (T0, DUMPS[1][1])])
    svg = tmp_path / "c.svg"
    report(twins, "chart", "--net", "10.0.0.0/24", "--out", svg)
    root, _ = svg_of(svg)
    xs = [t.text for t in root.findall("s:text", SVG) if t.get("class") == "x-tick"]
    assert len(xs) == len(set(xs)) >= 2
    sent = steps(root, "sent")
    assert max(x for x, _ in sent) - min(x for x, _ in sent) > 600


# Packet rates have the longer labels ("0.05 packets/s"): the margin grows.
@pytest.mark.parametrize("by", [[], ["--by", "packets"]], ids=["bits", "packets"])
def test_chart_labels_stay_inside_the_picture(tmp_path, by):
    # A range that ends at midnight: the new date stands under the last tick,
    # at the right edge.
    db = make_db(tmp_path, [(T0 - 300, DUMPS[0][1]), (T0, DUMPS[1][1])])
    svg = tmp_path / "c.svg"
    report(db, "chart", "--net", "10.0.0.0/24", "--out", svg, *by)
    root, _ = svg_of(svg)
    width = float(root.get("width"))
    labels = [t for t in root.findall("s:text", SVG) if t.get("class") in ("x-tick", "x-date", "y-tick")]
    assert "2026-01-01" in [t.text for t in labels]
    assert any(t.text.endswith("packets/s" if by else "bit/s") for t in labels)
    for t in labels:
        # Digits and dashes of a 12-pixel sans-serif font are at most 0.6 em wide.
        extent, x = 0.6 * 12 * len(t.text), float(t.get("x"))
        start = {"middle": x - extent / 2, "end": x - extent, "start": x}[t.get("text-anchor")]
        assert 0 <= start and start + extent <= width, (t.text, x, t.get("text-anchor"))


def test_chart_of_a_single_period_is_a_bar(tmp_path):
    # With first-seen times the one period's start is known: T0 - 300.
    lone = make_db(tmp_path, [(T0, "10.0.0.1\t1025\t192.0.2.10\t80\ttcp\t30000\t10\t1767225300\n")])
    svg = tmp_path / "c.svg"
    report(lone, "chart", "--net", "10.0.0.0/24", "--out", svg)
    root, _ = svg_of(svg)
    sent = steps(root, "sent")
    baseline = sent[0][1]
    assert sent[-1][1] == baseline
    # Up at the start, flat at 800 bit/s, down at the end.
    assert len({y for _, y in sent[1:-1]}) == 1 and sent[1][1] < baseline
    assert sent[1][0] == sent[0][0] and sent[-2][0] == sent[-1][0]
    ticks = [t for t in root.findall("s:text", SVG) if t.get("class") == "y-tick"]
    assert [t.text for t in ticks] == ["0", "200 bit/s", "400 bit/s", "600 bit/s", "800 bit/s"]


def test_chart_of_a_network_without_traffic(db, tmp_path):
    svg = tmp_path / "c.svg"
    result = collect("report", "-D", db, "chart", "--net", "10.9.0.0/16", "--out", svg)
    assert (result.returncode, result.stdout) == (1, "")
    assert result.stderr == ("nettal-collect: report chart: no data: no traffic of 10.9.0.0/16 in the "
                             "periods chosen\n")
    assert not svg.exists()


def test_chart_texts_are_escaped(tmp_path):
    odd = make_db(tmp_path, DUMPS, host="a<b&\"c")
    svg = tmp_path / "c.svg"
    report(odd, "chart", "--net", "10.0.0.0/24", "--out", svg, "--host", "a<b&\"c")
    _, texts = svg_of(svg)
    assert any(t.startswith('seen by a<b&"c, ') for t in texts)


def test_chart_to_standard_output(db, tmp_path):
    result = subprocess.run([COLLECT, "report", "-D", db, "chart", "--net", "10.0.0.0/24", "--out", "-"],
                            capture_output=True, text=True, timeout=30, cwd=tmp_path)
    assert result.returncode == 0, result.stderr
    assert ET.fromstring(result.stdout).tag == "{http://www.w3.org/2000/svg}svg"
    assert os.listdir(tmp_path) == []


# --format puts the chart's data on standard output beside the picture;
# with --out - the data alone goes there.
@pytest.mark.parametrize("form", ["csv", "json", "table"])
def test_chart_data_alone_on_standard_output(db, tmp_path, form):
    beside = report(db, "chart", "--net", "10.0.0.0/24", "--out", tmp_path / "c.svg", "--format", form)
    assert (tmp_path / "c.svg").exists() and beside.count("\n") >= 3
    (tmp_path / "c.svg").unlink()
    result = subprocess.run([COLLECT, "report", "-D", db, "chart", "--net", "10.0.0.0/24", "--out", "-",
                             "--format", form], capture_output=True, text=True, timeout=30, cwd=tmp_path,
                            env={"TZ": "UTC"})
    assert (result.returncode, result.stderr) == (0, "")
    assert result.stdout == beside
    assert os.listdir(tmp_path) == []


def test_any_report_to_a_file(db, tmp_path):
    table = tmp_path / "top.txt"
    assert report(db, "top", "--out", table) == ""
    assert table.read_text() == report(db, "top") == report(db, "top", "--out", "-")
    # The page on standard output is the page of a directory.
    page = report(db, "html", "--net", "10.0.0.0/24", "--out", "-")
    report(db, "html", "--net", "10.0.0.0/24", "--out", tmp_path / "html")
    assert page == (tmp_path / "html" / "index.html").read_text() and page.startswith("<!DOCTYPE html>")


def test_a_chart_replaces_a_planted_link(db, sandbox):
    """A link another user planted at --out, in a sticky /tmp, is replaced
    by the new file, and what it points at is not touched."""
    sandbox.path("/tmp/db").mkdir()
    shutil.copy(db, sandbox.path("/tmp/db/r.db"))
    victim = sandbox.path("/tmp/victim")
    victim.write_text("a file of root's\n")
    sandbox.path("/tmp/x.svg").symlink_to("/tmp/victim")
    os.lchown(sandbox.path("/tmp/x.svg"), 65534, 65534)
    # A checkout under /tmp is bound over its own path in the sandbox's.
    program = os.path.realpath(COLLECT)
    copied = {Path(p).parts[2] for p in (program, os.path.realpath(harness.TREE)) if p.startswith("/tmp/")}
    result = sandbox.run([program, "report", "-D", "/tmp/db/r.db", "chart", "--net", "10.0.0.0/24",
                          "--out", "/tmp/x.svg"])
    assert result.returncode == 0, result.stderr
    assert victim.read_text() == "a file of root's\n"
    chart = sandbox.path("/tmp/x.svg")
    assert not chart.is_symlink() and chart.read_text().startswith("<svg")
    assert sorted(set(os.listdir(sandbox.path("/tmp"))) - copied) == ["db", "victim", "x.svg"]


# Root writes a report below a directory of another user's (uid 65534),
# who has put a link there to a directory of root's: the link is not
# followed, for the report would replace a file of root's; a link in a
# directory of root's alone still is.
THROUGH_LINKS = {
    "chart": (["chart", "--net", "10.0.0.0/24", "--out"], "x.svg", "x.svg"),
    "html": (["html", "--net", "10.0.0.0/24", "--out"], "out", "out/index.html"),
}


@pytest.mark.parametrize("args, name, written", THROUGH_LINKS.values(), ids=THROUGH_LINKS.keys())
def test_a_report_follows_no_link_another_user_put_on_its_way(db, sandbox, args, name, written):
    sandbox.path("/tmp/db").mkdir()
    shutil.copy(db, sandbox.path("/tmp/db/r.db"))
    kept = sandbox.path("/tmp/kept")
    (kept / written).parent.mkdir(parents=True, exist_ok=True)
    (kept / written).write_text("a file of root's\n")
    users = sandbox.path("/tmp/u")
    users.mkdir()
    os.chown(users, 65534, 65534)
    (users / "sub").symlink_to("/tmp/kept")
    os.lchown(users / "sub", 65534, 65534)
    program = os.path.realpath(COLLECT)
    result = sandbox.run([program, "report", "-D", "/tmp/db/r.db", *args, f"/tmp/u/sub/{name}"])
    assert result.returncode == 1
    assert result.stderr == (f"nettal-collect: /tmp/u/sub/{name}: a link on the way, where another"
                             " user may have put it: not followed\n")
    assert os.listdir(kept) == [name] and (kept / written).read_text() == "a file of root's\n"
    assert os.listdir((kept / written).parent) == [Path(written).name]
    # Root's own link, in a directory nobody else may write, leads on.
    sandbox.path("/tmp/own").mkdir()
    sandbox.path("/tmp/db/own").symlink_to("/tmp/own")
    result = sandbox.run([program, "report", "-D", "/tmp/db/r.db", *args, f"/tmp/db/own/{name}"])
    assert result.returncode == 0, result.stderr
    assert sandbox.path(f"/tmp/own/{written}").read_text().startswith(("<svg", "<!DOCTYPE html>"))


def test_chart_of_an_ipv6_network(dual_db, tmp_path):
    svg = tmp_path / "c.svg"
    csv = report(dual_db, "chart", "--net", "2001:db8:0:1::/64", "--out", svg, "--csv")
    assert columns(csv, ["ended", "sent", "received"]) == (
        "ended,sent,received\n2026-01-01T00:00:00Z,10000,0\n2026-01-01T00:05:00Z,3000,9000\n")
    assert "sent by 2001:db8:0:1::/64" in svg.read_text()

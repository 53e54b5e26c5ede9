"""An operator's day as the units run it: the daemon's unit in socket mode
with its collector, reloaded, restarted, killed with SIGKILL and started
again, and the reports of what the collector stored. Every period keeps
the start its daemon gave it, so the restart and the kill show as what
they were, in `periods`, in the chart and on the HTML page: time no period
covers, and the daemon starting anew, never a quiet stretch."""

import csv
import io
import re
import signal
import sqlite3
import time
import xml.etree.ElementTree as ET

import harness
from harness import COLLECT, wait_for
from test_dump import TCP_B, UDP_A, pass_through
from test_service import (sb, reload_unit, start_collector, start_unit, stop_collector,  # noqa: F401
                          stop_unit)

DOWN = 2  # seconds each outage lasts at least
DB = "/tmp/c.db"


def runs_stored(sb):
    """The daemon runs the collector stored framed periods of."""
    try:
        with sqlite3.connect(sb.path(DB)) as c:
            return c.execute("SELECT count(DISTINCT run) FROM periods WHERE run IS NOT NULL").fetchone()[0]
    except sqlite3.Error:  # not made yet
        return 0


def reload_files_stored(sb):
    with sqlite3.connect(sb.path(DB)) as c:
        return c.execute("SELECT count(*) FROM periods WHERE source LIKE 'file:/var/log/nettald/%'"
                         ).fetchone()[0]


def down_for_a_while(since):
    wait_for(lambda: time.time() >= since + DOWN, DOWN + 5, "the outage to last")


def report(sb, *args):
    done = sb.run([COLLECT, "report", "-D", DB, *args], env={"TZ": "UTC"}, timeout=30)
    assert done.returncode == 0, done.stderr
    return done.stdout


def test_restart_and_kill_show_as_gaps_and_restarts(sb):
    pid = start_unit(sb, "-s")
    collecting = start_collector(sb)
    pass_through(sb, [UDP_A, TCP_B])
    wait_for(lambda: runs_stored(sb) == 1, harness.WAIT, "a period of the first run")
    # A reload while the collector runs: its file is stored in a later
    # round, and ends no run. The collector is held still meanwhile, so that
    # its next round cannot take the packet first and leave the reload an
    # empty period, which makes no file.
    collecting.popen.send_signal(signal.SIGSTOP)
    try:
        pass_through(sb, [UDP_A])
        reload_unit(sb, pid, True)
    finally:
        collecting.popen.send_signal(signal.SIGCONT)
    wait_for(lambda: reload_files_stored(sb) == 1, harness.WAIT, "the reload's file stored")
    # A restart as the unit makes it: the collector goes down first.
    pass_through(sb, [TCP_B] * 2)
    stop_collector(collecting)
    stop_unit(sb, pid, True)
    stopped = time.time()
    down_for_a_while(stopped)
    pid = start_unit(sb, "-s")
    collecting = start_collector(sb)
    pass_through(sb, [UDP_A] * 2)
    wait_for(lambda: runs_stored(sb) == 2, harness.WAIT, "a period of the second run")
    # SIGKILL: no dump, nothing set aside; what the run's last period held
    # is lost, and its daemon started again later (Restart=on-failure).
    pass_through(sb, [TCP_B] * 3)
    killed_at = time.time()
    sb.signal(signal.SIGKILL, pid)
    assert sb.wait_gone(pid) == -signal.SIGKILL
    down_for_a_while(killed_at)
    pid = start_unit(sb, "-s")
    pass_through(sb, [UDP_A, UDP_A, TCP_B])
    wait_for(lambda: runs_stored(sb) == 3, harness.WAIT, "a period of the third run")
    stop_collector(collecting)
    stop_unit(sb, pid, True)

    # periods, as CSV: each restart named in the row of the run's first
    # period, with the time no period covers before it.
    rows = list(csv.DictReader(io.StringIO(report(sb, "periods", "--format", "csv"))))
    restarts = [r for r in rows if r["restart"] == "yes"]
    assert len(restarts) == 2, rows
    assert all(int(r["gap_seconds"]) >= DOWN - 1 for r in restarts), restarts
    assert len({r["run"] for r in rows if r["run"]}) == 3
    # The kill's gap holds the killed run's last period, which nobody stored.
    kill_gap = int(restarts[1]["gap_seconds"])
    assert kill_gap >= DOWN
    # As a table: a row of its own before each restart, and the head says so.
    table = report(sb, "periods")
    assert re.search(r"\(.*2 restarts of the daemon\)\n", table), table
    assert len(re.findall(r"^sandbox +8000 .* restart, lost", table, re.M)) == 2, table
    # What each restart cost: the unit's stop dumped its last period, so
    # nothing; after the kill nobody can know.
    assert [(r["lost_packets"], r["lost_bytes"]) for r in restarts] == [("0", "0"), ("", "")]
    assert re.search(r"^sandbox +8000 .* restart, lost +- +0 +0 B +- ", table, re.M), table
    assert re.search(r"^sandbox +8000 .* restart, lost \? +- +- +- ", table, re.M), table

    # The chart: the gaps drawn as such, the line broken there.
    report(sb, "chart", "--net", "127.0.0.0/8", "--out", "/tmp/chart.svg")
    svg = ET.parse(sb.path("/tmp/chart.svg")).getroot()
    ns = {"s": "http://www.w3.org/2000/svg"}
    gaps = [g for g in svg.iterfind(".//s:rect[@class='gap']", ns)]
    assert [g.get("data-restart") for g in gaps] == ["1", "1"], [g.attrib for g in gaps]
    assert [(g.get("data-lost-packets"), g.get("data-lost-bytes")) for g in gaps] == [
        ("0", "0"), (None, None)], [g.attrib for g in gaps]
    assert [int(g.get("data-end")) - int(g.get("data-start")) for g in gaps] == [
        int(r["gap_seconds"]) for r in restarts]
    for series in svg.iterfind(".//s:path[@class='series']", ns):
        assert series.get("d").count("M") >= 2  # one piece at least each side of an outage

    # The page: the gaps listed, the head saying what it covers.
    report(sb, "html", "--out", "/tmp/page")
    page = sb.path("/tmp/page/index.html").read_text()
    listed = page.split('<table id="gaps">')[1].split("</table>")[0]
    assert listed.count("the daemon restarted") == 2, listed
    assert listed.count("nothing lost") == 1 and listed.count("loss not known") == 1, listed
    assert "2 restarts of the daemon" in page
    assert "All traffic" in page


def test_a_stop_that_lost_its_period_shows_the_loss_at_the_restart(sb):
    """Outside socket mode a bare SIGTERM writes no dump: the daemon logs
    the period it lost, keeps the figures, and the first period of its next
    run (in socket mode, with the collector) tells them; the gap before it
    shows exactly what the log said."""
    pid = start_unit(sb)
    pass_through(sb, [UDP_A])
    reload_unit(sb, pid, False)  # a period of the first run, in its file
    pass_through(sb, [TCP_B, UDP_A, TCP_B])
    mark = sb.log_mark()
    sb.signal(signal.SIGTERM, pid)
    assert sb.wait_gone(pid) == 0
    said = sb.wait_log("stopped without a dump", after=mark).text
    packets, size = map(int, re.search(r"the period's (\d+) packets, (\d+) bytes are lost", said).groups())
    assert packets == 3, said
    down_for_a_while(time.time())
    pid = start_unit(sb, "-s")
    collecting = start_collector(sb)
    pass_through(sb, [UDP_A])
    wait_for(lambda: runs_stored(sb) == 1 and reload_files_stored(sb) == 1, harness.WAIT,
             "the first run's file and a period of the second run")
    stop_collector(collecting)
    stop_unit(sb, pid, True)

    rows = list(csv.DictReader(io.StringIO(report(sb, "periods", "--format", "csv"))))
    [restart] = [r for r in rows if r["restart"] == "yes"]
    assert (int(restart["lost_packets"]), int(restart["lost_bytes"])) == (packets, size), rows
    assert int(restart["gap_seconds"]) >= DOWN - 1
    table = report(sb, "periods", "--bytes")
    assert re.search(rf"^sandbox +8000 .* restart, lost +- +{packets} +{size} +- ", table, re.M), table
    report(sb, "chart", "--net", "127.0.0.0/8", "--out", "/tmp/chart.svg")
    svg = ET.parse(sb.path("/tmp/chart.svg")).getroot()
    [gap] = svg.iterfind(".//s:rect[@class='gap']", {"s": "http://www.w3.org/2000/svg"})
    assert (gap.get("data-lost-packets"), gap.get("data-lost-bytes")) == (str(packets), str(size))
    report(sb, "html", "--out", "/tmp/page", "--bytes")
    listed = sb.path("/tmp/page/index.html").read_text().split('<table id="gaps">')[1].split("</table>")[0]
    assert f"lost {packets} packets, {size} bytes" in listed, listed

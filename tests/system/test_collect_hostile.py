"""nettal-collect against a hostile peer or a hostile local user: what it
reads is bounded (a line, a dump, the spool), a period whose totals no
database holds is set aside without holding up the others, and what it
writes, reads from or connects to is its own or root's. The attacks as
another user run as uid 65534, in a sandbox of the test's own where the
paths are fixed ones (/tmp/nettal).
"""

import os
import sqlite3
import stat

import pytest

from collect_support import (collect, dump_of, fake_daemon, spool_files, sqlite_flows,
                             sqlite_periods)

PORT = 8000
FLOWS = [("10.0.0.1", "10.0.0.2", 3, 300), ("192.0.2.1", "198.51.100.7", 12, 5400)]
BIG = 9223372036854775807


@pytest.fixture
def place(tmp_path):
    class paths:
        sock = tmp_path / "nettal.sock"
        db = tmp_path / "nettal.db"
        spool = tmp_path / "spool"
    return paths


def once(place, *extra):
    return collect("-p", PORT, "--socket", place.sock, "-D", place.db, "-S", place.spool,
                   "-H", "host-a", "--once", *extra)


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
    """With the database away, periods pile up in the spool until its
    limit: a dump that would pass it is cut short there, and once the spool
    is full no dump is asked for, so the daemon keeps its period."""
    place.db.mkdir()  # the database cannot be opened
    lines = dump_of([(f"10.0.{n >> 8}.{n & 255}", "10.1.0.1", 1, 100) for n in range(65536)])
    assert len(lines) > 1 << 20
    with fake_daemon(place.sock, [lines, lines]) as daemon:
        first = once(place, "--spool-max", "1")
        second = once(place, "--spool-max", "1")
        assert daemon.served == 1
    assert f"{place.sock}: the spool's limit of 1 MiB reached, dump cut short\n" in first.stderr
    assert (f"spool {place.spool} holds 1 MiB, its limit is 1 MiB: no dump requested\n"
            in second.stderr)
    assert second.returncode == 1
    [short] = spool_files(place.spool)
    assert short.endswith(".short") and (place.spool / short).stat().st_size <= 1 << 20

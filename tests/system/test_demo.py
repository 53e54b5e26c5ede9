"""The demos as a new user runs them: each prints what it shows and leaves
the tree and the host as it found them (no file in the checkout, nothing
in /tmp, /tmp/nettal or /var/lib/nettald, no network namespace)."""

import os
import subprocess
from pathlib import Path

import pytest

import harness

SOURCE = Path(__file__).resolve().parent.parent.parent
BUILD = Path(harness.NETTALD).resolve().parent


def host_state():
    def listing(path):
        return sorted(os.listdir(path)) if os.path.isdir(path) else None
    tracked = subprocess.run(["git", "-C", SOURCE, "status", "--porcelain", "--ignored"],
                             capture_output=True, text=True).stdout
    namespaces = subprocess.run(["ip", "netns", "list"], capture_output=True, text=True).stdout
    return {
        "tree": tracked if (SOURCE / ".git").exists() else None,
        # The demos' work directories; other runs' sandboxes come and go.
        "/tmp": [n for n in listing("/tmp")
                 if n.startswith(("nettald-demo.", "nettal-collect-demo.")) or n == "nettal"],
        "/tmp/nettal": listing("/tmp/nettal"),
        "/var/lib/nettald": listing("/var/lib/nettald"),
        "namespaces": [n for n in namespaces.split() if n.startswith("nettal")],
    }


@pytest.mark.parametrize("script, argument, shows", [
    ("demo", BUILD / "nettald", "# the dump (source, port, destination, port, protocol, bytes, packets):"),
    ("demo-collect", BUILD, "# nettal-collect report top --per host"),
], ids=["demo", "demo-collect"])
def test_demo_leaves_the_tree_and_the_host_as_it_found_them(script, argument, shows):
    before = host_state()
    done = subprocess.run([SOURCE / "scripts" / script, argument], capture_output=True, text=True,
                          timeout=120, env=harness.COMMAND_ENV)
    assert done.returncode == 0, done.stderr
    assert shows in done.stdout
    assert host_state() == before

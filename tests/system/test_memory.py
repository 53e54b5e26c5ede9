"""The daemon's resident memory across accounting periods: each period's
table goes back to the system after its dump, so that after many periods of
many new flows the daemon is as large as after the first.
"""

import harness
import packets
from test_dump import PORT, delivered_to, dump, stop

SINK = "127.255.0.1"
PERIODS = 10
FLOWS = 5000
LENGTH = 28
# A freed table that the allocator kept would add over 300 KiB a period.
MARGIN_KIB = 256


def resident_kib(pid):
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise AssertionError(f"no VmRSS for process {pid}")


def test_resident_memory_stays_level_across_periods(sandbox):
    sandbox.iptables(f"-A OUTPUT -o lo -d {SINK} -j NFQUEUE --queue-num {PORT}")
    sandbox.iptables(f"-A INPUT -i lo -d {SINK}")
    daemon = sandbox.start_daemon(["-p", PORT, "-v"])
    sent = 0
    sizes = []
    for n in range(PERIODS):
        # New flows every period: the destination port names the period.
        sandbox.send([packets.udp("127.1.0.1", SINK, 1024 + i, 2000 + n, length=LENGTH)
                      for i in range(FLOWS)])
        sent += FLOWS
        harness.wait_for(lambda: delivered_to(sandbox, SINK) == sent, harness.WAIT,
                         f"{sent} packets handed back")
        sizes.append(resident_kib(daemon))  # the period's table in full
        dump(sandbox, totals=(FLOWS, FLOWS * LENGTH))
    assert sizes[-1] <= sizes[0] + MARGIN_KIB, f"VmRSS per period, KiB: {sizes}"
    assert stop(sandbox) == 0

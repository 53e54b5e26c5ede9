"""A real TCP flow over a sandbox's loopback: iperf3's server on one
address, its client on another, so that each direction of the flow has an
address pair of its own for firewall rules to match. Bounded by an amount of
data or a time, and by a timeout; it never leaves the sandbox.
"""

import json

import harness

SERVER, CLIENT = "127.0.0.2", "127.0.0.1"
IPERF_PORT = 5201


def iperf3(sb, *limit, timeout=60):
    """Run one iperf3 test from CLIENT to SERVER inside `sb`, limited by
    `limit` (e.g. "-n", "4G" or "-t", "3"); iperf3's JSON report of the client.
    Returns once both ends have ended and every socket of the flow is closed
    or in TIME-WAIT, so that no packet of it is still on its way."""
    __tracebackhide__ = True
    server = sb.spawn(["iperf3", "--server", "--one-off", "--bind", SERVER])
    harness.wait_for(lambda: sb.run(["ss", "-Hltn", f"sport = :{IPERF_PORT}"]).stdout.strip()
                     or server.poll() is not None, harness.WAIT, "iperf3 to listen")
    client = sb.run(["iperf3", "--client", SERVER, "--bind", CLIENT, "--json", *limit],
                    timeout=timeout)
    assert client.returncode == 0, client.stdout + client.stderr
    assert server.wait(5) == 0, server.stderr
    # A socket in any other state may still send (a FIN, a last ACK).
    harness.wait_for(lambda: not sb.run(["ss", "-Htan", "exclude", "time-wait"]).stdout.strip(),
                     harness.WAIT, "the flow's sockets to close")
    return json.loads(client.stdout)


def gbit_per_second(report):
    """What the client sent, in Gbit/s."""
    return report["end"]["sum_sent"]["bits_per_second"] / 1e9

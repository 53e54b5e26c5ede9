"""What the daemon and the collector agree on, as the tests take it: the
socket's and the set-aside periods' places from common/protocol.h, the
header both programs include, and an acknowledged dump's lines from
tests/golden/frames.txt, the exchange both programs' unit tests read. So a
test speaks the programs' protocol without a copy of its words."""

import re
from pathlib import Path

TREE = Path(__file__).resolve().parent.parent.parent


def _header_texts():
    """The header's text constants by name, their C escapes read."""
    header = (TREE / "common" / "protocol.h").read_text()
    found = re.findall(r'^inline constexpr char (\w+)\[\] = "((?:[^"\\]|\\.)*)";$', header, re.M)
    return {name: text.encode().decode("unicode_escape") for name, text in found}


def _golden_frames():
    """Each line of the golden exchange by its name, with its newline."""
    lines = {}
    for text in (TREE / "tests" / "golden" / "frames.txt").read_text().splitlines():
        if text and not text.startswith("#"):
            name, _, line = text.partition(" ")
            lines[name] = line + "\n"
    return lines


_TEXTS = _header_texts()
SOCKET_DIRECTORY = _TEXTS["socket_directory"]
STATE_DIRECTORY = _TEXTS["state_directory"]

# The golden exchange: "hello", "period", "lost", "record", "threshold",
# "end" and "ack", each a line of text.
FRAMES = _golden_frames()
HELLO = FRAMES["hello"].encode()
# The word each frame line begins with, its tab included.
PERIOD, LOST, END, ACK = (FRAMES[name].split("\t")[0] + "\t" for name in ("period", "lost", "end", "ack"))


def sockpath(port):
    """The dump-request socket of the daemon on `port`."""
    return f"{SOCKET_DIRECTORY}/{_TEXTS['socket_name']}{port}"


def set_aside_directory(port):
    """Where the daemon on `port` sets aside the periods not acknowledged."""
    return f"{STATE_DIRECTORY}/{_TEXTS['set_aside_name']}{port}"


def ack(run, sequence):
    """The acknowledgement of period `sequence` of the run `run`."""
    return f"{ACK}{run}\t{sequence}\n"


def frame(port, run, sequence, started, ended, lines, records, packets, size, lost=""):
    """A framed period as the daemon sends it: `lines` (the records' text)
    between the first line and the last; `lost`, the lost line's fields
    after its word, beside the first line."""
    return (f"{PERIOD}{port}\t{run}\t{sequence}\t{started}\t{ended}\n"
            + (f"{LOST}{lost}\n" if lost else "")
            + f"{lines}{END}{records}\t{packets}\t{size}\n")

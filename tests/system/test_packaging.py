"""What an operator installs: `cmake --install` into a scratch DESTDIR, the
units checked by systemd-analyze, the manual page linted, and the Debian
package built from a copy of the sources, checked by lintian, installed into
a throwaway root and removed again.
"""

import os
import re
import shutil
import stat
import subprocess
from pathlib import Path

import pytest

import harness
import protocol
from collect_support import COLLECT

SOURCE = Path(__file__).resolve().parent.parent.parent
BUILD = Path(harness.NETTALD).resolve().parent
MANUAL = SOURCE / "packaging" / "nettald.8"
UNITS = ("nettald@.service", "nettald-dump@.service", "nettald-dump@.timer")
COLLECT_UNITS = ("nettal-collect@.service",)
RECIPES = sorted(p.name for p in (SOURCE / "packaging" / "firewall").iterdir())


def run(argv, **kw):
    return subprocess.run([str(a) for a in argv], capture_output=True, text=True,
                          env={**harness.COMMAND_ENV, **kw.pop("env", {})}, **kw)


def package_files(root):
    """tree(root) without the package database."""
    return {name for name in tree(root) if not name.startswith("/var/lib/dpkg/")}


def mode_of(path):
    return stat.S_IMODE(os.lstat(path).st_mode)


def tree(root):
    """Every file and link under `root`, as absolute paths inside it."""
    return {"/" + str(p.relative_to(root)) for p in Path(root).rglob("*") if not p.is_dir()}


def installed_layout(prefix, daemon=True, collector=True):
    """Where the files go, by GNU and systemd conventions for `prefix`: the
    daemon's, the collector's, or both (as `cmake --install` puts them)."""
    system = prefix == "/usr"
    units = "/lib/systemd/system" if system else f"{prefix}/lib/systemd/system"
    tmpfiles = "/usr/lib/tmpfiles.d" if system else f"{prefix}/lib/tmpfiles.d"
    etc = "/etc" if system else f"{prefix}/etc"
    doc = f"{prefix}/share/doc/nettald"
    collector_files = {
        f"{prefix}/bin/nettal-collect": 0o755,
        f"{etc}/default/nettal-collect": 0o644,
        f"{prefix}/share/man/man1/nettal-collect.1": 0o644,
        f"{prefix}/share/doc/nettal-collect/examples/nettal-collect.rules.yml": 0o644,
        **{f"{prefix}/share/doc/nettal-collect/examples/clickhouse/{name}": 0o644
           for name in ("fleet.xml", "fleet.sql")},
        **{f"{units}/{unit}": 0o644 for unit in COLLECT_UNITS},
    }
    daemon_files = {
        f"{prefix}/sbin/nettald": 0o755,
        f"{prefix}/libexec/nettald/nettald-dump": 0o755,
        f"{prefix}/share/man/man8/nettald.8": 0o644,
        **{f"{units}/{unit}": 0o644 for unit in UNITS},
        f"{tmpfiles}/nettald.conf": 0o644,
        f"{etc}/logrotate.d/nettald": 0o644,
        f"{etc}/default/nettald": 0o644,
        f"{doc}/README.md": 0o644,
        **{f"{doc}/examples/firewall/{name}": 0o755 if name.endswith(".sh") else 0o644
           for name in RECIPES},
    }
    return {**(daemon_files if daemon else {}), **(collector_files if collector else {})}


def configured_prefix():
    cache = (BUILD / "CMakeCache.txt").read_text()
    return re.search(r"^CMAKE_INSTALL_PREFIX:PATH=(.*)$", cache, re.M).group(1)


def verify_units(unit_dir, root, prefix, man_dir, units=UNITS):
    """systemd-analyze verify of the instance 8000 of every unit, with the
    programs' paths pointed into `root` where they were installed."""
    checked = Path(root).parent / "verify"
    checked.mkdir()
    for unit in units:
        text = (Path(unit_dir) / unit).read_text()
        (checked / unit).write_text(text.replace(f"{prefix}/", f"{root}{prefix}/"))
    instances = [checked / unit.replace("@", "@8000") for unit in units]
    result = run(["systemd-analyze", "verify", *instances], env={"MANPATH": str(man_dir)})
    assert (result.returncode, result.stdout, result.stderr) == (0, "", "")


def test_install_puts_every_file_in_its_place(tmp_path):
    prefix = configured_prefix()
    root = tmp_path / "root"
    result = run(["cmake", "--install", BUILD], env={"DESTDIR": str(root)})
    assert result.returncode == 0, result.stderr
    layout = installed_layout(prefix)
    assert tree(root) == set(layout)
    assert {name: mode_of(f"{root}{name}") for name in layout} == layout
    assert (root / prefix.lstrip("/") / "share/man/man8/nettald.8").read_bytes() == MANUAL.read_bytes()

    units = Path(f"{root}{next(n for n in layout if n.endswith('nettald@.service'))}").parent
    daemon = (units / "nettald@.service").read_text()
    assert f"ExecStart={prefix}/sbin/nettald -d " in daemon
    assert f"ExecReload={prefix}/libexec/nettald/nettald-dump %i $MAINPID" in daemon
    assert (f"ExecStart={prefix}/bin/nettal-collect $NETTAL_COLLECT_OPTS --dumps /var/log/nettald/%i -p %i"
            in (units / "nettal-collect@.service").read_text())
    verify_units(units, root, prefix, root / prefix.lstrip("/") / "share/man", UNITS + COLLECT_UNITS)


# Both services keep what they need and no more: systemd's own measure of
# their exposure stays low (10 is a service with no sandbox at all).
@pytest.mark.parametrize("unit", ["nettald@.service", "nettal-collect@.service"])
def test_services_are_sandboxed(tmp_path, unit):
    instance = tmp_path / unit.replace("@", "@8000")
    instance.write_text((SOURCE / "packaging" / unit).read_text())
    result = run(["systemd-analyze", "security", "--offline=yes", "--no-pager", instance])
    assert result.returncode == 0, result.stderr
    level = re.search(r"Overall exposure level for \S+: (\d+\.\d)", result.stdout)
    assert level and float(level.group(1)) <= 2.5, result.stdout
    assert "UMask=0077" in instance.read_text()


def unit_settings(unit):
    """The settings of a unit file: key -> its values, in their order."""
    settings = {}
    for line in (SOURCE / "packaging" / unit).read_text().splitlines():
        if re.match(r"[A-Za-z]+=", line):
            key, value = line.split("=", 1)
            settings.setdefault(key, []).append(value)
    return settings


# The collector ends periods, and so does the dump timer: one of them runs
# at a time. The collector goes down and comes up with its daemon, after it.
def test_collector_unit_goes_with_its_daemon_and_not_with_the_dump_timer():
    collector = unit_settings("nettal-collect@.service")
    assert collector["Conflicts"] == ["nettald-dump@%i.timer"]
    assert collector["PartOf"] == ["nettald@%i.service"]
    assert "nettald@%i.service" in collector["After"][0].split()
    assert "Conflicts" not in unit_settings("nettald-dump@.timer")


# The units and tmpfiles cannot include common/protocol.h: each place
# they name is compared with the header's.
def test_units_name_the_places_the_programs_use():
    socket, state = protocol.sockpath("%i"), protocol.STATE_DIRECTORY
    for unit in ("nettald@.service", "nettal-collect@.service"):
        assert "/var/lib/" + unit_settings(unit)["StateDirectory"][0] == state, unit
    assert f"test -S {socket} ||" in unit_settings("nettal-collect@.service")["ExecStartPre"][0]
    tmpfiles = (SOURCE / "packaging" / "tmpfiles.conf").read_text()
    assert f"\nd {protocol.SOCKET_DIRECTORY} 0700 root root -\n" in tmpfiles


def test_manual_page_lints_clean():
    for manual in (MANUAL, SOURCE / "packaging" / "nettal-collect.1"):
        mandoc = run(["mandoc", "-T", "lint", "-W", "style", manual])
        assert (mandoc.returncode, mandoc.stdout, mandoc.stderr) == (0, "", "")
        groff = run(["groff", "-man", "-ww", "-z", manual])
        assert (groff.returncode, groff.stdout, groff.stderr) == (0, "", "")


def rendered(manual):
    """The manual page as mandoc lays it out, without the overstrike."""
    return re.sub(".\b", "", run(["mandoc", "-T", "ascii", manual]).stdout)


def section(page, name):
    return re.search(rf"^{name}\n(.*?)^[A-Z][A-Z ]+$", page, re.S | re.M).group(1)


OPTION = r"(?<![\w-])(--[a-z][a-z0-9-]*|-[A-Za-z?])(?![\w-])"


def entries(text):
    """The options named at the head of a section's tagged paragraphs."""
    return {o for line in text.splitlines() if re.match(r" {7}-", line)
            for o in re.findall(OPTION, re.split(r" {2,}", line.strip())[0])}


def usage_options(usage):
    """The options a usage text names: bundled flags and each -x or --name."""
    flags = {"-" + c for bundle in re.findall(r"\[-([A-Za-z?]{2,})\]", usage) for c in bundle}
    return flags | set(re.findall(OPTION, re.sub(r"\[-[A-Za-z?]{2,}\]", "", usage)))


# A value each option takes, by the name the usage gives it; the rest any word.
SAMPLE = {"port": "8000", "ipfw_port": "8000", "seconds": "5", "MiB": "5", "bytes": "1400",
          "cvw": "cvw", "receive_buffer_size": "1", "threshold": "1", "duration": "30d"}


def sample_argv(usage, option):
    taken = re.search(re.escape(option) + r" ([\w:.]+)", usage)
    return [option] + ([SAMPLE.get(taken.group(1), "x")] if taken else [])


def test_manual_pages_document_every_option():
    """Every option of a usage text has its paragraph in the manual page,
    and every option the page gives a paragraph is one the program takes."""
    daemon = run([harness.NETTALD, "-h"]).stderr
    page = section(rendered(MANUAL), "OPTIONS")
    # The usage leaves out -s, as it always has.
    assert entries(page) == usage_options(daemon) | {"-s"}, page
    # -V ends the parse: an option it reaches was taken (a refused one exits 1).
    for option in entries(page):
        argv = sample_argv(daemon, option)
        result = run([harness.NETTALD, *argv, "-V"])
        assert result.returncode == 0, (argv, result.stderr)

    collect = COLLECT
    usage = run([collect, "--help"]).stdout
    page = rendered(SOURCE / "packaging" / "nettal-collect.1")
    options = section(page, "OPTIONS")
    assert entries(options) == usage_options(usage), options
    for option in entries(options) - {"--version"}:
        argv = sample_argv(usage, option)
        result = run([collect, *argv, "--help"])
        assert (result.returncode, result.stdout, result.stderr) == (0, usage, ""), argv
    assert run([collect, "--version"]).stdout.startswith("nettal-collect ")

    reports = run([collect, "report", "--help"]).stdout
    text = section(page, "REPORTS")
    # Its TIME line's "-N[smhdw]" is a time, not an option.
    for option in {o for o in usage_options(reports) if o.startswith("--") or o == "-D"} - {"--help"}:
        assert re.search(rf"(?<![\w-]){re.escape(option)}(?![\w-])", text), option


# --- the Debian package -----------------------------------------------------------

def source_copy(to):
    """The sources without any build output: the package builds from scratch."""
    def ignored(directory, names):
        if Path(directory) != SOURCE:
            return []
        return [n for n in names if n.startswith(("build", "obj-", ".git"))]
    shutil.copytree(SOURCE, to, ignore=ignored, symlinks=True)
    for made in ("debian/nettald", "debian/.debhelper", "debian/files"):
        shutil.rmtree(to / made, ignore_errors=True)


@pytest.fixture(scope="module")
def package_build(tmp_path_factory):
    """The package built from a copy of the sources: the copy's directory
    and dpkg-buildpackage's run."""
    work = tmp_path_factory.mktemp("package")
    source_copy(work / "nettald")
    built = run(["dpkg-buildpackage", "-us", "-uc", "-b", f"-j{len(os.sched_getaffinity(0))}"],
                cwd=work / "nettald", env={"DEB_BUILD_OPTIONS": "noautodbgsym"})
    assert built.returncode == 0, built.stdout[-3000:] + built.stderr[-3000:]
    return work, built


@pytest.fixture(scope="module")
def package(package_build):
    debs = list(package_build[0].glob("nettald_*.deb"))
    assert len(debs) == 1, debs
    return debs[0]


# Debian's build flags (hardening, -Wdate-time) find nothing to warn of, and
# what the build leaves in the tree is ignored by git.
def test_package_build_warns_of_nothing_and_leaves_the_tree_clean(package_build):
    work, built = package_build
    warnings = [line for line in (built.stdout + built.stderr).splitlines() if "warning:" in line]
    assert warnings == []
    if not (SOURCE / ".git").exists():
        pytest.skip("not a git checkout")
    copy = work / "nettald"
    made = sorted(str(p.relative_to(copy)) for p in copy.rglob("*")
                  if not (SOURCE / p.relative_to(copy)).exists() and not p.is_dir())
    assert made, "the build left nothing in the tree: the check would pass on anything"
    ignored = run(["git", "-C", SOURCE, "check-ignore", "--no-index", "--stdin"],
                  input="\n".join(made) + "\n").stdout.splitlines()
    assert sorted(set(made) - set(ignored)) == []


def test_package_passes_lintian(package):
    checked = run(["lintian", "--fail-on", "error,warning", "--display-info", package])
    tags = [line for line in checked.stdout.splitlines() if re.match(r"[EWIXPO]: ", line)]
    assert (checked.returncode, tags) == (0, [])


def dpkg(root, *args):
    return run(["dpkg", f"--root={root}", "--force-script-chrootless", *args])


def install_into_scratch_root(deb, tmp_path):
    """A throwaway root with an empty package database, `deb` installed in
    it: the libraries the package depends on are the host's, so their
    absence there is forced. The maintainer scripts run outside it and are
    told the root."""
    root = tmp_path / "root"
    for directory in ("info", "updates", "triggers"):
        (root / "var/lib/dpkg" / directory).mkdir(parents=True)
    (root / "var/lib/dpkg/status").touch()
    installed = dpkg(root, "--force-depends", "-i", deb)
    assert installed.returncode == 0, installed.stdout + installed.stderr
    return root


def test_package_installs_and_goes_away(package, tmp_path):
    fields = run(["dpkg-deb", "-f", package, "Depends"]).stdout
    for library in ("libc6", "libmnl0", "libnetfilter-queue1", "libnetfilter-log1"):
        assert library in fields
    # The reload's client in socket mode.
    assert "socat" in [d.split()[0] for d in fields.split(", ")]

    root = install_into_scratch_root(package, tmp_path)

    layout = installed_layout("/usr", collector=False)
    doc = "/usr/share/doc/nettald"
    expected = {name + ".gz" if name.endswith((".8", "README.md")) else name: mode
                for name, mode in layout.items()}
    expected |= {f"{doc}/changelog.gz": 0o644, f"{doc}/copyright": 0o644,
                 "/usr/share/lintian/overrides/nettald": 0o644}
    assert package_files(root) == set(expected)
    assert {name: mode_of(f"{root}{name}") for name in expected} == expected
    assert (root / "var/lib/dpkg/info/nettald.conffiles").read_text().split() == [
        "/etc/default/nettald", "/etc/logrotate.d/nettald"]
    # The postinst made socket mode's directory, root's and 0700.
    made = os.lstat(root / "tmp/nettal")
    assert (stat.S_ISDIR(made.st_mode), mode_of(root / "tmp/nettal"), made.st_uid) == (True, 0o700, 0)
    verify_units(root / "lib/systemd/system", root, "/usr", root / "usr/share/man")
    version = run([root / "usr/sbin/nettald", "-V"])
    assert (version.returncode, "1.47" in version.stderr) == (0, True), version

    removed = dpkg(root, "-r", "nettald")
    assert removed.returncode == 0, removed.stderr
    assert tree(root / "etc") == {"/default/nettald", "/logrotate.d/nettald"}
    assert not (root / "usr/sbin/nettald").exists()
    purged = dpkg(root, "-P", "nettald")
    assert purged.returncode == 0, purged.stderr
    assert package_files(root) == set()
    status = run(["dpkg-query", f"--admindir={root}/var/lib/dpkg", "-W", "nettald"])
    assert status.returncode != 0


def test_collector_package(package, tmp_path):
    """The collector is a package of its own, so that the daemon's needs no
    database libraries."""
    [collector] = package.parent.glob("nettal-collect_*.deb")
    fields = run(["dpkg-deb", "-f", collector, "Depends"]).stdout
    for library in ("libsqlite3-0", "libpq5"):
        assert library in fields
    assert "libpq5" not in run(["dpkg-deb", "-f", package, "Depends"]).stdout
    checked = run(["lintian", "--fail-on", "error,warning", collector])
    assert checked.returncode == 0, checked.stdout
    root = install_into_scratch_root(collector, tmp_path)
    doc = "/usr/share/doc/nettal-collect"
    expected = {name + ".gz" if name.endswith(".1") else name
                for name in installed_layout("/usr", daemon=False)}
    assert package_files(root) == expected | {f"{doc}/changelog.gz", f"{doc}/copyright"}
    assert (root / "var/lib/dpkg/info/nettal-collect.conffiles").read_text().split() == [
        "/etc/default/nettal-collect"]
    usage = run([root / "usr/bin/nettal-collect", "--help"])
    assert usage.returncode == 0 and "nettal-collect import" in usage.stdout
    # The kill points of the tests are not built into the package.
    assert b"NETTAL_COLLECT_KILL_AT" not in (root / "usr/bin/nettal-collect").read_bytes()

#!/usr/bin/env python3
"""corvane.exe as it is built for Windows, checked from outside.

Usage: corvane_exe_test.py start WINE CORVANE_EXE UPDATE_PORT
       corvane_exe_test.py crashing WINE CORVANE_EXE
       corvane_exe_test.py resources CORVANE_EXE VERSION

start: under Wine, which has no WebView2 runtime, the program meets the
missing runtime as a till without one does: it says "Failed to setup app: ..."
on standard error and ends with a non-zero status, after the shell's own
start-up ran (the panel choice), and never starts the update check (nothing
connects to the update endpoint, although a key is set).

crashing: a UI process that crashes as it starts (the test builds' hook, a
breakpoint nobody takes: STATUS_BREAKPOINT) is started again by the
supervisor five times, and the sixth crash within two minutes ends it with the
line that says so and a non-zero status. (The start above, which fails
normally, is never started again: it says its failure once.)

resources: a graphical program (no console) carrying the version
information, icon group 32512 with the seven images of icons/icon.ico, and
the application manifest, read back with wrestool (icoutils).
"""
import os
import select
import socket
import struct
import subprocess
import sys


def fail(message):
    print(f"FAIL: {message}", file=sys.stderr)
    sys.exit(1)


def check_start(wine, exe, update_port):
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", update_port))
    listener.listen(4)
    listener.setblocking(False)
    environment = dict(os.environ)
    # Updates would be on: any key that is not blank starts the check.
    environment["CORVANE_TEST_UPDATE_PUBKEY"] = "RWQf6LRCGA9i53mlYecO4IzT51TGPpvWucNSCh1CBM0QTaLn73Y7GFO3"
    run = subprocess.run([wine, exe, "--panel=https://elsewhere.test/"], stdin=subprocess.DEVNULL,
                         stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=environment, timeout=120)
    lines = run.stderr.decode("utf-8", "replace").splitlines()
    print("\n".join(lines))
    if run.returncode == 0:
        fail("the program ended with status 0")
    if lines[:1] != ["panel choice ignored: `https://elsewhere.test/` is not an allowed panel origin"]:
        fail(f"the shell's start-up did not run first: {lines[:1]}")
    failures = [line for line in lines if line.startswith("Failed to setup app: ")]
    if len(failures) != 1 or "(0x80070002)" not in failures[0]:
        fail(f"no single 'Failed to setup app: ... (0x80070002)' line: {failures}")
    if any(line.startswith("update check failed") for line in lines):
        fail("an update check ran")
    readable, _, _ = select.select([listener], [], [], 0)
    if readable:
        fail("something connected to the update endpoint")


def check_crashing(wine, exe):
    environment = dict(os.environ)
    environment["CORVANE_TEST_UI_CRASH"] = "trap"
    environment["WINEDEBUG"] = "-all"
    run = subprocess.run([wine, exe], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                         env=environment, timeout=170)
    lines = [line for line in run.stderr.decode("utf-8", "replace").splitlines() if line.startswith("the shell ")]
    print("\n".join(lines))
    end = "with exit code 0x80000003"
    expected = [f"the shell ended {end}; starting it again"] * 5 + [
        f"the shell ended {end} 6 times within 2 minutes; not starting it again"]
    if lines != expected:
        fail(f"the supervisor said {lines}")
    if run.returncode == 0:
        fail("the program ended with status 0")


def wrestool(exe, *selection):
    return subprocess.run(["wrestool", "-x", "--raw", *selection, exe], check=True, stdout=subprocess.PIPE).stdout


def check_resources(exe, version):
    with open(exe, "rb") as image:
        data = image.read()
    pe = struct.unpack_from("<I", data, 0x3C)[0]
    if data[pe:pe + 4] != b"PE\0\0":
        fail("not a PE image")
    subsystem = struct.unpack_from("<H", data, pe + 24 + 68)[0]
    if subsystem != 2:  # IMAGE_SUBSYSTEM_WINDOWS_GUI
        fail(f"subsystem {subsystem}, not the graphical one")

    strings = wrestool(exe, "--type=16").decode("utf-16-le", "replace")
    for name, value in [("CompanyName", "Corvane"), ("FileDescription", "Corvane"), ("ProductName", "Corvane"),
                        ("FileVersion", version), ("ProductVersion", version)]:
        if f"{name}\0{value}\0" not in strings.replace("\0\0", "\0"):
            fail(f"version information lacks {name} {value}")

    group = wrestool(exe, "--type=14", "--name=32512")
    reserved, kind, count = struct.unpack_from("<HHH", group, 0)
    if (reserved, kind, count) != (0, 1, 7):
        fail(f"icon group 32512: {(reserved, kind, count)}, not seven icon images")
    sides = sorted(struct.unpack_from("<B", group, 6 + 14 * i)[0] or 256 for i in range(count))
    if sides != [16, 24, 32, 48, 64, 128, 256]:
        fail(f"icon sizes {sides}")

    manifest = wrestool(exe, "--type=24", "--name=1").decode("utf-8")
    if 'name="Microsoft.Windows.Common-Controls" version="6.0.0.0"' not in " ".join(manifest.split()):
        fail("the manifest does not depend on common controls 6.0.0.0")
    for absent in ("requestedExecutionLevel", "dpiAware"):
        if absent in manifest:
            fail(f"the manifest declares {absent}")


def main():
    if len(sys.argv) == 5 and sys.argv[1] == "start":
        check_start(sys.argv[2], sys.argv[3], int(sys.argv[4]))
    elif len(sys.argv) == 4 and sys.argv[1] == "crashing":
        check_crashing(sys.argv[2], sys.argv[3])
    elif len(sys.argv) == 4 and sys.argv[1] == "resources":
        check_resources(sys.argv[2], sys.argv[3])
    else:
        fail(__doc__)


if __name__ == "__main__":
    main()

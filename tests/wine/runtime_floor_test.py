#!/usr/bin/env python3
"""Every WebView2 interface the backend asks a runtime for is a row of the
runtime floor's table (platform/webview2/guards.cpp, runtime_interfaces), so
that a newer interface put to use raises the floor with it.

    runtime_floor_test.py SOURCE

An interface is asked for where the backend passes its IID to `query<...>`
(platform/webview2/com.h), the one way it asks for an interface beyond the
first. A row names the interface, its IID and the SDK version its reference
page says introduced it."""
import pathlib
import re
import sys

source = pathlib.Path(sys.argv[1]) / "platform" / "webview2"
guards = (source / "guards.cpp").read_text()
table = re.search(r"constexpr RuntimeInterface runtime_interfaces\[\] = \{(.*?)\n\};", guards, re.S)
if table is None:
    sys.exit("FAIL: no runtime_interfaces table in guards.cpp")
rows = {}
for name, iid, build, patch in re.findall(
        r'\{"(ICoreWebView2\w*)", IID_(ICoreWebView2\w*), \{(\d+), (\d+)\}', table.group(1)):
    if name != iid:
        sys.exit(f"FAIL: the row {name} names the IID of {iid}")
    rows[name] = (int(build), int(patch))

queried = {}
for file in sorted(source.glob("*.cpp")) + sorted(source.glob("*.h")):
    text = file.read_text()
    # query<Interface>(object, IID_Interface), over one line or two.
    for interface in re.findall(r"query<\s*\w+\s*>\s*\([^;]*?IID_(ICoreWebView2\w*)", text, re.S):
        queried.setdefault(interface, file.name)
if not queried:
    sys.exit("FAIL: found no query<...> of a WebView2 interface: the scan no longer matches the code")
missing = sorted(f"{name} ({file})" for name, file in queried.items() if name not in rows)
if missing:
    sys.exit("FAIL: queried but not in the runtime floor's table: " + ", ".join(missing))
unused = sorted(set(rows) - set(queried))
if unused:
    sys.exit("FAIL: rows no code queries (the floor may be higher than needed): " + ", ".join(unused))
print(f"runtime floor: {len(rows)} interfaces, the newest {max(rows.values())}")

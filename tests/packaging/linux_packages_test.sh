#!/usr/bin/env bash
# The Linux packages made from this build's staged install, the way
# scripts/release makes them: the .deb's contents and dependencies, lintian,
# its install and removal with dpkg in a scratch root; the per-user .run in a
# scratch home, over a running copy; and that the installed shell loads its
# web extension from the installed layout.
#
#   linux_packages_test.sh BUILD SOURCE
#
# BUILD is an e2e build: its shell may start here, its origins are on loopback.
set -euo pipefail
build=$1
source_dir=$2
scratch=$(mktemp -d /tmp/corvane-packages-test.XXXXXX)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  rm -rf "$scratch"
}
trap cleanup EXIT

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

version=$(sed -n 's/^CORVANE_VERSION:STRING=//p' "$build/CMakeCache.txt")
[ -n "$version" ] || fail "no CORVANE_VERSION in $build/CMakeCache.txt"
stage=$scratch/stage
cmake --install "$build" --prefix "$stage" --strip >/dev/null || fail "cmake --install $build"
id=io.corvane.desktop

echo "-- the .deb"
deb=$scratch/corvane-desktop_${version}_amd64.deb
"$source_dir/packaging/linux/make-deb" "$stage" "$version" "$deb" || fail "make-deb"
dpkg-deb --field "$deb" Package Version Architecture >"$scratch/fields"
printf 'Package: corvane-desktop\nVersion: %s\nArchitecture: amd64\n' "$version" | diff - "$scratch/fields" ||
  fail "the .deb's fields"
depends=$(dpkg-deb --field "$deb" Depends)
for library in libc6 libstdc++6 libgtk-3-0 libwebkit2gtk-4.1-0 libcups2 libcurl4 libsodium23 libudev1; do
  [[ ", $depends" == *", $library "* || ", $depends," == *", $library,"* ]] || fail "Depends lacks $library: $depends"
done
# Each clause of Depends is met on every distribution the package serves, by
# the names and versions it carries there.
distributions=$source_dir/packaging/linux/distributions.txt
IFS=',' read -ra clauses <<<"$depends"
for release in $(awk '!/^#/ && NF { print $1 }' "$distributions" | sort -u); do
  for clause in "${clauses[@]}"; do
    met=no
    IFS='|' read -ra alternatives <<<"$clause"
    for alternative in "${alternatives[@]}"; do
      read -r name relation wanted <<<"$(tr -d '()' <<<"$alternative")"
      have=$(awk -v r="$release" -v n="$name" '$1 == r && $2 == n { print $3 }' "$distributions")
      [ -n "$have" ] || continue
      if [ -z "$relation" ] || dpkg --compare-versions "$have" "$relation" "$wanted"; then
        met=yes
        break
      fi
    done
    [ $met = yes ] || fail "$release has nothing for the Depends clause '${clause# }'"
  done
done
[ "$(dpkg-deb --field "$deb" Recommends)" = cups-daemon ] || fail "Recommends: $(dpkg-deb --field "$deb" Recommends)"
! dpkg-deb --field "$deb" Description | grep -qi windows || fail "the description speaks of Windows"
dpkg-deb --contents "$deb" | awk '{ print $6 }' | sed 's|^\./|/|' >"$scratch/contents"
for path in /usr/bin/corvane /usr/bin/corvane-bridge /usr/lib/corvane/web-extensions/corvane-webext.so \
            /usr/share/applications/$id.desktop /usr/share/metainfo/$id.metainfo.xml \
            /usr/share/icons/hicolor/32x32/apps/$id.png /usr/share/icons/hicolor/128x128/apps/$id.png \
            /usr/share/icons/hicolor/256x256/apps/$id.png /usr/share/corvane/icons/128x128.png \
            /usr/share/doc/corvane-desktop/copyright /usr/share/doc/corvane-desktop/changelog.gz \
            /usr/lib/udev/rules.d/70-corvane-serial.rules; do
  grep -qxF "$path" "$scratch/contents" || fail "the .deb has no $path"
done
! grep -v '^/usr/' "$scratch/contents" | grep -qv '^/$' || fail "the .deb puts files outside /usr: $(grep -v '^/usr/' "$scratch/contents")"
lintian --no-tag-display-limit "$deb" >"$scratch/lintian" 2>&1 || true
! grep -q '^E:' "$scratch/lintian" || fail "lintian: $(grep '^E:' "$scratch/lintian")"
appstreamcli validate --no-net --pedantic "$stage/share/metainfo/$id.metainfo.xml" >"$scratch/appstream" 2>&1 ||
  fail "appstream metadata: $(cat "$scratch/appstream")"

root=$scratch/root
mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates"
: >"$root/var/lib/dpkg/status"
# The scratch root has none of the libraries: their presence is the system's.
dpkg --root="$root" --log="$scratch/dpkg.log" --force-depends -i "$deb" >"$scratch/dpkg.out" 2>&1 ||
  fail "dpkg -i: $(cat "$scratch/dpkg.out")"
for path in /usr/bin/corvane /usr/lib/corvane/web-extensions/corvane-webext.so /usr/share/applications/$id.desktop; do
  [ -f "$root$path" ] || fail "dpkg -i left no $path"
done

echo "-- the .run"
home=$scratch/home
mkdir -p "$home"
run_installer() {  # run_installer VERSION
  [ -f "$scratch/corvane-desktop-$1-linux-x86_64.run" ] ||
    "$source_dir/packaging/linux/make-run" "$stage" "$1" "$scratch/corvane-desktop-$1-linux-x86_64.run" || fail "make-run $1"
  env -i HOME="$home" PATH=/usr/bin:/bin "$scratch/corvane-desktop-$1-linux-x86_64.run" --passive \
    >"$scratch/run.out" 2>&1 || fail ".run $1 --passive: $(cat "$scratch/run.out")"
  grep -q "^corvane installer: Corvane $1 installed in $home/.local/share/corvane-desktop\$" "$scratch/run.out" ||
    fail ".run $1 said: $(cat "$scratch/run.out")"
}
current() { readlink -f "$home/.local/share/corvane-desktop/current"; }
versions() { (cd "$home/.local/share/corvane-desktop/versions" && ls | sed 's/\.[^.]*$//' | sort | tr '\n' ' '); }

run_installer "$version"
first=$(current)
[[ $first == "$home/.local/share/corvane-desktop/versions/$version."* ]] || fail "current is $first"
for program in corvane corvane-bridge; do
  [ "$(readlink -f "$home/.local/bin/$program")" = "$first/bin/$program" ] || fail "~/.local/bin/$program"
done
[ -f "$first/lib/corvane/web-extensions/corvane-webext.so" ] || fail "no web extension in $first"
grep -qxF "Exec=\"$home/.local/bin/corvane\"" "$home/.local/share/applications/$id.desktop" ||
  fail "desktop entry: $(grep Exec "$home/.local/share/applications/$id.desktop")"
for size in 32x32 128x128 256x256; do
  [ -f "$home/.local/share/icons/hicolor/$size/apps/$id.png" ] || fail "no $size icon"
done
[ -z "$(ls -A "$home/.cache" 2>/dev/null)" ] || fail "the installer left $(ls -A "$home/.cache") in the cache folder"
"$home/.local/bin/corvane-bridge" bridge_info | grep -q "\"version\":\"$version\"" || fail "installed corvane-bridge bridge_info"

# A copy that runs from the first install (it waits for its input) while
# another version goes in: it keeps running, and its folder stays.
mkfifo "$scratch/input"
"$home/.local/bin/corvane-bridge" print_raw - <"$scratch/input" >/dev/null 2>&1 &
running=$!
pids+=("$running")
exec 3>"$scratch/input"
for _ in $(seq 100); do
  [ "$(readlink "/proc/$running/exe" 2>/dev/null)" = "$first/bin/corvane-bridge" ] && break
  sleep 0.1
done
[ "$(readlink "/proc/$running/exe")" = "$first/bin/corvane-bridge" ] || fail "the running copy did not start"
run_installer 0.10.99
second=$(current)
[[ $second == *"/versions/0.10.99."* ]] || fail "current after the update is $second"
kill -0 "$running" || fail "the running copy ended during the update"
"$home/.local/bin/corvane-bridge" bridge_info >/dev/null || fail "the updated corvane-bridge does not run"
# A third install keeps the first version's folder while a program runs from it ...
run_installer 0.10.99
[ "$(versions)" = "$version 0.10.99 0.10.99 " ] || fail "versions kept while the first runs: $(versions)"
exec 3>&-
wait "$running" || true
# ... and removes it once none does, keeping the one just replaced.
run_installer 0.10.99
[ "$(versions)" = "0.10.99 0.10.99 " ] || fail "versions kept: $(versions)"

# A version whose programs cannot start here (a library missing) is refused,
# and the installed one stays.
broken=$scratch/broken-stage
cp -a "$stage" "$broken"
printf '#!/bin/sh\necho "error while loading shared libraries: libmissing.so.1" >&2\nexit 127\n' >"$broken/bin/corvane"
"$source_dir/packaging/linux/make-run" "$broken" 0.10.100 "$scratch/broken.run" >/dev/null || fail "make-run broken"
before=$(current)
if env -i HOME="$home" PATH=/usr/bin:/bin "$scratch/broken.run" --passive >"$scratch/run.out" 2>&1; then
  fail "a .run whose shell cannot start installed"
fi
grep -q "Corvane 0.10.100 cannot start on this system.*libmissing.so.1" "$scratch/run.out" ||
  fail "the refused .run said: $(cat "$scratch/run.out")"
[ "$(current)" = "$before" ] || fail "current moved to $(current)"
[ "$(versions)" = "0.10.99 0.10.99 " ] || fail "versions after the refused install: $(versions)"

echo "-- the installed shells load their web extension from beside them"
Xvfb -displayfd 4 -screen 0 1280x800x24 -nolisten tcp -noreset 4>"$scratch/display" >/dev/null 2>&1 &
pids+=("$!")
for _ in $(seq 100); do
  [ -s "$scratch/display" ] && break
  sleep 0.1
done
display=$(head -n1 "$scratch/display")
[ -n "$display" ] || fail "Xvfb did not start"
# Whether a process maps the extension file PATH (the web processes do).
mapped() {
  grep -qsF "$1" /proc/[0-9]*/maps
}
for shell in "$home/.local/bin/corvane|$(current)/lib/corvane/web-extensions/corvane-webext.so" \
             "$root/usr/bin/corvane|$root/usr/lib/corvane/web-extensions/corvane-webext.so"; do
  program=${shell%%|*}
  want=${shell#*|}
  env -i HOME="$home" PATH=/usr/bin:/bin DISPLAY=":$display" NO_AT_BRIDGE=1 LANG=C.UTF-8 \
    "$program" >"$scratch/shell.out" 2>&1 &
  shell_pid=$!
  pids+=("$shell_pid")
  found=no
  for _ in $(seq 300); do
    if mapped "$want"; then
      found=yes
      break
    fi
    kill -0 "$shell_pid" 2>/dev/null || break
    sleep 0.2
  done
  kill "$shell_pid" 2>/dev/null || true
  wait "$shell_pid" 2>/dev/null || true
  [ $found = yes ] || fail "$program: no web process loaded $want; the shell said: $(cat "$scratch/shell.out")"
done

echo "-- dpkg -r"
dpkg --root="$root" --log="$scratch/dpkg.log" -r corvane-desktop >"$scratch/dpkg.out" 2>&1 ||
  fail "dpkg -r: $(cat "$scratch/dpkg.out")"
left=$(find "$root/usr" -type f 2>/dev/null || true)
[ -z "$left" ] || fail "dpkg -r left $left"
echo "linux packages: all passed"

#!/usr/bin/env bash
# scripts/release with a throwaway key: the three release builds, the
# packages, their signatures and the manifests, checked as an update server
# and a till would take them.
#
#   tests/packaging/release_dry_run.sh [OUT-FOLDER]
#
# Builds build/release-linux, build/release-deb, build/release-windows and
# build/release-windows-machine (long: scripts/test runs it only when asked,
# `scripts/test release`).
set -euo pipefail
cd "$(dirname "$0")/../.."
scratch=$(mktemp -d /tmp/corvane-release-test.XXXXXX)
trap 'rm -rf "$scratch"' EXIT
out=${1:-$scratch/out}
version=0.10.13
base=https://updates.corvane.io/corvane-downloads/desktop

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

minisign -G -W -p "$scratch/release.pub" -s "$scratch/release.key" >/dev/null
pubkey=$(base64 -w0 "$scratch/release.pub")
# A share that is not a whole percentage stops the release before any build.
for share in 101 -1 12.5 " 25" abc 007; do
  if CORVANE_RELEASE_ROLLOUT=$share scripts/release "$scratch/release.key" "$version" "$scratch/refused" 2>"$scratch/refused.err"; then
    fail "scripts/release took the rollout '$share'"
  fi
  grep -qF "CORVANE_RELEASE_ROLLOUT '$share' is not a whole number from 0 to 100" "$scratch/refused.err" ||
    fail "the rollout '$share' was refused for another reason: $(cat "$scratch/refused.err")"
  [ ! -e "$scratch/refused" ] || fail "the refused rollout '$share' left $scratch/refused"
done
rollout=25
# Without a certificate the Windows files are unsigned, and it says so (the
# signing itself: authenticode_test.sh).
if ! (unset CORVANE_SIGNING_CERTIFICATE; CORVANE_RELEASE_ROLLOUT=$rollout scripts/release "$scratch/release.key" "$version" "$out") 2>"$scratch/release.err"; then
  cat "$scratch/release.err" >&2
  fail "scripts/release failed"
fi
cat "$scratch/release.err" >&2
grep -q "UNSIGNED" "$scratch/release.err" || fail "the release did not say its Windows files are unsigned"

run=linux/corvane-desktop-$version-linux-x86_64.run
deb=linux/corvane-desktop_${version}_amd64.deb
msi=windows/corvane-desktop-$version-x64-user.msi
machine_msi=windows/corvane-desktop-$version-x64.msi
for package in "$run" "$deb" "$msi" "$machine_msi"; do
  minisign -V -p "$scratch/release.pub" -m "$out/$package" >"$scratch/verified" || fail "$package does not verify"
  grep -qxF "Trusted comment: version:$version" "$scratch/verified" || fail "$package: $(cat "$scratch/verified")"
done
for manifest in "linux|linux-x86_64|$run" "windows|windows-x86_64|$msi"; do
  IFS='|' read -r folder target package <<<"$manifest"
  python3 - "$out/$folder/latest.json" "$version" "$target" "$base/$package" "$(base64 -w0 "$out/$package.minisig")" \
    "$rollout" <<'EOF' ||
import json, sys
path, version, target, url, signature, rollout = sys.argv[1:]
manifest = json.load(open(path))
assert manifest["version"] == version, manifest
assert manifest["rollout"] == int(rollout) and type(manifest["rollout"]) is int, manifest
assert list(manifest["platforms"]) == [target], manifest
assert manifest["platforms"][target] == {"url": url, "signature": signature}, manifest
assert manifest["pub_date"].endswith("Z") and manifest["notes"], manifest
EOF
    fail "$folder/latest.json"
done

# The .run's programs check for updates with this key at the Linux endpoint
# and report the release's version; the .deb's carry no key. A compiler may
# store a long constant in 8-byte pieces, as immediates (MinGW's does), so the
# key is looked for piece by piece: those from its id on, which no other
# release's key shares (the first 56 characters say "untrusted comment").
key_pieces=()
for ((at = 56; at + 8 <= ${#pubkey}; at += 8)); do key_pieces+=("${pubkey:at:8}"); done
has_the_key() {
  local piece
  for piece in "${key_pieces[@]}"; do grep -qF -- "$piece" "$1" || return 1; done
}
has_a_key_piece() {
  local piece
  for piece in "${key_pieces[@]}"; do grep -qF -- "$piece" "$1" && return 0; done
  return 1
}
"$out/$run" --noexec --quiet --target "$scratch/run" >/dev/null
has_the_key "$scratch/run/app/bin/corvane" || fail "the .run's shell lacks the update key"
for build in linux/linux deb/linux windows/windows windows-machine/windows; do
  grep -qxF "CORVANE_UPDATE_ENDPOINT:STRING=$base/${build#*/}/latest.json" "build/release-${build%/*}/CMakeCache.txt" ||
    fail "build/release-${build%/*} does not check $base/${build#*/}/latest.json"
done
"$scratch/run/app/bin/corvane-bridge" bridge_info | grep -q "\"version\":\"$version\"" || fail "the .run's bridge_info"
dpkg-deb -x "$out/$deb" "$scratch/deb"
! has_a_key_piece "$scratch/deb/usr/bin/corvane" || fail "the .deb's shell checks for updates"
[ "$(dpkg-deb --field "$out/$deb" Version)" = "$version" ] || fail "the .deb's version"
# The per-user MSI's programs check for updates, the per-machine one's do not.
for package in "$msi" "$machine_msi"; do
  [ "$(msiinfo export "$out/$package" Property | tr -d '\r' | awk -F'\t' '$1 == "ProductVersion" { print $2 }')" = "$version" ] ||
    fail "$package's ProductVersion"
  rm -rf "$scratch/msi" && mkdir "$scratch/msi"
  (cd "$scratch/msi" && msiextract "$out/$package" >/dev/null) || fail "msiextract $package"
  exe=$(find "$scratch/msi" -name corvane.exe | head -n1)
  case $package in
    "$msi") has_the_key "$exe" || fail "the per-user MSI's shell lacks the update key" ;;
    *) ! has_a_key_piece "$exe" || fail "the per-machine MSI's shell checks for updates" ;;
  esac
done
echo "release dry run: all passed"

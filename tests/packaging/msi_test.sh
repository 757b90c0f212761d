#!/usr/bin/env bash
# The Windows installer under Wine's real msiexec: what the package says
# (msiinfo), the refusal without the WebView2 runtime, a passive install, an
# upgrade, a refused downgrade, the removal; then the per-user package's
# install, upgrade and removal.
#
#   msi_test.sh BUILD SOURCE
#
# Runs in the Wine prefix of the run (WINEPREFIX), or in one of its own when
# none is set (wine_common.sh); removes any Corvane it finds there first.
# Wine puts the per-machine shortcut in the user's Start menu.
set -euo pipefail
BUILD=$1
SOURCE=$2
SCRATCH=$(mktemp -d /tmp/corvane-msi-test.XXXXXX)
trap 'rm -rf "$SCRATCH"' EXIT
# shellcheck source=wine_common.sh
. "$(dirname "$0")/wine_common.sh"

stage=$SCRATCH/stage
stage_windows_build "$stage"
make_msi "$stage" 0.10.12 "$SCRATCH/corvane-desktop-0.10.12-x64.msi"
make_msi "$stage" 0.10.13 "$SCRATCH/corvane-desktop-0.10.13-x64.msi"
old=$(windows_path "$SCRATCH/corvane-desktop-0.10.12-x64.msi")
new=$(windows_path "$SCRATCH/corvane-desktop-0.10.13-x64.msi")

echo "-- the package's tables"
# msiinfo ends its lines with CR LF.
table() { msiinfo export "$1" "$2" | tr -d '\r'; }
property() { table "$SCRATCH/corvane-desktop-0.10.12-x64.msi" Property | awk -F'\t' -v p="$1" '$1 == p { print $2 }'; }
for expected in ALLUSERS=1 ProductName=Corvane Manufacturer=Corvane ProductVersion=0.10.12 ARPNOMODIFY=1 \
                ARPPRODUCTICON=corvane.ico UpgradeCode={6B0C3B8E-4F0E-4D1A-9A55-3E1F2D7C9A10}; do
  [ "$(property "${expected%%=*}")" = "${expected#*=}" ] || fail "property ${expected%%=*} is '$(property "${expected%%=*}")'"
done
[ "$(table "$SCRATCH/corvane-desktop-0.10.13-x64.msi" Property | awk -F'\t' '$1 == "UpgradeCode" { print $2 }')" = \
  "{6B0C3B8E-4F0E-4D1A-9A55-3E1F2D7C9A10}" ] || fail "the versions do not share one UpgradeCode"
msiinfo suminfo "$SCRATCH/corvane-desktop-0.10.12-x64.msi" | tr -d '\r' | grep -q '^Template: x64;' || fail "the package is not 64-bit"
table "$SCRATCH/corvane-desktop-0.10.12-x64.msi" Shortcut |
  awk -F'\t' '$3 == "Corvane" && $5 == "[INSTALLDIR]corvane.exe" && $9 == "corvane.ico" { found = 1 } END { exit !found }' ||
  fail "no Start-menu shortcut Corvane with the icon to corvane.exe"
# Windows shows and logs this text when it refuses an older version; Wine's
# msiexec refuses the same way but neither shows nor logs it.
table "$SCRATCH/corvane-desktop-0.10.12-x64.msi" LaunchCondition |
  grep -qxF "$(printf 'NOT WIX_DOWNGRADE_DETECTED\tA newer version of Corvane is already installed. This older version was not installed; uninstall the newer one first to go back.')" ||
  fail "no refusal of older versions with its message: $(table "$SCRATCH/corvane-desktop-0.10.12-x64.msi" LaunchCondition)"
# The WebView2 runtime's keys, the machine's read in the 32-bit registry view
# (type 2, raw, without the 64-bit flag 16) where the runtime writes it, and
# the refusal that says where the runtime comes from.
table "$SCRATCH/corvane-desktop-0.10.12-x64.msi" RegLocator | awk -F'\t' 'NR > 3 { print $2, $3, $4, $5 }' | sort >"$SCRATCH/locators"
cat >"$SCRATCH/want-locators" <<'EOF'
1 Software\Microsoft\EdgeUpdate\Clients\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5} pv 2
2 SOFTWARE\Microsoft\EdgeUpdate\Clients\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5} pv 2
EOF
diff "$SCRATCH/want-locators" "$SCRATCH/locators" || fail "the WebView2 runtime's registry searches"
refusal=$(table "$SCRATCH/corvane-desktop-0.10.12-x64.msi" LaunchCondition | awk -F'\t' 'index($1, "WEBVIEW2_MACHINE_VERSION") { print $2 }')
# Per machine, the machine-wide runtime only.
[ -z "$(table "$SCRATCH/corvane-desktop-0.10.12-x64.msi" LaunchCondition | awk -F'\t' 'index($1, "WEBVIEW2_USER_VERSION")')" ] ||
  fail "the per-machine package takes the installing user's WebView2 runtime"
[[ $refusal == *"Evergreen WebView2 Runtime from Microsoft (https://developer.microsoft.com/microsoft-edge/webview2/)"* ]] ||
  fail "no refusal without the WebView2 runtime that says where it comes from: '$refusal'"
# The old version's removal is inside the new one's transaction, rolled back
# with a failed install: right after InstallInitialize, before the first
# action that writes the script (ProcessComponents). Both kinds.
sequence_of() {  # sequence_of PACKAGE ACTION
  table "$1" InstallExecuteSequence | awk -F'\t' -v a="$2" '$1 == a { print $3 }'
}
removal_is_in_transaction() {  # removal_is_in_transaction PACKAGE
  local removal initialize components
  removal=$(sequence_of "$1" RemoveExistingProducts)
  initialize=$(sequence_of "$1" InstallInitialize)
  components=$(sequence_of "$1" ProcessComponents)
  [ -n "$removal" ] && [ "$removal" -gt "$initialize" ] && [ "$removal" -lt "$components" ] ||
    fail "$(basename "$1"): RemoveExistingProducts at '$removal', outside InstallInitialize ($initialize) .. ProcessComponents ($components)"
  [ -z "$(table "$1" InstallExecuteSequence | awk -F'\t' -v r="$removal" -v i="$initialize" 'NR > 3 && $3 > i && $3 < r')" ] ||
    fail "$(basename "$1"): an action between InstallInitialize and RemoveExistingProducts"
}
removal_is_in_transaction "$SCRATCH/corvane-desktop-0.10.12-x64.msi"
# The summary's word count: bit 8, "Elevated privileges are not required to
# install this package" (Word Count Summary, learn.microsoft.com/windows/
# win32/msi/word-count-summary), clear per machine (Program Files), set in
# the per-user package (checked below); bit 2, compressed, in both.
word_count() { msiinfo suminfo "$1" | tr -d '\r' | awk '$1 == "Source:" { print $2 }'; }
machine_words=$(word_count "$SCRATCH/corvane-desktop-0.10.12-x64.msi")
[ $((machine_words & 8)) -eq 0 ] && [ $((machine_words & 2)) -eq 2 ] ||
  fail "the per-machine package's word count is $machine_words"
# Every staged file is in the package.
listed=$(table "$SCRATCH/corvane-desktop-0.10.12-x64.msi" File | awk -F'\t' 'NR > 3 { print $3 }' | sort)
staged=$(cd "$stage" && find bin licenses -type f -printf '%f\n' | sort)
[ "$listed" = "$staged" ] || fail "files in the package: $listed; staged: $staged"
if "$SOURCE/packaging/windows/make-msi" "$stage" 0.10.13-rc.1 "$SCRATCH/pre-release.msi" 2>"$SCRATCH/err"; then
  fail "make-msi took a version Windows Installer cannot compare"
fi
grep -q "is not MAJOR.MINOR.BUILD" "$SCRATCH/err" || fail "make-msi said: $(cat "$SCRATCH/err")"

remove_every_corvane
[ -z "$(installed_products)" ] || fail "Corvane is still installed before the test: $(installed_products)"

# Without a runtime, or with a key that names none, nothing is installed;
# nor with a runtime of the installing user's only ("The HKEY_CURRENT_USER
# regkey is used for per-user install"): every other account of the till
# would meet the missing-runtime box.
for record in "none|" "machine|0.0.0.0" "user|0.0.0.0" "user|" "user|131.0.2903.112"; do
  echo "-- /i 0.10.12 with the WebView2 runtime's record '$record'"
  IFS='|' read -r kind version <<<"$record"
  webview2_runtime "$kind" "$version"
  status=0
  msiexec_run "$SCRATCH/no-runtime.log" /i "$old" /passive || status=$?
  [ "$status" -eq $((1603 % 256)) ] || fail "msiexec /i without the WebView2 runtime ($record): status $status, want 1603 (67 under Wine)"
  [ -z "$(installed_products)" ] && [ ! -e "$PROGRAM_FOLDER" ] || fail "installed without the WebView2 runtime ($record)"
done

echo "-- /i 0.10.12 /passive, a runtime per machine"
webview2_runtime machine 131.0.2903.112
msiexec_run "$SCRATCH/install.log" /i "$old" /passive || fail "msiexec /i 0.10.12: status $?"
wait_for_versions 0.10.12
read -r code _ < <(installed_products)
for file in corvane.exe corvane-bridge.exe libgcrypt-20.dll libgpg-error-0.dll licenses/corvane.txt licenses/LGPL-2.1.txt; do
  [ -f "$PROGRAM_FOLDER/$file" ] || fail "$file is not in Program Files\\Corvane"
done
[ "$(uninstall_value "$code" Publisher)" = Corvane ] || fail "publisher: $(uninstall_value "$code" Publisher)"
[ "$(uninstall_value "$code" NoModify)" = 0x1 ] || fail "the entry offers to modify"
shortcut=$(find "$WINEPREFIX/drive_c" -path '*Start Menu/Programs/Corvane.lnk' | head -n1)
[ -n "$shortcut" ] || fail "no Start-menu shortcut"
# The installed companion runs from Program Files with what lies beside it.
"$WINE" "C:\\Program Files\\Corvane\\corvane-bridge.exe" bridge_info 2>"$SCRATCH/err" | tr -d '\r' >"$SCRATCH/info"
grep -q '"os":"windows"' "$SCRATCH/info" || fail "corvane-bridge bridge_info: $(cat "$SCRATCH/info" "$SCRATCH/err")"

echo "-- /i 0.10.13 over 0.10.12"
msiexec_run "$SCRATCH/upgrade.log" /i "$new" /passive || fail "msiexec /i 0.10.13: status $?"
wait_for_versions 0.10.13
[ -f "$PROGRAM_FOLDER/corvane.exe" ] || fail "the upgrade left no corvane.exe"

echo "-- /i 0.10.12 over 0.10.13 is refused"
before=$(cd "$PROGRAM_FOLDER" && find . -type f -printf '%p %s %T@\n' | sort)
status=0
msiexec_run "$SCRATCH/downgrade.log" /i "$old" /passive || status=$?
[ "$status" -eq $((1603 % 256)) ] || fail "msiexec /i 0.10.12 over 0.10.13: status $status, want 1603 (67 under Wine)"
wait_for_versions 0.10.13
after=$(cd "$PROGRAM_FOLDER" && find . -type f -printf '%p %s %T@\n' | sort)
[ "$before" = "$after" ] || fail "the refused downgrade changed Program Files\\Corvane"

echo "-- /x removes it, even with no runtime left"
webview2_runtime none
read -r code _ < <(installed_products)
msiexec_run "$SCRATCH/remove.log" /x "$code" /passive || fail "msiexec /x: status $?"
wait_for_versions
[ ! -e "$PROGRAM_FOLDER" ] || fail "Program Files\\Corvane is still there: $(ls "$PROGRAM_FOLDER")"
[ -z "$(find "$WINEPREFIX/drive_c" -path '*Start Menu/Programs/Corvane.lnk')" ] || fail "the shortcut is still there"
echo "-- --per-user: the user's own programs folder, no elevation, its own UpgradeCode"
make_msi --per-user "$stage" 0.10.12 "$SCRATCH/corvane-desktop-0.10.12-x64-user.msi"
make_msi --per-user "$stage" 0.10.13 "$SCRATCH/corvane-desktop-0.10.13-x64-user.msi"
user_table() { table "$SCRATCH/corvane-desktop-0.10.12-x64-user.msi" "$1"; }
[ -z "$(user_table Property | awk -F'\t' '$1 == "ALLUSERS"')" ] || fail "the per-user package sets ALLUSERS"
user_upgrade_code=$(user_table Property | awk -F'\t' '$1 == "UpgradeCode" { print $2 }')
[ -n "$user_upgrade_code" ] && [ "$user_upgrade_code" != "{6B0C3B8E-4F0E-4D1A-9A55-3E1F2D7C9A10}" ] ||
  fail "the per-user package's UpgradeCode: '$user_upgrade_code'"
user_table Directory | grep -qxF "$(printf 'LOCALPROGRAMS\tLocalAppDataFolder\tPrograms')" ||
  fail "the per-user package does not install under %LOCALAPPDATA%\\Programs"
user_table LaunchCondition | grep -q WEBVIEW2_USER_VERSION || fail "the per-user package does not look for the WebView2 runtime"
removal_is_in_transaction "$SCRATCH/corvane-desktop-0.10.12-x64-user.msi"
user_words=$(word_count "$SCRATCH/corvane-desktop-0.10.12-x64-user.msi")
[ $((user_words & 8)) -eq 8 ] || fail "the per-user package's word count $user_words asks for elevation"
webview2_runtime user 131.0.2903.112
# For all users it is refused: that install would update itself per user.
status=0
msiexec_run "$SCRATCH/user-all-users.log" /i "$(windows_path "$SCRATCH/corvane-desktop-0.10.12-x64-user.msi")" ALLUSERS=1 /passive ||
  status=$?
[ "$status" -eq $((1603 % 256)) ] && [ -z "$(installed_products)" ] ||
  fail "the per-user package with ALLUSERS=1: status $status, installed '$(installed_products)'"
# A dual-purpose command line asking for a per-user install: "If the Windows
# Installer installs the application in the per-user context, it resets the
# value of the ALLUSERS property to an empty string" (MSIINSTALLPERUSER
# property, learn.microsoft.com/windows/win32/msi/msiinstallperuser), so it
# lands per user. An installer that ignores MSIINSTALLPERUSER (Windows
# Installer 4.5 and older; Wine's) installs per machine (ALLUSERS 1), which
# is refused as above. The log says which the installer chose.
status=0
msiexec_run "$SCRATCH/user-dual.log" /i "$(windows_path "$SCRATCH/corvane-desktop-0.10.12-x64-user.msi")" ALLUSERS=2 \
  MSIINSTALLPERUSER=1 /passive || status=$?
if tr -d '\0\r' <"$SCRATCH/user-dual.log" | grep -q '^Property(S): ALLUSERS = 1$'; then
  echo "   (this installer ignores MSIINSTALLPERUSER: a per-machine install, refused)"
  [ "$status" -eq $((1603 % 256)) ] && [ -z "$(installed_products)" ] ||
    fail "the per-user package with ALLUSERS=2 made per machine: status $status, installed '$(installed_products)'"
else
  [ "$status" -eq 0 ] || fail "msiexec /i the per-user 0.10.12 ALLUSERS=2 MSIINSTALLPERUSER=1: status $status"
  wait_for_versions 0.10.12
  [ -z "$("$WINE" reg query "$UNINSTALL_KEY" /s 2>/dev/null | tr -d '\r' | grep -x '    DisplayName    REG_SZ    Corvane')" ] ||
    fail "ALLUSERS=2 MSIINSTALLPERUSER=1 installed per machine"
  read -r code _ < <(installed_products)
  msiexec_run "$SCRATCH/user-dual-remove.log" /x "$code" /passive || fail "msiexec /x the dual-purpose install: status $?"
  wait_for_versions
fi
msiexec_run "$SCRATCH/user-install.log" /i "$(windows_path "$SCRATCH/corvane-desktop-0.10.12-x64-user.msi")" /passive ||
  fail "msiexec /i the per-user 0.10.12: status $?"
wait_for_versions 0.10.12
user_folder=$(user_program_folder)
[ -n "$user_folder" ] && [ -f "$user_folder/corvane.exe" ] || fail "no corvane.exe in the user's AppData\\Local\\Programs\\Corvane"
[ ! -e "$PROGRAM_FOLDER" ] || fail "the per-user package wrote into Program Files"
# The per-user package takes a machine-wide runtime as well.
webview2_runtime machine 131.0.2903.112
msiexec_run "$SCRATCH/user-upgrade.log" /i "$(windows_path "$SCRATCH/corvane-desktop-0.10.13-x64-user.msi")" /passive ||
  fail "msiexec /i the per-user 0.10.13 with a runtime per machine: status $?"
wait_for_versions 0.10.13
read -r code _ < <(installed_products)
msiexec_run "$SCRATCH/user-remove.log" /x "$code" /passive || fail "msiexec /x the per-user package: status $?"
wait_for_versions
[ ! -e "$user_folder/corvane.exe" ] || fail "the per-user removal left corvane.exe"
echo "msi: all passed"

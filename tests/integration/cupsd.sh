#!/usr/bin/env bash
# A private CUPS scheduler for the printer tests, confined to one directory:
#   cupsd.sh start DIR   configure DIR, start cupsd on DIR/cups.sock, add the queues
#   cupsd.sh stop DIR    stop that cupsd and wait until it has gone
# Clients reach it with CUPS_SERVER=DIR/cups.sock (a Unix socket, so no port
# can collide). Every job's bytes are appended to DIR/captured/QUEUE.bin and
# its title, one line per job, to DIR/captured/QUEUE.bin.titles.
# Queues: corvane-a (the default), corvane-b, corvane-café (captured as
# corvane-cafe.bin), corvane-forbidden (refuses every job). --empty starts a
# server without queues; --extra N adds corvane-bulk-0001..N (the benchmark).
# --pdf adds corvane-pdf, which keeps each job apart as it arrives (the GTK
# print path sends PDF): DIR/captured/corvane-pdf/job-ID.pdf, with the job's
# title and copies in job-ID.txt; and corvane-closed, which accepts no jobs.
set -euo pipefail

usage() {
  echo "usage: $0 start DIR [--empty | --extra N | --pdf]... | stop DIR" >&2
  exit 2
}
[ $# -ge 2 ] || usage
action=$1
mkdir -p "$2"
dir=$(cd "$2" && pwd)
shift 2
queues=standard
extra=0
pdf=
while [ $# -gt 0 ]; do
  case $1 in
    --empty) queues=empty ;;
    --pdf) pdf=1 ;;
    --extra) [ $# -ge 2 ] || usage; extra=$2; shift ;;
    *) usage ;;
  esac
  shift
done
socket=$dir/cups.sock
pidfile=$dir/cupsd.pid
marker=$dir/.corvane-cupsd

# start empties sub-folders of DIR: only ever in an empty folder or its own.
ours() { [ -e "$marker" ] || grep -qsx "Listen $socket" "$dir/etc/cupsd.conf"; }
if [ "$action" = start ] && ! ours && [ -n "$(ls -A "$dir")" ]; then
  echo "cupsd.sh: $dir is neither empty nor a folder this script set up" >&2
  exit 2
fi

running_pid() {
  [ -f "$pidfile" ] || return 1
  local pid
  pid=$(cat "$pidfile")
  kill -0 "$pid" 2>/dev/null || return 1
  echo "$pid"
}

stop() {
  local pid
  pid=$(running_pid) || {
    rm -f "$pidfile"
    return 0
  }
  kill -TERM "$pid"
  for _ in $(seq 100); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  if kill -0 "$pid" 2>/dev/null; then
    kill -KILL "$pid"
    sleep 0.2
  fi
  rm -f "$pidfile" "$socket"
}

write_config() {
  touch "$marker"
  local sub
  for sub in etc bin spool cache state log tmp captured home; do
    rm -rf "${dir:?}/$sub"
  done
  mkdir -p "$dir/etc/ppd" "$dir/etc/ssl" "$dir/bin/backend" "$dir/spool" "$dir/cache" "$dir/state" \
    "$dir/log" "$dir/tmp" "$dir/captured"

  # ServerBin: the system's filters and helpers, plus our capture backend.
  local entry name
  for entry in /usr/lib/cups/*; do
    name=$(basename "$entry")
    [ "$name" = backend ] || ln -s "$entry" "$dir/bin/$name"
  done
  for entry in /usr/lib/cups/backend/*; do
    ln -s "$entry" "$dir/bin/backend/$(basename "$entry")"
  done
  # A plain file: device accepts jobs but writes nothing on these machines;
  # this backend appends each job to the path in DEVICE_URI (capture:/abs/path).
  # Mode 0700 makes cupsd run it as root, so it can write anywhere in DIR.
  cat >"$dir/bin/backend/capture" <<'EOF'
#!/bin/sh
# With no arguments cupsd asks for the devices this backend offers: none.
[ $# -eq 0 ] && exit 0
umask 022
target=${DEVICE_URI#capture:}
# A folder (capture:/abs/folder/) keeps each job apart: job-ID.txt with its
# title and copies, then job-ID.pdf, which appears whole once complete.
case $target in
  */)
    mkdir -p "$target"
    printf 'title=%s\ncopies=%s\n' "$3" "$4" >"${target}job-$1.txt"
    if [ -n "${6:-}" ]; then cat -- "$6" >"${target}.job-$1"; else cat >"${target}.job-$1"; fi
    mv "${target}.job-$1" "${target}job-$1.pdf"
    exit 0
    ;;
esac
# The job's title (job-name) first, so it is there once the bytes are.
printf '%s\n' "$3" >>"$target.titles"
if [ -n "${6:-}" ]; then cat -- "$6" >>"$target"; else cat >>"$target"; fi
EOF
  chmod 0700 "$dir/bin/backend/capture"

  # cupsd will not take User root (it exits). Raw queues run no filters, and the
  # 0700 backend runs as root, so lp needs no access to DIR.
  cat >"$dir/etc/cups-files.conf" <<EOF
ServerRoot $dir/etc
ServerBin $dir/bin
DataDir /usr/share/cups
CacheDir $dir/cache
StateDir $dir/state
RequestRoot $dir/spool
TempDir $dir/tmp
AccessLog $dir/log/access_log
ErrorLog $dir/log/error_log
PageLog $dir/log/page_log
FileDevice Yes
SystemGroup root
User lp
Group lp
EOF

  # No TCP listener, no browsing, no web interface; everyone may do anything
  # over the private socket, so the tests need no credentials.
  cat >"$dir/etc/cupsd.conf" <<EOF
Listen $socket
ServerName localhost
LogLevel warn
MaxLogSize 0
Browsing No
BrowseLocalProtocols none
WebInterface No
IdleExitTimeout 0
DefaultAuthType None
PreserveJobHistory Yes
PreserveJobFiles No
ErrorPolicy abort-job
<Location />
  Order allow,deny
  Allow all
</Location>
<Policy default>
  JobPrivateAccess all
  JobPrivateValues none
  SubscriptionPrivateAccess all
  SubscriptionPrivateValues none
  <Limit All>
    Order deny,allow
  </Limit>
</Policy>
# For a queue that turns every job away (HTTP 403, IPP client-error-forbidden).
<Policy forbidden>
  JobPrivateAccess all
  JobPrivateValues none
  SubscriptionPrivateAccess all
  SubscriptionPrivateValues none
  <Limit Create-Job Print-Job Print-URI Validate-Job>
    AuthType Default
    Require user corvane-nobody
    Order deny,allow
  </Limit>
  <Limit All>
    Order deny,allow
  </Limit>
</Policy>
EOF
}

# add_queue NAME [CAPTURE_FILE]: the capture file name must be ASCII (cupsd
# refuses a device URI with other characters), so a non-ASCII queue names one.
# lpadmin's warning that raw queues are deprecated is expected; they work.
add_queue() {
  lpadmin -h "$socket" -p "$1" -E -v "capture:$dir/captured/${2:-$1}.bin" -m raw 2>/dev/null
}

start() {
  stop
  write_config
  cupsd -f -c "$dir/etc/cupsd.conf" -s "$dir/etc/cups-files.conf" >>"$dir/log/cupsd.out" 2>&1 &
  echo $! >"$pidfile"

  local ready=
  for _ in $(seq 100); do
    if ! running_pid >/dev/null; then
      cat "$dir/log/cupsd.out" "$dir/log/error_log" >&2 2>/dev/null || true
      echo >&2
      echo "cupsd.sh: cupsd exited during start-up; see $dir/log" >&2
      exit 1
    fi
    if lpstat -h "$socket" -r 2>/dev/null | grep -q 'is running'; then
      ready=1
      break
    fi
    sleep 0.1
  done
  if [ -z "$ready" ]; then
    echo "cupsd.sh: cupsd did not answer on $socket within 10 s; see $dir/log" >&2
    stop
    exit 1
  fi

  [ "$queues" = empty ] && return 0
  add_queue corvane-a
  add_queue corvane-b
  add_queue corvane-café corvane-cafe
  add_queue corvane-forbidden
  lpadmin -h "$socket" -p corvane-forbidden -o printer-op-policy=forbidden
  lpadmin -h "$socket" -d corvane-a
  # Stopped by its administrator: jobs wait, the listing says why.
  add_queue corvane-paused
  cupsdisable -h "$socket" -r "paper roll being changed" corvane-paused
  local i
  for ((i = 1; i <= extra; i++)); do
    add_queue "$(printf 'corvane-bulk-%04d' "$i")"
  done
  if [ -n "$pdf" ]; then
    lpadmin -h "$socket" -p corvane-pdf -E -v "capture:$dir/captured/corvane-pdf/" -m raw 2>/dev/null
    add_queue corvane-closed
    cupsreject -h "$socket" corvane-closed
  fi
}

case $action in
  start) start ;;
  stop) stop ;;
  *) usage ;;
esac

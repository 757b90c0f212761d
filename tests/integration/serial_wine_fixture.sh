#!/usr/bin/env bash
# Gives the Windows build's tests a COM7 under Wine: a socat pseudo-terminal
# pair whose one end Wine maps to COM7 (HKLM\Software\Wine\Ports) and whose
# other end a reader copies into DIR/received. COM8 is a scale: a
# pseudo-terminal whose other end answers each "W" with "  1.234 kg\r\n".
# COM9 and COM10 are devices for streams (device.py): a scanner's code on
# "C", a weight line on "W", a burst of 10,000 lines on "B"; on "Q", a last
# "123\r45" and the device's end (COM10's adapter pulled).
# Usage: serial_wine_fixture.sh start|stop DIR WINE
set -euo pipefail
action=$1 dir=$2 wine=$3
wineserver=$(dirname "$wine")/wineserver
[ -x "$wineserver" ] || wineserver=wineserver
ports_key='HKLM\Software\Wine\Ports'

stop_recorded() {
  for name in reader socat scale device9 device10; do
    if [ -f "$dir/$name.pid" ]; then
      kill "$(cat "$dir/$name.pid")" 2>/dev/null || true
      rm -f "$dir/$name.pid"
    fi
  done
}

case $action in
  start)
    stop_recorded
    rm -rf "$dir"
    mkdir -p "$dir"
    # Started apart from this script's output pipes, which ctest waits on.
    setsid socat -d -d pty,raw,echo=0,link="$dir/com7" pty,raw,echo=0,link="$dir/peer" \
      </dev/null >"$dir/socat.log" 2>&1 &
    echo $! >"$dir/socat.pid"
    for _ in $(seq 100); do
      [ -e "$dir/com7" ] && [ -e "$dir/peer" ] && break
      sleep 0.1
    done
    [ -e "$dir/com7" ] || { echo "socat did not create $dir/com7" >&2; cat "$dir/socat.log" >&2; exit 1; }
    setsid cat "$dir/peer" </dev/null >"$dir/received" 2>/dev/null &
    echo $! >"$dir/reader.pid"
    cat >"$dir/scale.py" <<'SCALE'
import os
while True:
    request = os.read(0, 1)
    if not request:
        break
    if request == b'W':
        os.write(1, b'  1.234 kg\r\n')
SCALE
    setsid socat -d -d pty,raw,echo=0,link="$dir/com8" EXEC:"python3 $dir/scale.py" \
      </dev/null >"$dir/scale.log" 2>&1 &
    echo $! >"$dir/scale.pid"
    for _ in $(seq 100); do
      [ -e "$dir/com8" ] && break
      sleep 0.1
    done
    [ -e "$dir/com8" ] || { echo "socat did not create $dir/com8" >&2; cat "$dir/scale.log" >&2; exit 1; }
    cat >"$dir/device.py" <<'DEVICE'
import os, sys, time
def send(data):
    while data:
        data = data[os.write(1, data):]
while True:
    request = os.read(0, 1)
    if not request:
        break
    if request == b'C':
        send(b'4006381333931\r')
    elif request == b'W':
        send(b'ST,GS,+0001.25kg\r')
    elif request == b'B':
        send(b''.join(b'%05d\n' % i for i in range(10000)))
    elif request == b'Q':
        send(b'123\r45')
        time.sleep(0.3)
        sys.exit(0)
DEVICE
    for port in 9 10; do
      setsid socat -d -d pty,raw,echo=0,link="$dir/com$port" EXEC:"python3 $dir/device.py" \
        </dev/null >"$dir/device$port.log" 2>&1 &
      echo $! >"$dir/device$port.pid"
      for _ in $(seq 100); do
        [ -e "$dir/com$port" ] && break
        sleep 0.1
      done
      [ -e "$dir/com$port" ] || { echo "socat did not create $dir/com$port" >&2; cat "$dir/device$port.log" >&2; exit 1; }
      "$wine" reg add "$ports_key" /v COM$port /t REG_SZ /d "$(readlink -f "$dir/com$port")" /f >/dev/null 2>&1
    done
    "$wine" reg add "$ports_key" /v COM7 /t REG_SZ /d "$(readlink -f "$dir/com7")" /f >/dev/null 2>&1
    "$wine" reg add "$ports_key" /v COM8 /t REG_SZ /d "$(readlink -f "$dir/com8")" /f >/dev/null 2>&1
    # Wine reads its port map when its server starts: let this one finish (it
    # saves the registry) so the next program starts a server that sees COM7.
    "$wineserver" -w
    ;;
  stop)
    stop_recorded
    "$wine" reg delete "$ports_key" /v COM7 /f >/dev/null 2>&1 || true
    for port in 8 9 10; do
      "$wine" reg delete "$ports_key" /v COM$port /f >/dev/null 2>&1 || true
    done
    rm -rf "$dir"
    ;;
  *)
    echo "usage: $0 start|stop DIR WINE" >&2
    exit 2
    ;;
esac

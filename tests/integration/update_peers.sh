#!/usr/bin/env bash
# The updater's peers, shared by the tests of its platform layer: a TLS
# certificate and another that nobody trusts, two minisign key pairs with
# packages signed by them, and update_server.py serving DIR/served over https.
#
#   update_peers.sh start DIR [NAME]   NAME: a host name for 127.0.0.1, added
#                                      to /etc/hosts and to the certificate
#                                      (Wine refuses IP-address names in them)
#   update_peers.sh stop DIR
#
# start writes DIR/origin: https://NAME:PORT, or https://127.0.0.1:PORT.
# The programs come from CORVANE_MINISIGN, CORVANE_OPENSSL and CORVANE_PYTHON3.
set -euo pipefail
action=$1
dir=$2
name=${3:-}

stop() {
  [ -f "$dir/server.pid" ] || return 0
  local pid
  pid=$(cat "$dir/server.pid")
  kill "$pid" 2>/dev/null || true
  for _ in $(seq 50); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  rm -f "$dir/server.pid"
}

case $action in
  stop)
    stop
    ;;
  start)
    stop
    rm -rf "$dir"
    mkdir -p "$dir/served" "$dir/samples"
    names="IP:127.0.0.1"
    [ -z "$name" ] || names="DNS:$name,$names"
    for certificate in cert other-cert; do
      "$CORVANE_OPENSSL" req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 \
        -subj /CN=corvane-update-test -addext "subjectAltName=$names" \
        -keyout "$dir/$certificate.key" -out "$dir/$certificate.pem" 2>"$dir/openssl.err" ||
        { cat "$dir/openssl.err" >&2; exit 1; }
    done

    samples=$dir/samples
    "$CORVANE_MINISIGN" -G -W -p "$samples/release.pub" -s "$dir/release.key" >/dev/null
    "$CORVANE_MINISIGN" -G -W -p "$samples/other.pub" -s "$dir/other.key" >/dev/null
    head -c 200000 /dev/urandom >"$samples/package.bin"
    sign() {  # sign KEY SIGNATURE-FILE TRUSTED-COMMENT [minisign options]
      "$CORVANE_MINISIGN" -S -s "$dir/$1" -m "$samples/package.bin" -x "$samples/$2" -t "$3" "${@:4}" >/dev/null
    }
    sign release.key package.minisig "version:0.10.13"
    sign release.key legacy.minisig "version:0.10.13" -l
    sign other.key other-key.minisig "version:0.10.13"
    sign release.key unversioned.minisig "timestamp:1765000000	file:corvane.pkg"
    sign release.key longer-version.minisig "version:0.10.130"

    if [ -n "$name" ] && ! grep -qE "^127\.0\.0\.1[[:space:]]([^#]*[[:space:]])?${name//./\\.}([[:space:]]|\$)" /etc/hosts; then
      if ! echo "127.0.0.1 $name" >>/etc/hosts; then
        echo "update_peers: cannot add $name to /etc/hosts (run as root)" >&2
        exit 1
      fi
    fi

    # The server prints its port first. The file exists before the server
    # starts: the background start opens it only later.
    : >"$dir/server.out"
    setsid "$CORVANE_PYTHON3" "$(dirname "$0")/update_server.py" "$dir/served" "$dir/cert.pem" "$dir/cert.key" \
      >"$dir/server.out" 2>"$dir/server.err" </dev/null &
    echo $! >"$dir/server.pid"
    port=
    for _ in $(seq 300); do
      port=$(head -n1 "$dir/server.out")
      [ -z "$port" ] && kill -0 "$(cat "$dir/server.pid")" 2>/dev/null || break
      sleep 0.1
    done
    if [ -z "$port" ]; then
      echo "update_peers: the update server did not start: $(cat "$dir/server.err")" >&2
      stop
      exit 1
    fi
    echo "https://${name:-127.0.0.1}:$port" >"$dir/origin"
    ;;
  *)
    echo "usage: update_peers.sh start DIR [NAME] | stop DIR" >&2
    exit 2
    ;;
esac

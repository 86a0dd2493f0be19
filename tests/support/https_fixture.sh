#!/bin/sh
# Starts or stops one test HTTPS server per test certificate, for tests in another process
# (the Windows tests under Wine, end-to-end runs).
#   https_fixture.sh start DIR SERVER_BIN CERTS_BIN [SCRIPT_FILE]
#   https_fixture.sh trust DIR EMULATOR ADD_ROOT_CERT_EXE   (Windows builds: DIR/certs/ca.der
#                                                         into the Wine prefix's "Root" store)
#   https_fixture.sh stop DIR
# start makes the certificates into DIR/certs (see test_certs.h) and, for each KIND of
# server, expired, selfsigned, wronghost, untrusted, runs a server with DIR/certs/KIND.pem,
# writing its port to DIR/KIND.port and its captured requests to DIR/KIND.requests
# (capture_file.h). The script defaults to answering 200 "Success" to everything.
set -eu
cmd=${1:?start or stop}
dir=${2:?fixture folder}
kinds="server expired selfsigned wronghost untrusted"

stop_servers() {
  for kind in $kinds; do
    if [ -f "$dir/$kind.pid" ]; then
      kill "$(cat "$dir/$kind.pid")" 2>/dev/null || true
      rm -f "$dir/$kind.pid"
    fi
  done
}

case "$cmd" in
  start)
    server_bin=${3:?server program}
    certs_bin=${4:?certificate maker}
    script=${5:-}
    stop_servers
    rm -rf "$dir"
    mkdir -p "$dir"
    "$certs_bin" "$dir/certs"
    if [ -z "$script" ]; then
      script="$dir/script"
      echo "answer 200 Success" >"$script"
    fi
    for kind in $kinds; do
      # Detached from ctest's pipes, or ctest would wait for the servers to end.
      "$server_bin" "$dir/certs/$kind.pem" "$dir/certs/$kind.key" 0 "$dir/$kind.port" \
        "$script" "$dir/$kind.requests" </dev/null >"$dir/$kind.log" 2>&1 &
      echo $! >"$dir/$kind.pid"
    done
    for kind in $kinds; do
      tries=0
      while [ ! -s "$dir/$kind.port" ]; do
        tries=$((tries + 1))
        if [ $tries -gt 100 ]; then
          echo "server $kind did not start:" >&2
          cat "$dir/$kind.log" >&2
          stop_servers
          exit 1
        fi
        sleep 0.1
      done
      echo "$kind: port $(cat "$dir/$kind.port")"
    done
    ;;
  trust)
    emulator=${3:?emulator}
    exe=${4:?add_root_cert program}
    # Output to a file: Wine services started by this first Wine process of a run would
    # otherwise keep ctest's pipe open and ctest would wait for them forever.
    status=0
    "$emulator" "$exe" "Z:$dir/certs/ca.der" </dev/null >"$dir/trust.log" 2>&1 || status=$?
    cat "$dir/trust.log"
    exit $status
    ;;
  stop)
    stop_servers
    ;;
  *)
    echo "usage: $0 start|trust|stop DIR ..." >&2
    exit 2
    ;;
esac

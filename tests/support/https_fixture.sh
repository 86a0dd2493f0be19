#!/bin/sh
# Starts or stops one test HTTPS server per test certificate, for tests in another process
# (the Windows tests under Wine, end-to-end runs).
#   https_fixture.sh start DIR SERVER_BIN CERTS_BIN [SCRIPT_FILE]
#   https_fixture.sh trust DIR EMULATOR ADD_ROOT_CERT_EXE   (Windows builds: DIR/certs/ca.der
#                                                         into the Wine prefix's "Root" store)
#   https_fixture.sh stop DIR
# start makes the certificates into DIR/certs (see test_certs.h) and runs one server per
# KIND, writing its port to DIR/KIND.port and its captured requests to DIR/KIND.requests
# (capture_file.h):
#   server, expired, selfsigned, wronghost, untrusted   with DIR/certs/KIND.pem, playing
#       SCRIPT_FILE (default: 200 "Success" to everything)
#   huge      the good certificate; a 3 MiB answer every time
#   silent    the good certificate; first never answers, then 200 "Success"
#   latin1    the good certificate; 200 "D\xE9j\xE0 pris" (8-bit, not UTF-8)
set -eu
cmd=${1:?start or stop}
dir=${2:?fixture folder}
kinds="server expired selfsigned wronghost untrusted huge silent latin1"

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
    echo "huge 3145728" >"$dir/huge.script"
    printf 'silent\nanswer 200 Success\n' >"$dir/silent.script"
    printf 'answer 200 D\\xE9j\\xE0 pris\n' >"$dir/latin1.script"
    for kind in $kinds; do
      cert=$kind
      kind_script=$script
      case $kind in
        huge | silent | latin1)
          cert=server
          kind_script="$dir/$kind.script"
          ;;
      esac
      # Detached from ctest's pipes, or ctest would wait for the servers to end.
      "$server_bin" "$dir/certs/$cert.pem" "$dir/certs/$cert.key" 0 "$dir/$kind.port" \
        "$kind_script" "$dir/$kind.requests" </dev/null >"$dir/$kind.log" 2>&1 &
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

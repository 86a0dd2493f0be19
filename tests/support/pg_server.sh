# shellcheck shell=bash
# A private PostgreSQL for shell tests and benchmarks, as tests/support/pg_server.cpp makes
# it for the C++ tests: initdb in a folder of the caller's, served on a Unix socket in that
# folder only (no TCP), run as "nobody" when we are root (postgres refuses root), never a
# system service. Source it from bash.
#
#   pg_start DIR [CONF_LINE...]  initdb and start; extra postgresql.conf lines (e.g.
#                                "fsync = on"); sets PG_DIR, PG_BIN; returns non-zero with
#                                the reason on standard error
#   pg_new_database NAME         CREATE DATABASE NAME; prints its connection string
#   pg_pids                      the postmaster and every process it started
#   pg_stop                      stop it at once (the folder stays: the caller removes it)

PG_DIR=
PG_BIN=
PG_USER=

pg_as_owner() {
  if [ -n "$PG_USER" ]; then
    /usr/sbin/runuser -u "$PG_USER" -- "$@"
  else
    "$@"
  fi
}

pg_start() {
  local dir=$1 initdb
  shift
  # The newest installed server, e.g. /usr/lib/postgresql/15/bin.
  initdb=$(printf '%s\n' /usr/lib/postgresql/*/bin/initdb | sort -V | tail -n 1)
  PG_BIN=${initdb%/initdb}
  if [ ! -x "$initdb" ]; then
    echo "no PostgreSQL server under /usr/lib/postgresql (scripts/setup.sh installs it)" >&2
    return 1
  fi
  PG_DIR=$dir
  PG_USER=
  if [ "$(id -u)" = 0 ]; then
    PG_USER=nobody
    chown nobody "$PG_DIR" || return 1
  fi
  if ! pg_as_owner "$PG_BIN/initdb" -D "$PG_DIR/data" -U vantoro --auth=trust -E UTF8 \
    --locale=C --no-sync >"$PG_DIR/setup.log" 2>&1; then
    cat "$PG_DIR/setup.log" >&2
    return 1
  fi
  {
    printf "listen_addresses = ''\nunix_socket_directories = '%s'\n" "$PG_DIR"
    printf 'max_connections = 40\n'
    printf '%s\n' "$@"
  } >>"$PG_DIR/data/postgresql.conf"
  if ! pg_as_owner "$PG_BIN/pg_ctl" -D "$PG_DIR/data" -l "$PG_DIR/server.log" -w -t 60 \
    start >>"$PG_DIR/setup.log" 2>&1; then
    cat "$PG_DIR/setup.log" "$PG_DIR/server.log" >&2
    return 1
  fi
}

pg_new_database() {
  pg_as_owner "$PG_BIN/psql" -qX -h "$PG_DIR" -U vantoro -d postgres \
    -c "CREATE DATABASE $1" >>"$PG_DIR/setup.log" 2>&1 || return 1
  echo "postgresql://vantoro@/$1?host=$PG_DIR"
}

pg_pids() {
  local main
  main=$(head -n 1 "$PG_DIR/data/postmaster.pid" 2>/dev/null) || return 1
  echo "$main"
  pgrep -P "$main"
}

pg_stop() {
  [ -n "$PG_DIR" ] && [ -f "$PG_DIR/data/postmaster.pid" ] || return 0
  pg_as_owner "$PG_BIN/pg_ctl" -D "$PG_DIR/data" -m immediate -w -t 60 stop \
    >>"$PG_DIR/setup.log" 2>&1
}

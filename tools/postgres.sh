#!/usr/bin/env bash
# A private PostgreSQL server for the tests and benchmarks: its own data
# directory, listening on 127.0.0.1 only, trust authentication for the
# user tovrek, and a database tovrek_test.
#   eval "$(bash tools/postgres.sh start DIR)"   # prints the TOVREK_PG_* exports
#   bash tools/postgres.sh stop DIR
# As root it installs Debian's server if none is there and runs it as the
# user postgres (the server refuses to run as root). TOVREK_PG_PORT chooses
# the first port to try (default 55432); the next free one is taken.
set -euo pipefail
cmd=${1:-}
dir=${2:-}
if [ -z "$cmd" ] || [ -z "$dir" ]; then
    echo "usage: $0 start|stop DIR" >&2
    exit 2
fi

# Debian's layout, else wherever initdb is on the PATH.
bindir() {
    local d
    d=$(ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -V | tail -n 1)
    if [ -z "$d" ] && command -v initdb >/dev/null 2>&1; then
        d=$(dirname "$(command -v initdb)")
    fi
    echo "$d"
}

as_owner=()
if [ "$(id -u)" = 0 ]; then
    as_owner=(runuser -u postgres --)
fi

case "$cmd" in
start)
    if [ -z "$(bindir)" ] || [ ! -x "$(bindir)/initdb" ]; then
        if [ "$(id -u)" = 0 ]; then
            echo "installing Debian's postgresql" >&2
            { apt-get update -qq && apt-get install -y -qq postgresql; } >/dev/null 2>&1 || true
        fi
    fi
    bin=$(bindir)
    if [ -z "$bin" ] || [ ! -x "$bin/initdb" ]; then
        echo "no PostgreSQL server to start (Debian's postgresql is not installed)" >&2
        exit 1
    fi
    if [ "$(id -u)" = 0 ] && ! id postgres >/dev/null 2>&1; then
        echo "no user postgres to run the server as" >&2
        exit 1
    fi
    mkdir -p "$dir"
    [ "$(id -u)" = 0 ] && chown postgres "$dir"
    "${as_owner[@]}" "$bin/initdb" -D "$dir/data" -U tovrek --auth=trust -E UTF8 \
        --locale=C.UTF-8 >"$dir/initdb.log" 2>&1 ||
        { cat "$dir/initdb.log" >&2; exit 1; }
    port=${TOVREK_PG_PORT:-55432}
    for _ in $(seq 1 20); do
        if ! (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then break; fi
        port=$((port + 1))
    done
    "${as_owner[@]}" "$bin/pg_ctl" -D "$dir/data" -l "$dir/server.log" -w -t 60 \
        -o "-c listen_addresses=127.0.0.1 -p $port -k $dir" start >/dev/null ||
        { cat "$dir/server.log" >&2; exit 1; }
    "${as_owner[@]}" "$bin/createdb" -h 127.0.0.1 -p "$port" -U tovrek tovrek_test
    echo "export TOVREK_PG_HOST=127.0.0.1 TOVREK_PG_PORT=$port TOVREK_PG_USER=tovrek TOVREK_PG_DBNAME=tovrek_test"
    ;;
stop)
    bin=$(bindir)
    if [ -n "$bin" ] && [ -f "$dir/data/postmaster.pid" ]; then
        "${as_owner[@]}" "$bin/pg_ctl" -D "$dir/data" -m fast -w -t 60 stop >/dev/null
    fi
    ;;
*)
    echo "usage: $0 start|stop DIR" >&2
    exit 2
    ;;
esac

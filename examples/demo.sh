#!/bin/sh
# Start appsim on a free loopback port with a sample application and a
# fresh password, list its servers with srvlist, and stop appsim again.
# usage: demo.sh BINDIR DESCRIPTION
set -eu
bin=$1
desc=$2
tmp=$(mktemp -d)
pid=
cleanup() {
	if [ -n "$pid" ]; then
		kill "$pid" 2>/dev/null || true
		wait "$pid" 2>/dev/null || true
	fi
	rm -rf "$tmp"
}
trap cleanup EXIT
trap 'exit 1' INT TERM

pw=$(od -An -N12 -tx1 /dev/urandom | tr -d ' \n')
APPSIM_PASSWORD=$pw "$bin/appsim" "$desc" >"$tmp/addr" 2>"$tmp/log" &
pid=$!

tries=0
while [ ! -s "$tmp/addr" ]; do
	if ! kill -0 "$pid" 2>/dev/null || [ "$tries" -ge 100 ]; then
		echo "demo: appsim did not start:" >&2
		cat "$tmp/log" >&2
		exit 1
	fi
	sleep 0.1
	tries=$((tries + 1))
done
WSNADDR=$(head -n 1 "$tmp/addr")
export WSNADDR

echo "appsim is serving $desc at $WSNADDR"
printf '%s\n' "\$ printf '%s\\n' '<password>' | WSNADDR=$WSNADDR srvlist admin demo - ops"
status=0
printf '%s\n' "$pw" | "$bin/srvlist" admin demo - ops || status=$?
exit "$status"

#!/usr/bin/env bash
# talvek-host.exe on a COM port under Wine, against the Linux talvek-sim on a pseudo-terminal
# that Wine's COM12 is mapped to (a port above COM9, which only the device namespace reaches):
#   - read, write and poll in both framings, whose values must be those a Linux talvek-host
#     reads from the same simulator over TCP;
#   - the simulator stopped (SIGSTOP) and resumed: poll reports the variables failed meanwhile
#     and good after, and never hands one variable's late answer to another;
#   - the simulator gone with its pseudo-terminal and started afresh: the port is opened again.
#
#   bash tests/windows/com_port.sh PACKAGE_DIR TALVEK_SIM TALVEK_HOST
#
# PACKAGE_DIR holds talvek-host.exe with its DLLs and the example tag files (the unpacked zip),
# TALVEK_SIM and TALVEK_HOST are the Linux programs. WINEPREFIX is used as it is (default: a
# fresh one under the work directory); the COM mapping is removed at the end.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
pkg=$(realpath "$1")
sim=$(realpath "$2")
host=$(realpath "$3")
work=$(mktemp -d -t talvek-com.XXXXXX)
poll_pid=
cleanup() {
    [ -n "$poll_pid" ] && kill "$poll_pid" 2>/dev/null && wait "$poll_pid" 2>/dev/null
    end_wine_test
}
trap cleanup EXIT
source "$root/tests/install/checks.sh"
source "$root/tests/windows/wine.sh"

com=COM12
tags=(--tags plant.csv)
# linux ARGS...: the Linux talvek-host against the same simulator, over TCP.
linux() { (cd "$pkg" && "$host" "$@" --tcp "127.0.0.1:$port"); }
# A poll's good lines without their time, each once (a tag that failed once in between, on a
# loaded machine, comes back with the same values).
poll_values() { awk '$3 == "good"' "$1" | cut -d' ' -f2- | sort -u; }
# wait_for SECONDS COMMAND...: until COMMAND succeeds, at most SECONDS.
wait_for() {
    local end=$((SECONDS + $1))
    shift
    until "$@"; do
        [ "$SECONDS" -lt "$end" ] || return 1
        sleep 0.1
    done
}

start_sim --pty --tcp 0 --memory "$pkg/plant-memory.txt" || { fail "talvek-sim starts"; exit 1; }
map_com 12 "$pty"
echo "== talvek-sim: $pty as $com, 127.0.0.1:$port"

declare -A written=([ascii]='11,12,13,14' [binary]='21,22,23,24')
for framing in ascii binary; do
    echo "== --$framing"
    win talvek-host.exe read "${tags[@]}" --serial "$com" "--$framing" >"$work/read.txt" || true
    linux read "${tags[@]}" "--$framing" >"$work/read-linux.txt" || true
    rows=$(grep -vc '^NAME ' "$work/read-linux.txt" || true)
    expect "Linux read over TCP: every tag good" \
        test "$rows" -gt 0 -a "$(grep -c ' good ' "$work/read-linux.txt")" = "$rows"
    expect "read --serial $com --$framing: the Linux table" diff "$work/read-linux.txt" "$work/read.txt"

    want=${written[$framing]}
    expect "write --serial $com --$framing setpoints=$want: acknowledged and read back" \
        bash -c "cd '$pkg' && timeout 120 wine talvek-host.exe write ${tags[*]} --serial $com --$framing \
            setpoints=$want 2>&1 | tr -d '\r' | grep -q '^setpoints = .*: ok'"
    linux read --var "s,b:word,40,4" >"$work/setpoints.txt" || true
    expect "the Linux host reads the written setpoints ${want//,/ }" \
        grep -Eq "^s .* good +${want//,/ } " "$work/setpoints.txt"

    win talvek-host.exe poll "${tags[@]}" --serial "$com" "--$framing" --duration 2 \
        --interval-ms 200 >"$work/poll.txt" || true
    linux poll "${tags[@]}" "--$framing" --duration 1 --interval-ms 200 >"$work/poll-linux.txt" || true
    expect "poll --serial $com --$framing: the values of a Linux poll, every tag good" \
        diff <(poll_values "$work/poll-linux.txt") <(poll_values "$work/poll.txt")
done

# Two variables whose answers have the same length and different values: an answer taken for
# the wrong request shows as the other's value.
vars=(--var "speed,h:word,100,2" --var "totals,c:word,0,2")
good_lines() { grep -c ' good ' "$work/poll.txt" || true; }
line_of() { grep -n "$1" "$work/poll.txt" | tail -n1 | cut -d: -f1; }
start_poll() {
    : >"$work/poll.raw"
    (cd "$pkg" && exec timeout 120 wine talvek-host.exe poll "${vars[@]}" --serial "$com" --ascii \
        --retries 0 --interval-ms 100 --duration 100 >>"$work/poll.raw" 2>"$work/poll.err") &
    poll_pid=$!
}
# Ctrl-C ends the poll with its summary.
stop_poll() {
    kill -INT "$poll_pid" 2>/dev/null || true
    wait "$poll_pid" 2>/dev/null || true
    poll_pid=
}
refresh() { tr -d '\r' <"$work/poll.raw" >"$work/poll.txt"; }
both_good_after() { # both_good_after LINE: each variable has a good line after LINE
    refresh
    [ "$(awk -v n="$1" 'NR > n && / speed good / { print; exit }' "$work/poll.txt")" ] &&
        [ "$(awk -v n="$1" 'NR > n && / totals good / { print; exit }' "$work/poll.txt")" ]
}
both_failed_after() { # both_failed_after LINE: each variable has failed after LINE
    refresh
    [ "$(awk -v n="$1" 'NR > n && / speed failed$/ { print; exit }' "$work/poll.txt")" ] &&
        [ "$(awk -v n="$1" 'NR > n && / totals failed$/ { print; exit }' "$work/poll.txt")" ]
}
only_own_values() {
    ! grep ' good ' "$work/poll.txt" | grep -Ev ' speed good 1500 0$| totals good 4660 22136$'
}

echo "== the simulator stopped (SIGSTOP) and resumed (SIGCONT)"
start_poll
if wait_for 60 both_good_after 0; then
    kill -STOP "$sim_pid"
    expect "poll reports the variables failed while the simulator is stopped" \
        wait_for 30 both_failed_after "$(wc -l <"$work/poll.txt")"
    kill -CONT "$sim_pid"
    expect "poll reports both good again after SIGCONT" \
        wait_for 30 both_good_after "$(line_of 'failed$')"
else
    fail "poll reads both variables before the fault"
fi
stop_poll
refresh
tr -d '\r' <"$work/poll.err" >&2
expect "every good value is the variable's own (speed 1500 0, totals 4660 22136)" only_own_values
expect "poll ends on Ctrl-C with its summary" grep -q 'requests in' "$work/poll.err"

echo "== the simulator gone with its pseudo-terminal, then started afresh"
start_poll
if wait_for 60 both_good_after 0; then
    stop_sim
    expect "poll reports the variables failed while the port is gone" \
        wait_for 30 both_failed_after "$(wc -l <"$work/poll.txt")"
    failed_line=$(line_of 'failed$')
    start_sim --pty --memory "$pkg/plant-memory.txt" && map_com 12 "$pty"
    expect "the port is opened again: both good on the new simulator" \
        wait_for 30 both_good_after "$failed_line"
else
    fail "poll reads both variables before the loss"
fi
stop_poll
refresh
tr -d '\r' <"$work/poll.err" >&2
expect "every good value is the variable's own after the reopen" only_own_values

echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]

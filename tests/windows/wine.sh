# shellcheck shell=bash disable=SC2154
# Helpers of the Windows package tests under Wine; sourced, not run. The caller sets `work` (a
# scratch directory), `pkg` (the folder the programs run from) and `sim` (the Linux talvek-sim).
#   win PROGRAM ARGS...       runs a program of $pkg from its folder, CRs stripped
#   start_sim ARGS...         starts talvek-sim with ARGS; sets sim_pid, and port (--tcp 0) and
#                             pty (--pty) from what it prints
#   stop_sim                  stops the talvek-sim started last
#   map_com N PATH            makes Wine's COMn the device PATH (a pseudo-terminal)
#   unmap_coms                removes the COM ports map_com made
#   end_wine_test             on exit: stops the simulator, removes the COM ports and $work
#                             (kept with TALVEK_WINDOWS_KEEP=1)

export WINEPREFIX=${WINEPREFIX:-$work/wineprefix}
export WINEARCH=win32 WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"
unset DISPLAY WAYLAND_DISPLAY WINEPATH
[ -f "$WINEPREFIX/system.reg" ] || wineboot --init >/dev/null 2>&1

win() {
    local rc=0
    # A server that outlives its clients by 30 s (see cmake/wine-run.sh.in).
    wineserver -p30 >/dev/null 2>&1 || true
    (cd "$pkg" && timeout 120 wine "$@" 2>"$work/stderr" | tr -d '\r') || rc=$?
    tr -d '\r' <"$work/stderr" >&2
    return "$rc"
}

sim_pid=
start_sim() {
    stop_sim
    rm -f "$work/sim.out"
    "$sim" "$@" >"$work/sim.out" 2>"$work/sim.err" &
    sim_pid=$!
    local want_port=0 want_pty=0 a
    for a in "$@"; do
        case $a in --tcp) want_port=1 ;; --pty) want_pty=1 ;; esac
    done
    port=''
    pty=''
    for _ in $(seq 1 600); do # up to 30 s on a loaded machine
        port=$(sed -n 's/^listening on 127\.0\.0\.1:\([0-9]*\)$/\1/p' "$work/sim.out")
        pty=$(sed -n 's/^pty \(.*\)$/\1/p' "$work/sim.out")
        if { [ "$want_port" = 0 ] || [ -n "$port" ]; } && { [ "$want_pty" = 0 ] || [ -n "$pty" ]; }; then
            return 0
        fi
        sleep 0.05
    done
    cat "$work/sim.err" >&2
    return 1
}

stop_sim() {
    if [ -n "$sim_pid" ]; then
        kill -CONT "$sim_pid" 2>/dev/null || true
        kill "$sim_pid" 2>/dev/null && wait "$sim_pid" 2>/dev/null
    fi
    sim_pid=
    return 0
}

# Wine opens COMn through the link dosdevices/comn, at every CreateFile.
mapped_coms=()
map_com() {
    mkdir -p "$WINEPREFIX/dosdevices"
    ln -sfn "$2" "$WINEPREFIX/dosdevices/com$1"
    mapped_coms+=("$1")
}
unmap_coms() {
    local n
    for n in "${mapped_coms[@]}"; do rm -f "$WINEPREFIX/dosdevices/com$n"; done
    mapped_coms=()
}

end_wine_test() {
    stop_sim
    unmap_coms
    if [ "${TALVEK_WINDOWS_KEEP:-0}" = 1 ]; then echo "work directory kept: $work"; else rm -rf "$work"; fi
}

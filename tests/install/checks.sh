# shellcheck shell=bash
# Counting checks for the install and package tests; sourced, not run.
#   expect "what" COMMAND...   runs COMMAND, counts it as passed or failed
passed=0
failed=0
pass() { echo "ok: $*"; passed=$((passed + 1)); }
fail() { echo "FAILED: $*"; failed=$((failed + 1)); }
expect() { # expect "what" command...
    local what=$1
    shift
    if "$@"; then pass "$what"; else fail "$what"; fi
}

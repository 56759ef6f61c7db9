#!/usr/bin/env bash
# The tools' man pages and bash completions keep up with their options: every long option that
# `--help` names is described in the man page and offered by the completion, the completion
# offers nothing else, and every option the man page describes exists. The man pages must also
# format without warnings.
#
#   bash tests/docs/check_options.sh TALVEK_HOST TALVEK_SIM SOURCE_DIR [TALVEK_GATEWAY]
set -u
host=$1 sim=$2 root=$3 gateway=${4:-}
failed=0
fail() {
    echo "FAIL: $*"
    failed=1
}

# Long options in a text, one a line.
long_options() { grep -o -- '--[a-z][a-z0-9-]*' | sort -u; }

# What the completion function offers for the words given.
complete_words() {
    local file=$1 fn=$2
    shift 2
    bash -c 'file=$1 fn=$2; shift 2; source "$file"; COMP_WORDS=("$@"); COMP_CWORD=$(($# - 1));
             "$fn"; printf "%s\n" "${COMPREPLY[@]}"' _ "$file" "$fn" "$@" | sort -u
}

check_tool() {
    local tool=$1 help=$2 fn=$3
    local man=$root/docs/man/$tool.1 comp=$root/contrib/bash-completion/$tool
    [ -f "$man" ] || { fail "$tool: no man page $man"; return; }
    [ -f "$comp" ] || { fail "$tool: no bash completion $comp"; return; }
    local in_help in_man described offered o
    in_help=$(long_options <<<"$help")
    [ -n "$in_help" ] || { fail "$tool: --help names no long option"; return; }
    # In roff a minus sign is written \-.
    in_man=$(sed 's/\\-/-/g' "$man" | long_options)
    # The options the man page describes: the tag line of each .TP entry.
    described=$(awk 'prev == ".TP" { print } { prev = $0 }' "$man" | sed 's/\\-/-/g' | long_options)
    offered=$(complete_words "$comp" "$fn" "$tool" -- | long_options)
    for o in $in_help; do
        grep -qx -- "$o" <<<"$in_man" || fail "$tool: $o is in --help but not in the man page"
        grep -qx -- "$o" <<<"$offered" || fail "$tool: $o is in --help but not offered by the completion"
    done
    for o in $offered; do
        grep -qx -- "$o" <<<"$in_help" || fail "$tool: the completion offers $o, which --help does not name"
    done
    for o in $described; do
        grep -qx -- "$o" <<<"$in_help" || fail "$tool: the man page describes $o, which --help does not name"
    done
    if command -v groff >/dev/null; then
        local warnings
        warnings=$(groff -man -ww -z "$man" 2>&1)
        [ -z "$warnings" ] || fail "$tool: groff warns about the man page: $warnings"
    fi
    echo "$tool: $(wc -w <<<"$in_help") long options in --help, man page and completion"
}

host_help=$("$host" --help)
for c in read poll write once bench; do host_help+=$'\n'$("$host" help "$c"); done
check_tool talvek-host "$host_help" _talvek_host
check_tool talvek-sim "$("$sim" --help)" _talvek_sim
# The gateway is built where libmosquitto and libmodbus are.
[ -n "$gateway" ] && check_tool talvek-gateway "$("$gateway" --help)" _talvek_gateway

# The completions complete what they should.
expect_offer() {
    local want=$1 file=$2 fn=$3
    shift 3
    grep -qx -- "$want" <<<"$(complete_words "$file" "$fn" "$@")" || fail "completing '$*' does not offer $want"
}
expect_offer poll "$root/contrib/bash-completion/talvek-host" _talvek_host talvek-host po
expect_offer bench "$root/contrib/bash-completion/talvek-host" _talvek_host talvek-host help be
expect_offer even "$root/contrib/bash-completion/talvek-host" _talvek_host talvek-host poll --parity e
expect_offer latin1 "$root/contrib/bash-completion/talvek-host" _talvek_host talvek-host --tags-encoding=l
expect_offer --per-station "$root/contrib/bash-completion/talvek-host" _talvek_host talvek-host read --tags x.csv --per
expect_offer --offline-requests "$root/contrib/bash-completion/talvek-sim" _talvek_sim talvek-sim --tcp 0 --offline-r
expect_offer odd "$root/contrib/bash-completion/talvek-sim" _talvek_sim talvek-sim --parity o
expect_offer --check "$root/contrib/bash-completion/talvek-gateway" _talvek_gateway talvek-gateway --config g.conf --ch
[ "$failed" = 0 ] && echo "man pages and completions: ok"
exit "$failed"

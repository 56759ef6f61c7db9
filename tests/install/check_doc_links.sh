#!/usr/bin/env bash
# Follows every relative link of the installed guides: each must name a file that is installed,
# and a #fragment a heading of that file (as GitHub and most Markdown viewers make anchors).
# Prints each dead link with the file and line it is on.
#
#   bash tests/install/check_doc_links.sh DOC_DIR     (e.g. PREFIX/share/doc/talvek-cpu)
#   bash tests/install/check_doc_links.sh --install BUILD_DIR
#                      installs BUILD_DIR into a scratch prefix first and checks its guides
set -euo pipefail
if [ "${1:-}" = --install ]; then
    build=${2:?usage: check_doc_links.sh --install BUILD_DIR}
    scratch=$(mktemp -d -t talvek-doc-links.XXXXXX)
    trap 'rm -rf "$scratch"' EXIT
    cmake --install "$build" --prefix "$scratch" >"$scratch/install.log" ||
        { cat "$scratch/install.log"; exit 1; }
    doc_dir=$(find "$scratch" -type d -path '*/doc/talvek-cpu' | head -1)
else
    doc_dir=${1:?usage: check_doc_links.sh DOC_DIR}
fi
[ -d "$doc_dir" ] || { echo "no directory ${doc_dir:-doc/talvek-cpu}"; exit 1; }
python3 - "$doc_dir" <<'EOF'
import os, re, sys

root = sys.argv[1]
link = re.compile(r"\[[^\]]*\]\(([^)\s]+)(?:\s+\"[^\"]*\")?\)")

def anchors(path):
    out = set()
    fenced = False
    for line in open(path, encoding="utf-8"):
        if line.startswith("```"):
            fenced = not fenced
        m = None if fenced else re.match(r"^#+\s+(.*?)\s*#*\s*$", line)
        if m:
            slug = re.sub(r"[^\w\- ]", "", m.group(1).strip().lower()).replace(" ", "-")
            out.add(slug)
    return out

dead, links = [], 0
for top, _, files in os.walk(root):
    for name in sorted(files):
        if not name.endswith(".md"):
            continue
        path = os.path.join(top, name)
        fenced = False
        for n, line in enumerate(open(path, encoding="utf-8"), 1):
            if line.startswith("```"):
                fenced = not fenced
            if fenced:
                continue
            for target in link.findall(line):
                if re.match(r"^[a-z][a-z0-9+.-]*:", target):
                    continue  # http:, https:, mailto:
                links += 1
                file_part, _, fragment = target.partition("#")
                dest = os.path.normpath(os.path.join(top, file_part)) if file_part else path
                where = "%s:%d: %s" % (os.path.relpath(path, root), n, target)
                if not os.path.exists(dest):
                    dead.append(where + " (no such file installed)")
                elif fragment and dest.endswith(".md") and fragment not in anchors(dest):
                    dead.append(where + " (no heading '%s' in it)" % fragment)
for d in dead:
    print("dead link: " + d)
print("%d relative links in %s, %d dead" % (links, root, len(dead)))
sys.exit(1 if dead or links == 0 else 0)
EOF

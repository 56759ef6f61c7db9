#!/usr/bin/env python3
"""talvek-host(1) says what talvek-host --help says:

- every range the tool enforces on an option's value (as its refusal of a value names it:
  "invalid value '-1' for --interval-ms: 20 to 600000 ms") is given in --help and in the man
  page's entry of that option, as "20 to 600000" or "20..600000";
- the man page's --tags names every column that --help's --tags names;
- a command whose `help COMMAND` takes values of a data type says so in the man page too.

    python3 check_man_pages.py TALVEK_HOST SOURCE_DIR
"""

import re
import subprocess
import sys
import tempfile


def roff_text(lines):
    text = " ".join(l for l in lines if not l.startswith(".\\\""))
    text = re.sub(r"^\.[A-Z]+ ?", "", text)
    text = re.sub(r" \.[A-Z]+ ", " ", text)
    text = text.replace("\\-", "-").replace("\\(+-", "±").replace("\\e", "\\")
    text = re.sub(r"\\f[BIRP]", "", text)
    return " ".join(text.replace('"', "").split())


def man_entries(path):
    """.TP entries: {first word of the tag: text of the tag and body}."""
    entries, lines = {}, open(path, encoding="utf-8").read().split("\n")
    i = 0
    while i < len(lines):
        if lines[i] == ".TP" and i + 1 < len(lines):
            body = [lines[i + 1]]
            i += 2
            while i < len(lines) and not re.match(r"^\.(TP|SH|SS)\b", lines[i]):
                body.append(re.sub(r"^\.[A-Z]+ ", "", lines[i]))
                i += 1
            tag = roff_text(body[:1])
            key = tag.split()[0] if tag.split() else ""
            entries.setdefault(key, "")
            entries[key] += " " + roff_text(body)
            continue
        i += 1
    return entries


def help_entries(text):
    """--help's option lines and their continuation lines: {"--opt": text}."""
    entries, current = {}, None
    for line in text.split("\n"):
        m = re.match(r"^  (--[a-z][a-z0-9-]*)\b(.*)$", line)
        if m:
            current = m.group(1)
            entries[current] = entries.get(current, "") + " " + m.group(2)
        elif current and re.match(r"^ {8,}\S", line):
            entries[current] += " " + line.strip()
        else:
            current = None
    return {k: " ".join(v.split()) for k, v in entries.items()}


def run(host, *args):
    with tempfile.TemporaryDirectory() as cwd:
        p = subprocess.run([host] + list(args), cwd=cwd, capture_output=True, text=True, timeout=30)
    return p.stdout + p.stderr


def main():
    host, source = sys.argv[1], sys.argv[2]
    man = man_entries(source + "/docs/man/talvek-host.1")
    help_text = run(host, "--help")
    helps = help_entries(help_text)
    failures = []

    for opt, text in sorted(helps.items()):
        if not re.match(r"^[A-Z]", text):
            continue  # a flag
        refusal = run(host, "read", "--var", "x,h:word,1,1", opt, "-999999999")
        m = re.search(r"invalid value '-999999999' for %s: (.*)" % re.escape(opt), refusal)
        rng = re.search(r"(\d+) to (\d+)", m.group(1)) if m else None
        if not rng:
            continue
        want = "%s to %s" % rng.groups()
        says = lambda t: want in t or "%s..%s" % rng.groups() in t
        if not says(text):
            failures.append("%s takes %s, which --help does not say: %s" % (opt, want, text))
        if not says(man.get(opt, "")):
            failures.append("%s takes %s, which the man page does not say: %s" % (opt, want, man.get(opt, "(no entry)")))

    m = re.search(r"then optional (.*?)\);", helps.get("--tags", ""))
    columns = [c.strip() for c in m.group(1).split(",")] if m else []
    if not columns:
        failures.append("--help names no optional columns of --tags: " + helps.get("--tags", ""))
    for column in columns:
        if column not in man.get("--tags", ""):
            failures.append("the man page's --tags does not name the column '%s'" % column)

    for command in ("read", "poll", "write", "once", "bench"):
        text = " ".join(run(host, "help", command).split())
        if "data type" in text and "data type" not in man.get(command, ""):
            failures.append("`help %s` takes values of a data type; its man page entry does not say so: %s"
                            % (command, man.get(command, "(no entry)")))

    for f in failures:
        print("FAIL: " + f)
    print("man page against --help: %d failed" % len(failures))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())

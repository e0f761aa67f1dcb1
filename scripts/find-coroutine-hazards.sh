#!/usr/bin/env bash
# Lists the places in our sources where a coroutine holds one of the shapes
# that GCC 12 compiles wrongly (a closure with captures by copy, or a braced
# aggregate, in the same full-expression as a co_await: its members are
# destroyed twice; a class-type ?: with a co_await in it: its value is
# destroyed twice; a co_await in an if/while/for/do/switch condition of a
# coroutine that declares no variable: it runs off its frame), or keeps the
# task of a coroutine lambda with captures called in place (the task
# outlives the closure). The matchers are in scripts/coroutine-hazards.query;
# tests/compilers/coroutine_cleanup.cpp holds reduced cases.
#
#   scripts/find-coroutine-hazards.sh [build dir] [jobs]
#
# The build dir is any configured tree (its compile_commands.json; default
# build/asan). Every translation unit that holds a co_await, or includes a
# header that does, is parsed by clang-query. Prints file:line:col and the
# shape, once each; exits 1 when there is any.
set -euo pipefail
cd "$(dirname "$0")/.."
tree="${1:-build/asan}"
jobs="${2:-2}"
[ -f "$tree/compile_commands.json" ] || { echo "no $tree/compile_commands.json: configure the tree first" >&2; exit 2; }
command -v clang-query >/dev/null || { echo "clang-query is missing: apt-get install clang-tools-14" >&2; exit 2; }
query="$PWD/scripts/coroutine-hazards.query"
out="$(mktemp -d /tmp/korvanest-coroutine-hazards.XXXXXX)"
trap 'rm -rf "$out"' EXIT

/usr/bin/python3 - "$tree/compile_commands.json" "$PWD" > "$out/files" <<'PY'
import json, os, re, subprocess, sys
database, root = sys.argv[1], sys.argv[2]
files = sorted({entry["file"] for entry in json.load(open(database))})
headers = subprocess.run(["grep", "-rl", "--include=*.hpp", "co_await", "src", "tests", "bench"], cwd=root,
                         capture_output=True, text=True).stdout.split()
names = [os.path.relpath(h, "src") if h.startswith("src/") else os.path.basename(h) for h in headers]
for f in files:
    if not f.startswith(root + "/") or "/build/" in f[len(root):]:
        continue
    text = open(f, errors="replace").read()
    if "co_await" in text or any(n in text for n in names):
        print(f)
PY
echo "-- $(wc -l < "$out/files") translation units, $jobs at a time"
xargs -a "$out/files" -P "$jobs" -I{} sh -c 'clang-query -p "$1" -f "$2" "$3" < /dev/null > "$4/$(echo "$3" | md5sum | cut -c1-16).log" 2>&1' \
  _ "$tree" "$query" {} "$out"

/usr/bin/python3 - "$out" "$PWD" <<'PY'
import glob, re, sys
out, root = sys.argv[1], sys.argv[2]
note = re.compile(r'^(/\S+?):(\d+):(\d+): note: "(\w+)" binds here', re.M)
found, failed = set(), []
awaiting, declaring = {}, set()
for log in glob.glob(f"{out}/*.log"):
    text = open(log, errors="replace").read()
    if re.search(r": error: ", text):
        failed.append(log)
    coroutine = None
    for m in note.finditer(text):
        where = (m.group(1), int(m.group(2)), int(m.group(3)))
        kind = m.group(4)
        if kind in ("lambda", "aggregate", "aggregate_declared", "conditional", "called_lambda"):
            found.add(where + (kind,))
        elif kind == "awaiting_coroutine":
            coroutine = where
        elif kind == "condition_await" and coroutine:
            awaiting.setdefault(coroutine, set()).add(where)
        elif kind == "declaring_function":
            declaring.add(where)
for coroutine, conditions in awaiting.items():
    if coroutine not in declaring:
        found.update(c + ("condition_await_without_a_variable",) for c in conditions)
for path, line, column, kind in sorted(f for f in found if f[0].startswith(root + "/")):
    print(f"{path[len(root) + 1:]}:{line}:{column}: {kind}")
if failed:
    print(f"{len(failed)} translation units did not parse", file=sys.stderr)
sys.exit(1 if any(f[0].startswith(root + "/") for f in found) or failed else 0)
PY

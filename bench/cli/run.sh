#!/usr/bin/env bash
# Whole-process figures of `corvane sync list`:
#   1. time on a 100k-entry history, as a ratio to the sqlite3 shell running the
#      same SELECT on the same file (target <= 1.5);
#   2. peak RSS on a 1M-entry history (target < 50 MB: listing never reads text
#      or images).
# Usage: bench/cli/run.sh            (release build in build/bench-cli)
#        BUILD=/path/to/build bench/cli/run.sh
# Needs python3, sqlite3 and GNU time (scripts/deps installs them).
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/../.." && pwd)
BUILD=${BUILD:-$ROOT/build/bench-cli}
RUNS=${RUNS:-200}

cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCORVANE_BUILD_DESKTOP=OFF \
  -DCORVANE_BUILD_TESTS=OFF -DCORVANE_BUILD_BENCH=OFF >/dev/null
cmake --build "$BUILD" --target corvane -j2 >/dev/null
BIN=$BUILD/bin/corvane

WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT

# The columns and order the list command reads (50 entries, no filter).
SELECT="SELECT id, kind, preview, size, width, height, lines, source_app, pinned, use_count, created_at, \
updated_at, COALESCE(uid, ''), dirty, sync_skip, note, sync_requested, blob_key, blob_nonce, blob_size \
FROM items ORDER BY pinned DESC, updated_at DESC, id DESC LIMIT 50 OFFSET 0"

# A history of n text entries: the program creates the schema, one recursive
# CTE fills it (every 1000th entry pinned, every third one dirty).
fixture() {
  local dir=$1 n=$2
  mkdir -p "$dir"
  CORVANE_DATA_DIR=$dir "$BIN" sync list >/dev/null
  sqlite3 "$dir/history.db" <<SQL
PRAGMA journal_mode=WAL;
BEGIN;
WITH RECURSIVE c(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM c WHERE i < $n)
INSERT INTO items (kind, hash, text, preview, size, lines, source_app, pinned, use_count,
                   created_at, updated_at, dirty)
SELECT 'text', printf('%064d', i),
       'entry ' || i || ' the quick brown fox jumps over the lazy dog ' || hex(randomblob(24)),
       'entry ' || i || ' the quick brown fox jumps over the lazy dog', 100, 1,
       CASE i % 4 WHEN 0 THEN 'Firefox' WHEN 1 THEN 'Terminal' ELSE 'Editor' END,
       i % 1000 = 0, i % 5, 1700000000000 + i * 1000, 1700000000000 + i * 1000, i % 3 = 0
FROM c;
COMMIT;
PRAGMA wal_checkpoint(TRUNCATE);
SQL
}

echo "building fixtures (100k and 1M entries)..." >&2
fixture "$WORK/100k" 100000
fixture "$WORK/1m" 1000000

# Both sides must print the same number of rows.
a=$(CORVANE_DATA_DIR="$WORK/100k" "$BIN" sync list | wc -l)
b=$(sqlite3 "$WORK/100k/history.db" "$SELECT" | wc -l)
[ "$a" = 50 ] && [ "$b" = 50 ] || { echo "unexpected row counts: $a vs $b" >&2; exit 1; }

echo "== corvane sync list vs sqlite3, 100k entries" >&2
# The two commands run alternately (the order flipping every round), so that
# both see the same load on a shared machine; wall and CPU time per process
# come from posix_spawn + wait4, with no shell in between.
CORVANE_DATA_DIR="$WORK/100k" python3 - "$RUNS" "$BIN" "$WORK/100k/history.db" "$SELECT" <<'PY'
import os, statistics, sys, time
runs, binary, db, select = int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4]
cmds = {"corvane sync list": [binary, "sync", "list"], "sqlite3 SELECT": ["sqlite3", db, select]}
null = os.open(os.devnull, os.O_WRONLY)
wall = {k: [] for k in cmds}
cpu = {k: [] for k in cmds}
for i in range(runs + 5):
    for name in (list(cmds) if i % 2 == 0 else list(reversed(cmds))):
        t0 = time.perf_counter()
        pid = os.posix_spawnp(cmds[name][0], cmds[name], os.environ, file_actions=[(os.POSIX_SPAWN_DUP2, null, 1)])
        _, status, ru = os.wait4(pid, 0)
        t1 = time.perf_counter()
        if os.waitstatus_to_exitcode(status) != 0:
            sys.exit(f"{name} failed")
        if i >= 5:  # warm-up rounds are not counted
            wall[name].append((t1 - t0) * 1e3)
            cpu[name].append((ru.ru_utime + ru.ru_stime) * 1e3)
c, s = "corvane sync list", "sqlite3 SELECT"
med = statistics.median
print(f"100k: corvane sync list median {med(wall[c]):.2f} ms, sqlite3 median {med(wall[s]):.2f} ms, "
      f"ratio {med(wall[c]) / med(wall[s]):.2f} (target <= 1.5)")
print(f"100k: fastest run {min(wall[c]):.2f} ms vs {min(wall[s]):.2f} ms, ratio {min(wall[c]) / min(wall[s]):.2f}; "
      f"median CPU time {med(cpu[c]):.2f} ms vs {med(cpu[s]):.2f} ms, ratio {med(cpu[c]) / med(cpu[s]):.2f}")
PY

echo "== peak RSS, 1M entries" >&2
rss() { /usr/bin/time -f %M "$@" 2>&1 >/dev/null | tail -1; }
c_kb=$(CORVANE_DATA_DIR="$WORK/1m" rss "$BIN" sync list)
s_kb=$(rss sqlite3 "$WORK/1m/history.db" "$SELECT")
echo "1M: corvane sync list peak RSS $((c_kb / 1024)) MB ($c_kb kB), sqlite3 $((s_kb / 1024)) MB (target < 50 MB)"

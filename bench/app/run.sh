#!/usr/bin/env bash
# Whole-command figures of first-time folder sync with a 10k-entry history:
#   1. `corvane sync folder` of a 10k-entry history into a shared folder that
#      holds no records yet (join, key derivation, push of every entry);
#   2. the first `corvane sync run` of a second, empty data directory pulling
#      them all.
# Each: wall time and peak RSS (GNU time), with the breakdown against the key
# derivation alone (`sync folder` of an empty history, which is Argon2id plus
# start-up). Usage: bench/app/run.sh     (release build in build/bench-app)
#                   BUILD=/path N=10000 bench/app/run.sh
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/../.." && pwd)
BUILD=${BUILD:-$ROOT/build/bench-app}
N=${N:-10000}
PASS="bench passphrase"

cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCORVANE_BUILD_DESKTOP=OFF \
  -DCORVANE_BUILD_TESTS=OFF -DCORVANE_BUILD_BENCH=ON >/dev/null
cmake --build "$BUILD" --target corvane store_fill -j2 >/dev/null
BIN=$BUILD/bin/corvane

WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT
F=$WORK/shared

# Secrets go to each data directory's file, never to a desktop keychain.
run() {  # run <label> <data dir> <args...>: prints "<seconds> <peak kB>"
  local label=$1 dir=$2
  shift 2
  env -u DBUS_SESSION_BUS_ADDRESS -u XDG_RUNTIME_DIR CORVANE_DATA_DIR="$dir" CORVANE_PASSPHRASE="$PASS" \
    /usr/bin/time -f "%e %M" -o "$WORK/time.$label" "$BIN" sync "$@" >"$WORK/out.$label" 2>"$WORK/err.$label" || {
    echo "$label failed:" >&2
    cat "$WORK/out.$label" "$WORK/err.$label" >&2
    exit 1
  }
  grep -q '"pending": 0' "$WORK/out.$label" || { echo "$label did not settle" >&2; cat "$WORK/out.$label" >&2; exit 1; }
  cat "$WORK/time.$label"
}

echo "filling a $N-entry history..." >&2
mkdir -p "$WORK/a"
CORVANE_DATA_DIR="$WORK/a" "$BIN" sync list >/dev/null
"$BUILD/bin/store_fill" "$WORK/a/history.db" "$N"

# The folder's account file from an empty history: key derivation + start-up.
read -r kdf_s kdf_kb < <(run kdf "$WORK/z" folder -path "$F" -for 60s)
# The second machine joins while the folder holds no records, so its later
# `sync run` is the first to pull them (no key derivation: secrets are stored).
read -r join_s join_kb < <(run join "$WORK/b" folder -path "$F" -for 60s)
read -r push_s push_kb < <(run push "$WORK/a" folder -path "$F" -for 600s)
records=$(find "$F/items" -name '*.json' | wc -l)
read -r pull_s pull_kb < <(run pull "$WORK/b" run -for 600s)
got=$(sqlite3 "$WORK/b/history.db" "SELECT count(*) FROM items")

python3 - "$N" "$records" "$got" "$kdf_s" "$kdf_kb" "$push_s" "$push_kb" "$pull_s" "$pull_kb" <<'PY'
import sys
n, records, got = map(int, sys.argv[1:4])
kdf_s, kdf_kb, push_s, push_kb, pull_s, pull_kb = map(float, sys.argv[4:])
print(f"entries: {n}, records in the folder: {records}, entries pulled: {got}")
print(f"key derivation + start-up (empty history): {kdf_s:.2f} s, peak RSS {kdf_kb/1024:.0f} MB")
eng = push_s - kdf_s
print(f"sync folder, {n} entries: {push_s:.2f} s, peak RSS {push_kb/1024:.0f} MB "
      f"= {kdf_s:.2f} s key derivation + {eng:.2f} s engine push ({n/max(eng,1e-3):.0f} entries/s)")
print(f"first sync run pulling them: {pull_s:.2f} s, peak RSS {pull_kb/1024:.0f} MB "
      f"(no key derivation; {n/max(pull_s,1e-3):.0f} entries/s incl. start-up)")
PY

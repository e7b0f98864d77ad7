#!/usr/bin/env bash
# Capture latency of the whole program: from a foreign copy (xclip) to the entry's row in
# history.db, for a 1 KB text and a 5 MB PNG, on a private Xvfb + openbox.
#   bench/clip/latency_db.sh BUILD_DIR [COUNT]
# BUILD_DIR must hold bin/corvane built with the desktop on. The poll period is set to
# 100 ms; the figures are printed raw and with the mean poll wait (50 ms) taken out.
set -euo pipefail
build=${1:?usage: latency_db.sh BUILD_DIR [COUNT]}
count=${2:-20}
corvane=$(realpath "$build/bin/corvane")

if [ -z "${LATENCY_INNER:-}" ]; then
  exec env LATENCY_INNER=1 NO_AT_BRIDGE=1 dbus-run-session -- "$0" "$@"
fi

work=$(mktemp -d)
fifo=$work/fifo
mkfifo "$fifo"
Xvfb -displayfd 3 -nolisten tcp -screen 0 1280x800x24 3>"$fifo" 2>/dev/null &
xvfb=$!
read -r num <"$fifo"
export DISPLAY=:$num
openbox --sm-disable 2>/dev/null &
wm=$!
export CORVANE_DATA_DIR=$work/data
mkdir -p "$CORVANE_DATA_DIR"
printf '{"pollIntervalMs": 100, "maxItems": 500, "storeImages": true, "maxTextBytes": 2097152, "maxImageBytes": 26214400}' \
  >"$CORVANE_DATA_DIR/settings.json"
"$corvane" 2>"$work/corvane.log" &
app=$!
trap 'kill $app 2>/dev/null; wait $app 2>/dev/null; kill $wm $xvfb 2>/dev/null; rm -rf "$work"' EXIT
db=$CORVANE_DATA_DIR/history.db
for _ in $(seq 200); do [ -f "$db" ] && break; sleep 0.05; done
sleep 1

# Incompressible PNGs of about 5 MB (1300x1300 RGB noise), each one different.
python3 - "$work" "$count" <<'PY'
import os, struct, sys, zlib
work, n = sys.argv[1], int(sys.argv[2])
w = h = 1300
def chunk(t, d):
    return struct.pack(">I", len(d)) + t + d + struct.pack(">I", zlib.crc32(t + d) & 0xffffffff)
for i in range(n):
    raw = b"".join(b"\0" + os.urandom(w * 3) for _ in range(h))
    png = b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", w, h, 8, 2, 0, 0, 0)) \
        + chunk(b"IDAT", zlib.compress(raw, 1)) + chunk(b"IEND", b"")
    open(f"{work}/img{i}.png", "wb").write(png)
PY

now_ms() { echo $(( $(date +%s%N) / 1000000 )); }
wait_row() {  # SQL count query; waits until it answers non-zero
  for _ in $(seq 2000); do
    [ "$(sqlite3 -cmd '.timeout 1000' "$db" "$1" 2>/dev/null || echo 0)" != "0" ] && return 0
    sleep 0.005
  done
  echo "timed out waiting for: $1" >&2
  return 1
}
report() {  # name, then one latency per line on stdin
  sort -n | awk -v name="$1" '{a[NR]=$1} END {m=(NR%2)?a[(NR+1)/2]:(a[NR/2]+a[NR/2+1])/2;
    printf "%-10s n=%d median=%.0f ms  median-minus-mean-poll-wait=%.0f ms  max=%.0f ms\n", name, NR, m, m-50, a[NR]}'
}

for i in $(seq "$count"); do
  text="latency-$i-$(head -c 1000 /dev/urandom | base64 -w0 | head -c 1000)"
  t0=$(now_ms)
  printf "%s" "$text" | xclip -selection clipboard >/dev/null 2>&1
  wait_row "select count(*) from items where text = '$text'"
  echo $(( $(now_ms) - t0 ))
  sleep 0.3
done | report "text 1KB"

for i in $(seq 0 $((count - 1))); do
  f=$work/img$i.png
  t0=$(now_ms)
  xclip -selection clipboard -t image/png -i "$f" >/dev/null 2>&1
  wait_row "select (select count(*) from items where kind = 'image') > $i"
  echo $(( $(now_ms) - t0 ))
  sleep 0.3
done | report "png 5MB"

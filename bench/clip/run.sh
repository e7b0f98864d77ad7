#!/usr/bin/env bash
# Runs the clipboard benchmarks on a private Xvfb + openbox.
#   bench/clip/run.sh BUILD_DIR [IDLE_SECONDS]
# BUILD_DIR must hold bin/clip_bench and bin/clip_fixture (desktop and tests on).
set -euo pipefail
build=${1:?usage: run.sh BUILD_DIR [IDLE_SECONDS]}
secs=${2:-60}
bench=$build/bin/clip_bench
fixture=$build/bin/clip_fixture
for b in "$bench" "$fixture"; do [ -x "$b" ] || { echo "missing $b (build clip_bench and clip_fixture)" >&2; exit 1; }; done

if [ -z "${CLIP_BENCH_INNER:-}" ]; then
  exec env CLIP_BENCH_INNER=1 NO_AT_BRIDGE=1 dbus-run-session -- "$0" "$@"
fi

fifo=$(mktemp -u)
mkfifo "$fifo"
Xvfb -displayfd 3 -nolisten tcp -screen 0 1280x800x24 3>"$fifo" 2>/dev/null &
xvfb=$!
read -r num <"$fifo"
rm -f "$fifo"
export DISPLAY=:$num
openbox --sm-disable 2>/dev/null &
wm=$!
trap 'kill $wm $xvfb 2>/dev/null || true' EXIT
for _ in $(seq 100); do xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q window && break; sleep 0.05; done

echo "# idle cost, ${secs}s per run, extrapolated to one hour"
"$bench" idle --interval 300 --seconds "$secs" --no-watcher
"$bench" idle --interval 300 --seconds "$secs"
"$bench" idle --interval 100 --seconds "$secs"
echo "# capture latency, foreign copy to delivery"
"$bench" latency --kind text --count 20 --interval 300 --fixture "$fixture"
"$bench" latency --kind png --count 20 --interval 300 --fixture "$fixture"

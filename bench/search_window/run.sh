#!/usr/bin/env bash
# The search dialog's event loop during a search of 1000 simulated devices,
# against the engine pumping events on the window's thread. Run as root from
# a built tree:
#   bench/search_window/run.sh [ROUNDS] [DEVICES]
set -euo pipefail
rounds=${1:-3}
devices=${2:-1000}
source "$(dirname "${BASH_SOURCE[0]}")/../lab-bench.sh" s
"$root/tools/lab/genfleet" "$devices" >"$work/fleet.json"
"$lab" up --name "$name" --fleet "$work/fleet.json" --logdir "$work/logs" >/dev/null
"$lab" exec --name "$name" -- env ORVISTAR_SETTINGS="$work/system.reg" QT_QPA_PLATFORM=offscreen \
  "$ORV_BIN/bench_search_window" 10.77.0.1 "$rounds"

#!/usr/bin/env bash
# Upgrade of N simulated devices with a 1 MiB image, from the window's dialog
# ("Devices at once" N) and from `orvistarctl upgrade --jobs N`, side by side.
# Run as root from a built tree:
#   bench/window_upgrade/run.sh [ROUNDS] [DEVICES]
set -euo pipefail
rounds=${1:-3}
devices=${2:-16}
source "$(dirname "${BASH_SOURCE[0]}")/../lab-bench.sh" w
python3 - "$work/fleet.json" "$devices" <<'PY'
import json, sys
n = int(sys.argv[2])
devs = [{"hwid": "0x0115", "mac": "00-0A-1B-2C-5D-%02X" % (i + 1), "ip": "10.77.0.%d" % (51 + i),
         "netmask": "255.255.255.0", "gateway": "10.77.0.1",
         "faults": {"delay_ms": [0, 20], "restart_offline_ms": 200}} for i in range(n)]
json.dump({"devices": devs}, open(sys.argv[1], "w"))
PY
# A 1 MiB image: header "DAC!", value 15 at 12, L at 16, signed sum at 20.
python3 - "$work/fw.q6p" <<'PY'
import struct, sys
L = 1024 * 1024 - 32
payload = bytes((i * 7) & 0x7F for i in range(L))
s = sum(payload) & 0xFFFF
hdr = b"DAC!" + bytes([0x21, 4]) + bytes(6) + struct.pack("<Ii", 15, L) + struct.pack("<H", s) + bytes(10)
open(sys.argv[1], "wb").write(hdr + payload)
PY
macs=$(python3 -c "print(' '.join('00-0A-1B-2C-5D-%02X' % (i + 1) for i in range($devices)))")
"$lab" up --name "$name" --fleet "$work/fleet.json" --logdir "$work/logs" >/dev/null
# shellcheck disable=SC2086
"$lab" exec --name "$name" -- env ORVISTAR_SETTINGS="$work/system.reg" XDG_STATE_HOME="$work" \
  QT_QPA_PLATFORM=offscreen ORV_BIN="$ORV_BIN" \
  "$ORV_BIN/bench_window_upgrade" 10.77.0.1 "$work/fw.q6p" "$rounds" "$devices" $macs

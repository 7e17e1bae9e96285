#!/usr/bin/env bash
# What seeing devices back costs: 16 simulated devices that stay away 5 s
# after a restart, upgraded with --jobs 16 with and without verification,
# side by side in one run (ROUNDS pairs, alternating). One searcher serves
# every device under way, so the extra time should be about one reboot and a
# search round, not 16 of them. Run as root from a built tree:
#   bench/verify_upgrade/run.sh [ROUNDS]
set -euo pipefail
rounds=${1:-2}
source "$(dirname "${BASH_SOURCE[0]}")/../lab-bench.sh" v

python3 - "$work" <<'PY'
import json, struct, sys
work = sys.argv[1]
L = 8 * 1024 - 32
payload = bytes((i * 7) & 0x7F for i in range(L))
hdr = b"DAC!" + bytes([0x14, 3]) + bytes(6) + struct.pack("<Ii", 15, L) + struct.pack("<H", sum(payload) & 0xFFFF) + bytes(10)
open(f"{work}/fw.q6p", "wb").write(hdr + payload)
devs = [{"hwid": "0x0115", "mac": "00-0A-1B-02-00-%02X" % i, "ip": "10.77.0.%d" % (100 + i),
         "netmask": "255.255.255.0", "gateway": "10.77.0.1",
         "faults": {"delay_ms": [0, 20], "restart_offline_ms": 5000}} for i in range(1, 17)]
json.dump({"devices": devs}, open(f"{work}/fleet.json", "w"), indent=1)
PY
"$lab" up --name "$name" --fleet "$work/fleet.json" --logdir "$work/logs" >/dev/null

run() {  # tag extra-args...
  local tag=$1 t0 t1
  shift
  # The devices must answer before each run (the last run restarted them).
  sleep 6
  t0=$(date +%s.%N)
  "$lab" exec --name "$name" -- env ORVISTAR_SETTINGS="$work/system.reg" XDG_STATE_HOME="$work/state" \
    "$ORV_BIN/orvistarctl" upgrade "$work/fw.q6p" --all --jobs 16 --nic 10.77.0.1 --cycles 2 --json "$@" \
    >"$work/$tag.json" 2>"$work/$tag.err" || true
  t1=$(date +%s.%N)
  python3 - "$work/$tag.json" <<'PY' || { cat "$work/$tag.err" >&2; exit 1; }
import json, sys
j = json.load(open(sys.argv[1]))
if j["succeeded"] != 16: sys.exit(f"only {j['succeeded']} of 16 devices succeeded")
PY
  python3 -c "print(round($t1 - $t0, 2))"
}

echo "16 devices, --jobs 16, 8 KiB image, 5 s reboot, 6 s restart countdown"
for r in $(seq 1 "$rounds"); do
  plain=$(run plain --no-verify)
  checked=$(run checked --verify-timeout 60)
  printf '  round %d: --no-verify %6.1f s   verified %6.1f s   extra %5.1f s\n' "$r" "$plain" "$checked" \
    "$(python3 -c "print($checked - $plain)")"
done

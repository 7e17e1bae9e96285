# Sourced by the benchmark scripts after their argument parsing: root, the
# built programs ($ORV_BIN, exported), a lab name of this run ($name, with
# the tag given), a scratch folder ($work) and a clean-up that takes the lab
# down and removes the folder however the script ends.
#   source "$(dirname "${BASH_SOURCE[0]}")/../lab-bench.sh" TAG
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
export ORV_BIN=${ORV_BIN:-$root/build/bin}
[[ $(id -u) -eq 0 ]] || { echo "bench: must run as root (network namespaces)" >&2; exit 1; }
[[ -x $ORV_BIN/orvistarctl && -x $ORV_BIN/devsim ]] || { echo "bench: build first (no programs in $ORV_BIN)" >&2; exit 1; }
lab=$root/tools/lab/lab
name=tc$1$$
work=$(mktemp -d "/tmp/tc-bench$1-XXXXXX")
cleanup() { "$lab" down --name "$name" >/dev/null 2>&1 || true; rm -rf "$work"; }
trap cleanup EXIT

#!/usr/bin/env bash
# Two lab sites, each a workstation namespace with its own device fleet, an
# SSH server and a management link from this host; ansible-playbook runs
# ansible/tests/sites.yml against both over SSH with a key made here.
# Needs root, ansible-core and openssh-server; without them the test is
# skipped (exit 77), except when CI is set, where it fails.
set -euo pipefail
src=$(cd "$(dirname "$0")/../.." && pwd)
bin=$(cd "${ORV_BIN:-$src/build/bin}" && pwd)
skip() {
  if [ -n "${CI:-}" ]; then echo "FAIL: $*" >&2; exit 1; fi
  echo "skipped: $*" >&2
  exit 77
}
[ "$(id -u)" -eq 0 ] || skip "needs root (network namespaces)"
command -v ansible-playbook >/dev/null || skip "needs ansible-core"
command -v sshd >/dev/null || [ -x /usr/sbin/sshd ] || skip "needs openssh-server"

scratch=$(mktemp -d /tmp/orvistar-ansible.XXXXXX)
sites=(orvansn orvanss)
cleanup() {
  for s in "${sites[@]}"; do ORV_BIN=$bin "$src/tools/lab/lab" down --name "$s" >/dev/null 2>&1 || true; done
  rm -rf "$scratch"
}
trap cleanup EXIT
[ -z "${ORV_KEEP:-}" ] || trap - EXIT

# The collection builds into an installable tarball, and documents its modules.
ansible-galaxy collection build --output-path "$scratch" "$src/ansible/ansible_collections/orvistar/fleet" >/dev/null
ls "$scratch"/orvistar-fleet-*.tar.gz >/dev/null
for m in devices firmware config_backup ip_plan restart; do
  ANSIBLE_COLLECTIONS_PATH=$src/ansible ansible-doc -t module "orvistar.fleet.$m" | grep -q "RETURN VALUES" \
    || { echo "FAIL: ansible-doc orvistar.fleet.$m shows no return values" >&2; exit 1; }
done

# Every module compiles on the Python of the gateways (ansible-test's own check;
# its validate-modules test needs packages from the network).
(cd "$src/ansible/ansible_collections/orvistar/fleet" && ANSIBLE_HOME=$scratch/ansible-home \
  ansible-test sanity --test compile --local --python "$(python3 -c 'import sys; print("%d.%d" % sys.version_info[:2])')" \
  >"$scratch/sanity.log" 2>&1) || { cat "$scratch/sanity.log" >&2; echo "FAIL: ansible-test sanity compile" >&2; exit 1; }
rm -rf "$src/ansible/ansible_collections/orvistar/fleet/tests/output"
rmdir "$src/ansible/ansible_collections/orvistar/fleet/tests" 2>/dev/null || true

ssh-keygen -q -t ed25519 -N '' -f "$scratch/id"
ORV_BIN=$bin "$src/tools/lab/lab" up --name orvansn --fleet "$src/ansible/tests/fleets/north.json" \
  --mgmt 201 --ssh "$scratch/id.pub" >/dev/null
ORV_BIN=$bin "$src/tools/lab/lab" up --name orvanss --fleet "$src/ansible/tests/fleets/south.json" \
  --mgmt 202 --ssh "$scratch/id.pub" >/dev/null

# A firmware image of revision 2.1 (header, length, checksum as .q6p files carry them).
python3 - "$scratch/k7710-2.1.q6p" <<'PY'
import struct, sys
total = 2000
f = bytearray(total)
f[0:4] = b'DAC!'
f[4] = (1 << 4) | 0   # minor 1, patch 0
f[5] = 2              # major 2
f[12] = 15
f[16:20] = struct.pack('<I', total - 32)
s = 0
for i in range(32, total):
    f[i] = (i * 31 + 7) & 0xFF
    s = (s + (f[i] - 256 if f[i] > 127 else f[i])) & 0xFFFF
f[20], f[21] = s & 0xFF, s >> 8
open(sys.argv[1], 'wb').write(f)
PY
printf 'mac,ip\n00-0A-1B-2C-7A-03,10.77.0.23\n' >"$scratch/north-plan.csv"

cat >"$scratch/inventory.ini" <<INI
[sites]
north ansible_host=10.254.201.2 site_devices=3 outdated=2 plan=$scratch/north-plan.csv planned_ip=10.77.0.23
south ansible_host=10.254.202.2 site_devices=2 outdated=2

[sites:vars]
ansible_user=root
ansible_ssh_private_key_file=$scratch/id
ansible_ssh_common_args='-o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null'
ansible_python_interpreter=/usr/bin/python3
orvistarctl=$bin/orvistarctl
nic=10.77.0.1
image=$scratch/k7710-2.1.q6p
scratch=$scratch
INI

export ANSIBLE_COLLECTIONS_PATH=$src/ansible ANSIBLE_HOST_KEY_CHECKING=False ANSIBLE_NOCOLOR=1
export ANSIBLE_LOCAL_TEMP=$scratch/local-tmp ANSIBLE_REMOTE_TMP=$scratch/remote-tmp ANSIBLE_HOME=$scratch/ansible-home
export ANSIBLE_RETRY_FILES_ENABLED=False
# No SSH master connections that outlive the run (and keep a site's namespace).
export ANSIBLE_SSH_ARGS='-o ControlMaster=no'
# Check mode first: the jobs name their devices, and no device sees a TCP frame.
ansible-playbook -i "$scratch/inventory.ini" "$src/ansible/tests/check_mode.yml" | tee "$scratch/check.log"
if grep -h ' tcp ' /run/orvistar-lab/orvansn/logs/*.log /run/orvistar-lab/orvanss/logs/*.log; then
  echo "FAIL: a device was contacted in check mode" >&2
  exit 1
fi
ansible-playbook -i "$scratch/inventory.ini" "$src/ansible/tests/sites.yml" | tee "$scratch/play.log"
grep -Eq '^north +: ok=[0-9]+ +changed=[0-9]+ +unreachable=0 +failed=0' "$scratch/play.log"
grep -Eq '^south +: ok=[0-9]+ +changed=[0-9]+ +unreachable=0 +failed=0' "$scratch/play.log"
# The same jobs again: nothing is left to change.
ansible-playbook -i "$scratch/inventory.ini" "$src/ansible/tests/steady.yml" | tee "$scratch/steady.log"
grep -Eq '^north +: ok=[0-9]+ +changed=0 +unreachable=0 +failed=0' "$scratch/steady.log"
grep -Eq '^south +: ok=[0-9]+ +changed=0 +unreachable=0 +failed=0' "$scratch/steady.log"
echo "two sites over SSH: playbook passed"

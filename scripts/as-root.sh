# Sourced first by the scripts that install packages or build the lab: run
# as they are from a root shell; from a user account they start again as
# root, through sudo where it is installed, else through su (which asks for
# root's password). The environment the scripts read is passed on.
if [ "$(id -u)" -ne 0 ]; then
  keep=(CI SKIP_DEPS SKIP_FUZZ FUZZ_SECONDS HEADLESS LAB DISPLAY XAUTHORITY ORVISTAR_SETTINGS BUILD_TYPE)
  vars=()
  for v in "${keep[@]}"; do [ -n "${!v+x}" ] && vars+=("$v=${!v}"); done
  self=$(readlink -f "$0")
  if command -v sudo >/dev/null 2>&1; then
    exec sudo env "${vars[@]}" "$self" "$@"
  fi
  echo "$(basename "$0"): not root and no sudo; su asks for root's password" >&2
  exec su root -c "$(printf '%q ' env "${vars[@]}" "$self" "$@")"
fi

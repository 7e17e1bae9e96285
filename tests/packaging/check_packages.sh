#!/usr/bin/env bash
# The Debian packages as a user gets them: built from this build tree into a
# scratch folder, checked with lintian, appstreamcli, desktop-file-validate
# and man, unpacked into a scratch root, and the command line run from there.
# Needs: cpack, lintian, appstreamcli, desktop-file-validate, man, dpkg-deb.
set -euo pipefail
build=${1:?build directory}
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

version=$(sed -n 's/^#define ORV_VERSION "\(.*\)"$/\1/p' "$build/src/common/generated/common/version.h")
[ -n "$version" ] || fail "no version in the build"

(cd "$build" && cpack -G DEB -B "$scratch/out" >"$scratch/cpack.log" 2>&1) || { cat "$scratch/cpack.log"; fail "cpack"; }
cli=$(ls "$scratch"/out/orvistar-cli_*.deb)
gui=$(ls "$scratch"/out/orvistar_*.deb 2>/dev/null || true)
[ -n "$gui" ] || fail "no package of the desktop program"

# lintian: no errors (the warnings it still gives are listed in the README).
for deb in "$cli" $gui; do
  lintian --fail-on error --tag-display-limit 0 "$deb" || fail "lintian $(basename "$deb")"
done

root=$scratch/root
dpkg-deb -x "$cli" "$root"
dpkg-deb -x "$gui" "$root"
dpkg-deb -f "$gui" Depends | grep -q "orvistar-cli (= $version)" || fail "orvistar does not depend on orvistar-cli"

appstreamcli validate --no-net "$root"/usr/share/metainfo/org.orvistar.Orvistar.metainfo.xml || fail appstream
desktop-file-validate "$root"/usr/share/applications/org.orvistar.Orvistar.desktop || fail desktop
for page in orvistarctl orvistar; do
  warnings=$(LC_ALL=C.UTF-8 MANROFFSEQ='' MANWIDTH=80 man --warnings -l "$root/usr/share/man/man1/$page.1.gz" 2>&1 >/dev/null)
  [ -z "$warnings" ] || fail "man $page: $warnings"
done
for f in usr/share/bash-completion/completions/orvistarctl usr/share/zsh/vendor-completions/_orvistarctl \
         etc/iproute2/rt_protos.d/orvistar.conf usr/share/icons/hicolor/scalable/apps/orvistar.svg \
         usr/share/icons/hicolor/48x48/apps/orvistar.png usr/lib/tmpfiles.d/orvistar.conf; do
  [ -e "$root/$f" ] || fail "missing /$f"
done
grep -Eq '^181[[:space:]]+orvistar$' "$root/etc/iproute2/rt_protos.d/orvistar.conf" || fail "protocol 181 unnamed"
grep -Eq '^182[[:space:]]+orvistar-operator$' "$root/etc/iproute2/rt_protos.d/orvistar.conf" || fail "protocol 182 unnamed"
bash -n "$root/usr/share/bash-completion/completions/orvistarctl" || fail "bash completion"

# The command line from the package: its version, its help, and no Qt or X.
ctl=$root/usr/bin/orvistarctl
[ "$("$ctl" --version)" = "orvistarctl $version" ] || fail "orvistarctl --version"
"$ctl" --help >"$scratch/help.txt" || fail "orvistarctl --help"
grep -q "set-ip" "$scratch/help.txt" || fail "orvistarctl --help lists no set-ip"
if ldd "$ctl" | grep -Eq 'libQt|libxcb|libX11'; then fail "orvistarctl links Qt or X: $(ldd "$ctl")"; fi
window=$root/usr/lib/orvistar/orvistar
[ "$(env -u DISPLAY "$window" --version)" = "orvistar $version" ] || fail "orvistar --version"
echo "packages $(basename "$cli") $(basename "$gui"): checks passed"

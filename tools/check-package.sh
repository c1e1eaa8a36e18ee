#!/bin/sh
# Checks the Debian packages that tools/build-package.sh left in DIR (default
# build/package), and the programs of the release build RELEASE when one is
# named: lintian, pedantic and informational tags included, finds
# nothing that is not overridden with a reason; hardening-check finds every
# program and module built with the distribution's hardening; the packages'
# dependencies resolve on this system; and the programs run from the
# packages unpacked into a scratch root.
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
dir=$(cd "${1:-$top/build/package}" && pwd)
version=$(dpkg-parsechangelog -l "$top/debian/changelog" -S Version)
changes=$(ls "$dir"/varlo_"$version"_*.changes)
scratch=$(mktemp -d /tmp/varlo-check-package-XXXXXX)
trap 'rm -rf "$scratch"' EXIT
fail() {
  echo "FAIL: $*" >&2
  exit 1
}

echo "lintian on $(basename "$changes")"
lintian --pedantic --display-info --fail-on error,warning,info,pedantic "$changes" || fail "lintian"

for deb in "$dir"/*_"$version"_*.deb; do
  dpkg-deb -x "$deb" "$scratch/root"
done
root=$scratch/root
release=${2:+$(cd "$2" && pwd)}
# Control flow protection (-fcf-protection) is not among the flags of Debian
# 12's dpkg-buildflags (it comes with dpkg 1.22's hardening=+branch): not
# asked for.
for p in "$root"/usr/bin/* "$root"/usr/lib/*/murbeck/*.so \
         ${release:+"$release/murbeck" "$release/murbeck-window.so" "$release/remotevarlo" "$release/tools/boardsim/boardsim"}; do
  hardening-check --nocfprotection "$p" || fail "hardening-check $p"
done

# What apt would do to install them here (nothing is installed).
apt-get install -s "$dir"/*_"$version"_*.deb >"$scratch/apt.log" 2>&1 ||
  { cat "$scratch/apt.log"; fail "the packages' dependencies do not resolve"; }

# The programs, run from the unpacked packages without a display.
unset DISPLAY WAYLAND_DISPLAY QT_QPA_PLATFORM || true
bin=$root/usr/bin
for p in remotevarlo murbeck; do
  "$bin/$p" --version | grep -q "$version" || fail "$p --version"
done
"$bin/boardsim" --help | grep -q "Usage: boardsim" || fail "boardsim --help"
"$bin/remotevarlo" --list-ports >/dev/null || fail "remotevarlo --list-ports"
mkfs.fat -C "$scratch/floppy.img" 1440 >/dev/null
"$bin/murbeck" mkdir "$scratch/floppy.img" DOCS || fail "murbeck mkdir"
"$bin/murbeck" ls "$scratch/floppy.img" | grep -q "^DOCS" || fail "murbeck ls"
fsck.fat -n "$scratch/floppy.img" >/dev/null || fail "fsck.fat after murbeck"
status=0
QT_QPA_PLATFORM=offscreen timeout 4 "$bin/murbeck" 2>"$scratch/window.err" || status=$?
[ "$status" = 124 ] || { cat "$scratch/window.err"; fail "murbeck's window did not start (status $status)"; }
echo "packages ok: $(cd "$dir" && ls *_"$version"_*.deb | tr '\n' ' ')"

#!/bin/sh
# Builds the Debian package of the build tree $1 (version $2), unpacks it into
# a scratch root and runs the installed programs from there.
set -eu
build=$1
version=$2
scratch=$(mktemp -d /tmp/varlo-package-XXXXXX)
trap 'rm -rf "$scratch"' EXIT
fail() {
  echo "FAIL: $*" >&2
  exit 1
}

cpack -G DEB --config "$build/CPackConfig.cmake" -B "$scratch/out" >"$scratch/cpack.log" 2>&1 ||
  { cat "$scratch/cpack.log"; fail "cpack"; }
deb=$(ls "$scratch"/out/*.deb)

# Dependencies: computed from the programs' libraries, and the console font.
depends=$(dpkg-deb -f "$deb" Depends)
for d in console-data libqt6widgets6 libc6; do
  echo "$depends" | grep -q "$d" || fail "Depends lacks $d: $depends"
done

dpkg-deb -x "$deb" "$scratch/root"
root=$scratch/root
libdir=$(cd "$root" && ls -d usr/lib/murbeck usr/lib/*/murbeck 2>/dev/null | head -n 1)
[ -n "$libdir" ] || fail "no murbeck folder under usr/lib"
for f in usr/bin/remotevarlo usr/bin/murbeck usr/bin/boardsim "$libdir/murbeck-window.so" \
         usr/share/applications/remotevarlo.desktop usr/share/applications/murbeck.desktop \
         usr/share/icons/hicolor/scalable/apps/remotevarlo.svg usr/share/icons/hicolor/scalable/apps/murbeck.svg \
         usr/share/man/man1/remotevarlo.1.gz usr/share/man/man1/murbeck.1.gz usr/share/man/man1/boardsim.1.gz \
         usr/share/doc/varlo/copyright usr/share/doc/varlo/changelog.gz; do
  [ -s "$root/$f" ] || fail "$f is not in the package"
done
[ ! -e "$root/usr/bin/murbeck-window.so" ] || fail "the window module lies beside the programs"
for page in remotevarlo murbeck boardsim; do
  gzip -dc "$root/usr/share/man/man1/$page.1.gz" | grep -q "^\.TH $(echo $page | tr a-z A-Z) 1" || fail "$page.1"
done
for entry in remotevarlo murbeck; do
  grep -qx "Exec=$entry.*" "$root/usr/share/applications/$entry.desktop" || fail "$entry.desktop"
  grep -qx "Icon=$entry" "$root/usr/share/applications/$entry.desktop" || fail "$entry.desktop icon"
done

# The installed programs, run from the scratch root without a display.
unset DISPLAY WAYLAND_DISPLAY QT_QPA_PLATFORM || true
bin=$root/usr/bin
for p in remotevarlo murbeck; do
  out=$("$bin/$p" --version) || fail "$p --version"
  echo "$out" | grep -q "$version" || fail "$p --version says: $out"
  "$bin/$p" --help | grep -q "$p" || fail "$p --help"
done
"$bin/boardsim" --help | grep -q "Usage: boardsim" || fail "boardsim --help"
"$bin/remotevarlo" --list-ports >/dev/null || fail "remotevarlo --list-ports"

mkfs.fat -C "$scratch/floppy.img" 1440 >/dev/null
"$bin/murbeck" info "$scratch/floppy.img" | grep -q "Bytes Per Sec: 512" || fail "murbeck info"
"$bin/murbeck" mkdir "$scratch/floppy.img" DOCS || fail "murbeck mkdir"
"$bin/murbeck" ls "$scratch/floppy.img" | grep -q "^DOCS" || fail "murbeck ls"
fsck.fat -n "$scratch/floppy.img" >/dev/null || fail "fsck.fat after murbeck"

# The window finds its module in the library folder: it is still running
# when stopped (a missing module ends it at once with an error).
status=0
QT_QPA_PLATFORM=offscreen timeout 4 "$bin/murbeck" 2>"$scratch/window.err" || status=$?
[ "$status" = 124 ] || { cat "$scratch/window.err"; fail "murbeck's window did not start (status $status)"; }
echo "package ok: $(basename "$deb")"

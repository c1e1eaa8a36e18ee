#!/bin/sh
# Installs the build tree $1 (version $2, sources in $3) into a scratch root
# as the Debian packages are made from it, checks the files there (menu
# entries, AppStream metadata, manual pages, completions) with the tools that
# read them, and runs the installed programs.
set -eu
build=$1
version=$2
source=$3
scratch=$(mktemp -d /tmp/varlo-install-XXXXXX)
trap 'rm -rf "$scratch"' EXIT
fail() {
  echo "FAIL: $*" >&2
  exit 1
}

DESTDIR=$scratch/root cmake --install "$build" --prefix /usr >"$scratch/install.log" 2>&1 ||
  { cat "$scratch/install.log"; fail "cmake --install"; }
root=$scratch/root
libdir=$(cd "$root" && ls -d usr/lib/murbeck usr/lib/*/murbeck 2>/dev/null | head -n 1)
[ -n "$libdir" ] || fail "no murbeck folder under usr/lib"
# Every file of the packages' .install lists, and nothing beside them. (A
# build for another prefix than /usr has no multiarch library folder.)
patterns() {
  sed "s|^usr/lib/\*/|$(dirname "$libdir")/|" "$@"
}
for list in "$source"/debian/*.install; do
  for pattern in $(patterns "$list"); do
    set -- "$root"/$pattern
    [ -s "$1" ] || fail "$pattern ($(basename "$list")) is not installed"
  done
done
installed=$(cd "$root" && find . -type f | sed 's|^\./||' | sort)
listed=$(cd "$root" && for pattern in $(patterns "$source"/debian/*.install); do ls -d $pattern; done | sort)
[ "$installed" = "$listed" ] || fail "installed files that no package takes:
$(echo "$installed" | grep -vxF "$listed")"
[ ! -e "$root/usr/bin/murbeck-window.so" ] || fail "the window module lies beside the programs"

# One version everywhere: the build, the Debian changelog, the AppStream
# releases and the manual pages.
[ "$(dpkg-parsechangelog -l "$source/debian/changelog" -S Version)" = "$version" ] ||
  fail "debian/changelog does not name version $version"
share=$root/usr/share
for entry in remotevarlo murbeck; do
  desktop=$share/applications/$entry.desktop
  desktop-file-validate "$desktop" || fail "desktop-file-validate $entry.desktop"
  [ -z "$(desktop-file-validate "$desktop")" ] || fail "desktop-file-validate $entry.desktop has hints"
  grep -qx "Exec=$entry.*" "$desktop" || fail "$entry.desktop runs no $entry"
  grep -qx "Icon=$entry" "$desktop" || fail "$entry.desktop icon"
  metainfo=$share/metainfo/org.example.varlo.$entry.metainfo.xml
  grep -q "<launchable type=\"desktop-id\">$entry.desktop</launchable>" "$metainfo" ||
    fail "$entry's metainfo launches no $entry.desktop"
  grep -q "<release version=\"$version\"" "$metainfo" || fail "$entry's metainfo has no release $version"
  grep -q "<binary>$entry</binary>" "$metainfo" || fail "$entry's metainfo provides no $entry"
done
out=$(appstreamcli validate --pedantic --no-net "$share"/metainfo/*.xml 2>&1) ||
  { echo "$out"; fail "appstreamcli validate"; }
echo "$out" | grep -qx "✔ Validation was successful." || { echo "$out"; fail "appstreamcli reports issues"; }
for page in remotevarlo murbeck boardsim; do
  file=$share/man/man1/$page.1
  grep -q "^\.TH $(echo $page | tr a-z A-Z) 1 .* \"$page $version\"" "$file" || fail "$page.1 names no version $version"
  warnings=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -l "$file" 2>&1 >/dev/null)
  [ -z "$warnings" ] || fail "$page.1: $warnings"
done
for c in remotevarlo murbeck; do
  bash -n "$share/bash-completion/completions/$c" || fail "completion of $c"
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
"$bin/murbeck" info --raw "$scratch/floppy.img" | grep -q "Bytes Per Sec: 512" || fail "murbeck info"
"$bin/murbeck" mkdir "$scratch/floppy.img" DOCS || fail "murbeck mkdir"
"$bin/murbeck" ls "$scratch/floppy.img" | grep -q "^DOCS" || fail "murbeck ls"
fsck.fat -n "$scratch/floppy.img" >/dev/null || fail "fsck.fat after murbeck"

# The window finds its module in the library folder: it is still running
# when stopped (a missing module ends it at once with an error).
status=0
QT_QPA_PLATFORM=offscreen timeout 4 "$bin/murbeck" 2>"$scratch/window.err" || status=$?
[ "$status" = 124 ] || { cat "$scratch/window.err"; fail "murbeck's window did not start (status $status)"; }
echo "install ok"

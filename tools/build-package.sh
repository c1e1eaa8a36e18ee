#!/bin/sh
# Builds the Debian packages (source and binaries) with dpkg-buildpackage in a
# clean copy of the source tree, made under OUT (default build/package), where
# the packages are left. The copy holds the files git knows of (committed or
# not, ignored ones left out), or, outside a git checkout, the tree without
# build/. JOBS compiler processes at once (default: the number of CPUs).
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
mkdir -p "${1:-$top/build/package}"
out=$(cd "${1:-$top/build/package}" && pwd)
version=$(dpkg-parsechangelog -l "$top/debian/changelog" -S Version)
src=$out/varlo-$version

rm -rf "$src"
rm -f "$out"/*.deb "$out"/*.ddeb "$out"/*.changes "$out"/*.buildinfo "$out"/*.dsc "$out"/*.tar.*
mkdir -p "$src"
cd "$top"
if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  # Files deleted but not yet committed are listed too: they are skipped.
  git ls-files -z --cached --others --exclude-standard |
    tar --null -T - --ignore-failed-read -cf - 2>/dev/null | tar -xf - -C "$src"
else
  tar --exclude=./build -cf - . | tar -xf - -C "$src"
fi

# A compiler cache the caller has set up serves this build too.
if [ -n "${CCACHE_DIR:-}" ] && command -v ccache >/dev/null; then
  export CMAKE_C_COMPILER_LAUNCHER=ccache CMAKE_CXX_COMPILER_LAUNCHER=ccache
fi
cd "$src"
dpkg-buildpackage -us -uc -j"${JOBS:-$(nproc)}"
ls "$out"/*.changes

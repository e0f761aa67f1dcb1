#!/usr/bin/env bash
# Builds the Debian package of the program: the `release` tree's program (the
# one scripts/run.sh builds: clang, in unity batches, hardened, for /usr) and
# what is installed beside it, then cpack's DEB generator over its install
# rules (packaging/install.cmake).
# Prints the package's path last. Usage: scripts/package.sh
set -euo pipefail
cd "$(dirname "$0")/.."
command -v rsvg-convert >/dev/null || { echo "rsvg-convert is missing (scripts/install-deps.sh installs it)" >&2; exit 1; }
command -v dpkg-shlibdeps >/dev/null || { echo "dpkg-shlibdeps is missing (dpkg-dev)" >&2; exit 1; }
scripts/build.sh release korvanest korvanest_held_answer korvanest_icons korvanest_compressed_docs >&2
tree=build/release
rm -f "$tree"/korvanest_*.deb
(cd "$tree" && cpack -G DEB >&2)
deb=$(ls "$tree"/korvanest_*.deb)
echo "$deb"

#!/usr/bin/env bash
# Checks a built Debian package of the program, then runs what it installs:
# lintian (no errors; warnings are printed), the desktop entry and the
# AppStream metadata validated, the package unpacked into a throw-away root,
# its dependencies resolved against this machine's packages, and the unpacked
# program started under Xvfb and driven through its window
# (tests/package/installed_test.py). Usage: scripts/check-package.sh <package.deb> [artifacts folder]
set -euo pipefail
cd "$(dirname "$0")/.."
deb="$(realpath "$1")"
artifacts="$(realpath -m "${2:-build/release/artifacts}")"
app=com.korvanest.desktop
root="$(mktemp -d /tmp/korvanest-package-root.XXXXXX)"
trap 'rm -rf "$root"' EXIT
fail() { echo "package check: $*" >&2; exit 1; }

echo "-- lintian"
# Every tag is shown; only errors fail the check.
lintian --fail-on error --display-info --pedantic --tag-display-limit 0 "$deb" || fail "lintian found errors"

echo "-- contents"
dpkg-deb -x "$deb" "$root"
version="$(dpkg-deb -f "$deb" Version)"
expected=(
  usr/bin/korvanest
  usr/lib/korvanest/korvanest
  usr/lib/korvanest/resources/korvanest-sample.db
  "usr/share/applications/$app.desktop"
  "usr/share/metainfo/$app.metainfo.xml"
  "usr/share/icons/hicolor/scalable/apps/$app.svg"
  usr/share/doc/korvanest/copyright
  usr/share/doc/korvanest/changelog.gz
  usr/share/man/man1/korvanest.1.gz
)
for size in 16 24 32 48 64 128 256 512; do
  expected+=("usr/share/icons/hicolor/${size}x${size}/apps/$app.png")
done
for f in "${expected[@]}"; do
  [ -e "$root/$f" ] || fail "the package has no /$f"
done
[ "$(readlink "$root/usr/bin/korvanest")" = ../lib/korvanest/korvanest ] || fail "/usr/bin/korvanest is not a link to the program"
ls "$root"/usr/lib/korvanest/web-extension/*.so >/dev/null 2>&1 || fail "the package has no web extension"
for size in 16 24 32 48 64 128 256 512; do
  file "$root/usr/share/icons/hicolor/${size}x${size}/apps/$app.png" | grep -q "PNG image data, $size x $size," \
    || fail "the ${size}x${size} icon is not a $size by $size PNG"
done
grep -q "<release version=\"$version\"" "$root/usr/share/metainfo/$app.metainfo.xml" \
  || fail "the metainfo has no release entry for $version"

echo "-- desktop entry and metainfo"
desktop-file-validate "$root/usr/share/applications/$app.desktop" || fail "desktop-file-validate"
appstreamcli validate --no-net "$root/usr/share/metainfo/$app.metainfo.xml" || fail "appstreamcli validate"

echo "-- dependencies"
dpkg-deb -f "$deb" Depends
# Every dependency must be resolvable from this machine's packages, and all of
# them already installed here: then the run below uses exactly the libraries
# the package asks for.
plan="$(apt-get install --simulate --no-install-recommends "$deb" 2>&1)" || { echo "$plan"; fail "its dependencies cannot be installed"; }
others="$(grep '^Inst ' <<<"$plan" | grep -v '^Inst korvanest ' || true)"
[ -z "$others" ] || { echo "$others"; fail "dependencies missing on this machine"; }
missing="$(LD_LIBRARY_PATH= ldd "$root/usr/lib/korvanest/korvanest" "$root"/usr/lib/korvanest/web-extension/*.so | grep 'not found' || true)"
[ -z "$missing" ] || { echo "$missing"; fail "libraries missing"; }

echo "-- the unpacked program under Xvfb"
xvfb-run -a -s "-screen 0 1280x1024x24" /usr/bin/python3 tests/package/installed_test.py \
  --root "$root" --version "$version" --artifacts "$artifacts"

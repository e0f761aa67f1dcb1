#!/usr/bin/env bash
# Installs every Debian package the build and the tests need (idempotent).
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
read -r -a pkgs <<<"$(tr '\n' ' ' <"$here/packages.txt")"

missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
# The machine may bring its own Node.js; fall back to Debian's.
command -v node >/dev/null 2>&1 || missing+=(nodejs npm)

if ((${#missing[@]})); then
  echo "Installing: ${missing[*]}"
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

#!/bin/sh
# Installs the Debian packages the programs' build needs, and those named as
# arguments, only the ones missing.
#   sh scripts/install-deps.sh [package...]
set -eu
packages="cmake make g++ libopenjp2-7-dev $*"
missing=""
for p in $packages; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing="$missing $p"
done
if [ -n "$missing" ]; then
  echo "installing:$missing"
  if [ "$(id -u)" -ne 0 ]; then SUDO=sudo; else SUDO=; fi
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq $missing
fi

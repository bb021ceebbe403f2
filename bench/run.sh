#!/bin/sh
# Set-up and start of the benchmark: installs what is missing (the build
# tools, Python 3 and the peer tools, from Debian packages, when we are root
# or have password-less sudo), then runs bench/bench.py with the arguments
# given here. A peer tool that still cannot be had is marked absent in the
# tables by bench.py; an own codec that does not build fails the run.
set -eu
cd "$(dirname "$0")/.."

if [ "$(id -u)" -eq 0 ]; then
  SUDO=
elif command -v sudo >/dev/null 2>&1 && sudo -n true 2>/dev/null; then
  SUDO="sudo -n"
else
  SUDO=none
fi

# package:command pairs; a package is wanted when its command is missing.
wanted=""
for pair in libopenjp2-tools:opj_compress libjxl-tools:cjxl webp:cwebp \
            bzip2:bzip2 xz-utils:xz zstd:zstd; do
  command -v "${pair#*:}" >/dev/null 2>&1 || wanted="$wanted ${pair%%:*}"
done
# python3-minimal alone lacks modules the benchmark imports.
has_python() {
  python3 -c 'import argparse, shutil, statistics, subprocess, tempfile' >/dev/null 2>&1
}
has_python || wanted="$wanted python3"
# GNU time measures peak memory; "time" alone would find the shell's keyword.
[ -x /usr/bin/time ] || wanted="$wanted time"

if [ -n "$wanted" ]; then
  if [ "$SUDO" = none ]; then
    echo "bench: cannot install$wanted (not root, no sudo)" >&2
  else
    echo "bench: installing$wanted" >&2
    $SUDO apt-get update -qq >&2 || true
    for package in $wanted; do
      DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "$package" >&2 \
        || echo "bench: could not install $package" >&2
    done
  fi
fi

if [ "$SUDO" != none ] && [ -f scripts/install-deps.sh ]; then
  sh scripts/install-deps.sh >&2 || echo "bench: could not install the build tools" >&2
fi

has_python || { echo "bench: python3 with its standard library is needed and could not be installed" >&2; exit 2; }
exec python3 bench/bench.py "$@"

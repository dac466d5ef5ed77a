#!/usr/bin/env bash
# Installs the Debian packages the project needs, and any named as arguments, when missing.
set -euo pipefail
pkgs=(build-essential cmake ninja-build pkg-config clang libclang-rt-14-dev clang-format
      libgtest-dev libgmock-dev googletest libbenchmark-dev
      libturbojpeg0-dev libjpeg-dev libpng-dev libicu-dev libsdl2-dev libx11-dev libxext-dev
      xvfb x11-utils x11-apps xdotool imagemagick python3
      nlohmann-json3-dev chromium-headless-shell fonts-nanum bubblewrap)
# (headless Chromium renders update-tool's rehearsal report in a test; Nanum has its Korean;
# update-tool rehearse runs the Updater and the programs of an update inside bubblewrap)
# update-tool tells a tree's changes by the SHA-256 of each file (OpenSSL's libcrypto)
pkgs+=(libssl-dev)
# the demo device sets the words of its progress pictures in Nanum with FreeType
pkgs+=(libfreetype-dev)
# a test validates update-tool's SARIF against its schema
pkgs+=(python3-jsonschema)
# the whole-process benchmark counts the Updater's system calls (strace) and measures its peak
# memory (GNU time)
pkgs+=(strace time)
pkgs+=("$@")
missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi


#!/usr/bin/env bash
# The Windows build of the device programs with MinGW-w64: Updater.exe and sibling.exe, static,
# in <outdir>/bin. The resource scripts come from host tools of the Linux build (configured in
# <linux-builddir> unless it already is).   usage: scripts/win32-build.sh <linux-builddir> <outdir>
set -euo pipefail
if (($# != 2)); then
  echo "usage: $0 <linux-builddir> <outdir>" >&2
  exit 2
fi
cd "$(dirname "$0")/.."
src=$PWD
bash scripts/deps.sh g++-mingw-w64-x86-64-posix >/dev/null

mkdir -p "$1" "$2"
host=$(cd "$1" && pwd)
out=$(cd "$2" && pwd)
launcher=()
if command -v ccache >/dev/null; then
  launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
fi

if [[ ! -f "$host/CMakeCache.txt" ]]; then
  cmake -S "$src" -B "$host" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DUPDATER_TESTS=OFF \
    "${launcher[@]}" >/dev/null
fi
cmake --build "$host" -j 2 --target updater_app_rc sibling_rc >/dev/null

cmake -S "$src" -B "$out" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_TOOLCHAIN_FILE="$src/cmake/mingw-w64.cmake" -DUPDATER_TESTS=OFF -DUPDATER_WERROR=ON \
  -DUPDATER_HOST_TOOLS="$host/bin" "${launcher[@]}" >/dev/null
cmake --build "$out" -j 2 --target Updater sibling
ls -l "$out/bin/Updater.exe" "$out/bin/sibling.exe"

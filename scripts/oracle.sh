#!/usr/bin/env bash
# The Win32 oracle, under Wine as scripts/wine-env.sh sets it up (an unprivileged user, a prefix
# of its own, a Korean locale in a private folder: nothing system-wide changes): the call cases
# (tests/oracle) built against our layer and, with MinGW-w64, against Win32, compared by
# tests/oracle/compare.py; then the update run of our build and of the Windows build on the same
# trees, compared by tests/oracle/update_run.py. Fails on any difference that they do not list.
#   usage: scripts/oracle.sh <builddir>
set -euo pipefail
cd "$(dirname "$0")/.."
src=$PWD
build=$(cd "$1" && pwd)

bash scripts/deps.sh g++-mingw-w64-x86-64-posix >/dev/null
source scripts/wine-env.sh

work=$build/oracle
rm -rf "$work"
mkdir -p "$work"
trap wine_cleanup EXIT
wine_prepare

# The same tree for both: files, a read-only file, folders, a Korean name, names that sort
# differently by bytes and by letters.
lay_tree() {
  local r=$1
  mkdir -p "$r/D/Sub" "$r/D/Empty" "$r/D/Full" "$r/L"
  printf abc >"$r/D/file.txt"
  printf read-only >"$r/D/ro.txt"
  chmod 444 "$r/D/ro.txt"
  printf 'a longer text' >"$r/D/big.txt"
  printf x >"$r/D/Full/x.txt"
  printf k >"$r/D/한글.txt"
  for n in B.dll a.dll _x.dll C.dll y.txt Z.DLL; do printf '%s' "$n" >"$r/L/$n"; done
}
lay_tree "$work/ours"
lay_tree "$wine_work/win32"

echo "oracle: building the cases for Win32"
x86_64-w64-mingw32-g++-posix -std=c++20 -O1 -static -I"$src/Updater/platform/win32/include" \
  -I"$src/Updater/platform/include" \
  "$src/tests/oracle/call_cases.cpp" -o "$wine_work/call_cases.exe"
chown -R "$wine_user" "$wine_work"

echo "oracle: running the cases on our layer and under Wine"
CE_ROOT="$work/ours" "$build/bin/call_cases" >"$work/ours.txt"
wine_map_drive r "$wine_work/win32"
if ! wine_run "$wine_work" sh -c "wine ./call_cases.exe R: >home/win32.txt 2>home/wine.log"; then
  tail -n 20 "$wine_work/home/wine.log" >&2
  echo "oracle: the cases did not run under Wine" >&2
  exit 1
fi
cp "$wine_work/home/win32.txt" "$work/win32.txt"
python3 "$src/tests/oracle/compare.py" "$work/ours.txt" "$work/win32.txt"

# The update run on the demo device and on a tree of edge cases, by our build and by the
# Windows build of the same sources under Wine, as the same user in the same prefix.
echo "oracle: building the program for Win32"
bash scripts/win32-build.sh "$build" "$build-win32" >/dev/null
mkdir -p "$wine_work/run"
python3 "$src/tests/oracle/update_run.py" --build "$build" --work "$work/run" \
  --win32 "$build-win32/bin" --wine-work "$wine_work/run" --wine-user "$wine_user" \
  "${wine_env[@]/#/--wine-env=}"

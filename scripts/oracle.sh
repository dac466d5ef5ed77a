#!/usr/bin/env bash
# The Win32 oracle: the call cases (tests/oracle) built against our layer and, with MinGW-w64,
# against Win32, run under Wine as an unprivileged user of its own, with a prefix of its own and
# a Korean locale compiled into a private folder, so that nothing system-wide changes. Fails on
# any difference that tests/oracle/compare.py does not list.   usage: scripts/oracle.sh <builddir>
set -euo pipefail
cd "$(dirname "$0")/.."
src=$PWD
build=$(cd "$1" && pwd)

bash scripts/deps.sh g++-mingw-w64-x86-64-posix wine wine64 locales >/dev/null

work=$build/oracle
rm -rf "$work"
mkdir -p "$work"
# Wine's side lives where any user can reach it, whatever the checkout's folder allows.
wine_work=$(mktemp -d /tmp/ce-oracle.XXXXXX)
chmod 755 "$wine_work"
mkdir -p "$wine_work/home" "$wine_work/locale"
# As root Wine would overwrite read-only files: it runs as a user without privileges.
user=ce-oracle
id -u "$user" >/dev/null 2>&1 ||
  useradd --system --no-create-home --home-dir /nonexistent --shell /usr/sbin/nologin "$user"
wine_env=(HOME="$wine_work/home" WINEPREFIX="$wine_work/home/prefix" WINEDEBUG=-all
          WINEDLLOVERRIDES="mscoree,mshtml=" LOCPATH="$wine_work/locale" LANG=ko_KR.UTF-8
          LC_ALL=ko_KR.UTF-8)
cleanup() {
  runuser -u "$user" -- env "${wine_env[@]}" wineserver -k >/dev/null 2>&1 || true
  rm -rf "$wine_work"
}
trap cleanup EXIT
localedef -i ko_KR -f UTF-8 "$wine_work/locale/ko_KR.UTF-8" 2>/dev/null || true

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
  "$src/tests/oracle/call_cases.cpp" -o "$wine_work/call_cases.exe"
chown -R "$user" "$wine_work"

echo "oracle: running the cases on our layer and under Wine"
CE_ROOT="$work/ours" "$build/bin/call_cases" >"$work/ours.txt"
runuser -u "$user" -- env -u DISPLAY "${wine_env[@]}" wineboot -i >/dev/null 2>&1
ln -s "$wine_work/win32" "$wine_work/home/prefix/dosdevices/r:"
if ! runuser -u "$user" -- env -u DISPLAY "${wine_env[@]}" sh -c \
    "cd '$wine_work' && wine ./call_cases.exe R: >home/win32.txt 2>home/wine.log"; then
  tail -n 20 "$wine_work/home/wine.log" >&2
  echo "oracle: the cases did not run under Wine" >&2
  exit 1
fi
cp "$wine_work/home/win32.txt" "$work/win32.txt"
python3 "$src/tests/oracle/compare.py" "$work/ours.txt" "$work/win32.txt"

# The update run on the demo device and on a tree of edge cases, by both sides; the Win32 side
# runs our Linux build again until the Windows build of the program exists.
echo "oracle: the update run"
python3 "$src/tests/oracle/update_run.py" --build "$build" --work "$work/run"

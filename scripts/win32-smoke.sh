#!/usr/bin/env bash
# A short update run of the Windows build under Wine (scripts/wine-env.sh): a small device tree
# on drive R:, the Updater started in R:\ so that \ResidentFlash\... resolves there, stand-in
# windows for it to close, a KILL, a MKDIR and a CP in the patch list, the debug mirror on, one
# picture present and the others missing, and a main application that is a shell script, as on
# the demo device. Fails when any of it did not happen.
#   usage: scripts/win32-smoke.sh <linux-builddir> <outdir>
set -euo pipefail
if (($# != 2)); then
  echo "usage: $0 <linux-builddir> <outdir>" >&2
  exit 2
fi
cd "$(dirname "$0")/.."
if ! built=$(bash scripts/win32-build.sh "$1" "$2" 2>&1); then
  tail -n 40 <<<"$built" >&2
  echo "win32-smoke: the Windows build failed" >&2
  exit 1
fi
out=$(cd "$2" && pwd)
source scripts/wine-env.sh

sibling_pids=()
cleanup() {
  for p in "${sibling_pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wine_cleanup
}
trap cleanup EXIT
echo "win32-smoke: preparing Wine"
wine_prepare

bin=$wine_work/bin
tree=$wine_work/tree
mkdir -p "$bin" "$tree"/ResidentFlash/{Log,Update} "$tree"/ResidentFlash/Kestrova/{image,sound} \
  "$tree/SDMMC"
cp "$out/bin/Updater.exe" "$out/bin/sibling.exe" "$bin/"
touch "$tree/ResidentFlash/Kestrova/RetailMsg"
convert -size 800x480 gradient:navy-white "$tree/ResidentFlash/Kestrova/image/update_bg.jpg"
printf 'plug-in 1.0\r\n' >"$tree/ResidentFlash/Update/plugin.dll"
printf 'KILL(Navi Helper)\r\nMKDIR(\\ResidentFlash\\Kestrova\\plugins)\r\nCP(plugin.dll)(\\ResidentFlash\\Kestrova\\plugins)\r\n' \
  >"$tree/ResidentFlash/Update/patch_list.txt"
printf '#!/bin/sh\necho "Kestrova started in $PWD" >>"%s"\n' "$wine_work/started.txt" \
  >"$tree/ResidentFlash/Kestrova/Kestrova.exe"
chmod +x "$tree/ResidentFlash/Kestrova/Kestrova.exe"
chown -R "$wine_user" "$wine_work"
wine_map_drive r "$tree"

# Windows the run closes first: one of its own list, one by the patch list's KILL (a title with
# a space, passed as one argument). Each says so on its output when its window is up.
sibling_pids=()
titles=(Ombrelatch "Navi Helper")
for i in "${!titles[@]}"; do
  wine_run "$tree" wine "Z:${bin//\//\\}\\sibling.exe" "${titles[$i]}" \
    >"$wine_work/sibling-$i.txt" 2>&1 &
  sibling_pids+=($!)
  for _ in $(seq 600); do
    grep -q 'window shown' "$wine_work/sibling-$i.txt" 2>/dev/null && break
    kill -0 "${sibling_pids[$i]}" 2>/dev/null || break
    sleep 0.1
  done
done

echo "win32-smoke: running the Updater"
status=0
wine_run "$tree" env CE_DEBUG_OUT='Z:'"${wine_work//\//\\}"'\debug.txt' \
  timeout 300 wine "Z:${bin//\//\\}\\Updater.exe" >"$wine_work/updater.txt" 2>&1 || status=$?
# A window that was not closed keeps its program running: give it a minute, then end it.
for p in "${sibling_pids[@]}"; do
  for _ in $(seq 600); do kill -0 "$p" 2>/dev/null || break; sleep 0.1; done
  kill "$p" 2>/dev/null || true
  wait "$p" || true
done
sibling_pids=()

fail=0
check() {  # description, then a command that must succeed
  local what=$1; shift
  if "$@" >/dev/null 2>&1; then echo "  ok: $what"; else echo "  FAILED: $what"; fail=1; fi
}
log=$(ls "$tree"/ResidentFlash/Log/updater-*.log 2>/dev/null | head -n 1)
check "the Updater ended with 0" test "$status" = 0
for i in "${!titles[@]}"; do
  check "the window \"${titles[$i]}\" was closed" \
    grep -qF "sibling \"${titles[$i]}\": WM_DESTROY, ending" "$wine_work/sibling-$i.txt"
done
check "MKDIR made the folder" test -d "$tree/ResidentFlash/Kestrova/plugins"
check "CP copied the file" cmp "$tree/SDMMC/AirUpdate/plugin.dll" \
  "$tree/ResidentFlash/Kestrova/plugins/plugin.dll"
check "the patch lists are gone" test ! -e "$tree/ResidentFlash/Update/patch_list.txt" -a \
  ! -e "$tree/ResidentFlash/Kestrova/patch_list.txt"
check "the log has the run to its end" grep -q 'Updater End' "$log"
# A stream opened in text mode would have made each CR LF of the log CR CR LF.
check "the log was written as binary" bash -c "! grep -q \$'\\r\\r' '$log'"
check "the log has the MKDIR line" grep -qa 'CPatchList::MKDIR\[412\]' "$log"
check "the debug output mirrors the log" grep -q 'Updater End' "$wine_work/debug.txt"
check "the missing pictures were reported" \
  grep -qF '[ERROR] CreateImageFromFile Fail [ERROR] \ResidentFlash\Kestrova\image\autoupdate_img.jpg' \
  "$wine_work/debug.txt"
check "the present picture was decoded" bash -c "! grep -q update_bg '$wine_work/debug.txt'"
check "the main application (a shell script) was started in R:" \
  grep -qx "Kestrova started in $tree" "$wine_work/started.txt"
if ((fail)); then
  for f in "$log" "$wine_work"/{debug,sibling-0,sibling-1,updater}.txt; do
    [[ -f "$f" ]] && { echo "== $f"; tail -n 30 "$f"; }
  done
  exit 1
fi
echo "win32-smoke: all as expected"

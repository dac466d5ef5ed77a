#!/usr/bin/env bash
# The demo: installs what it needs, builds, builds a demo device under build/demo-device, starts
# stand-in applications as windows, runs the Updater on the device and shows what happened.
# Real X11 windows when DISPLAY is set, the headless screen otherwise.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh

jobs=${JOBS:-$(nproc)}
build=${BUILD_DIR:-build}
out=$PWD/$build
root=$out/demo-device
frames=$out/demo-frames
trace=$out/demo-trace.txt
debug=$out/demo-debug.txt
siblog=$out/demo-siblings.txt
updater_out=$out/demo-updater-output.txt

echo "== building"
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j "$jobs" --target Updater sibling demo_device update-tool

echo "== demo device in $root"
rm -rf "$root" "$frames" "$trace" "$debug" "$siblog" "$updater_out" "$out/demo-before.txt" \
  "$out/demo-after.txt" "$out/demo-screen.png"
mkdir -p "$frames"
"$out/bin/demo_device" "$root" "$out/bin/sibling"

echo "== update-tool check of the staged update, against the demo device"
set +e
"$out/bin/update-tool" check "$root/ResidentFlash/Update" --device "$root"
echo "(exit status $?)"
echo
echo "== update-tool check of a draft update in \\ResidentFlash\\UpdateDraft, faulty on purpose"
"$out/bin/update-tool" check "$root/ResidentFlash/UpdateDraft" --device "$root"
echo "(exit status $?)"
set -e

export CE_ROOT=$root CE_TRACE=$trace CE_DEBUG_OUT=$debug
if [[ -n "${DISPLAY:-}" ]]; then
  export CE_DISPLAY=x11
  echo "display: X11 on $DISPLAY"
else
  export CE_DISPLAY=headless
  echo "display: headless (no DISPLAY): windows live in memory, and the programs of the device"
  echo "find and message each other's windows as on the device"
fi
# Without a sound device SDL's ALSA probing only fills the screen with errors; play silently.
if [[ -z "${SDL_AUDIODRIVER:-}" ]] && ! grep -q '^ *[0-9]' /proc/asound/cards 2>/dev/null &&
  [[ ! -S "${XDG_RUNTIME_DIR:-/nonexistent}/pulse/native" ]]; then
  export SDL_AUDIODRIVER=dummy
  echo "sound: no sound device, the cues play silently"
fi

pids=()
cleanup() {
  # Device programs ignore the host's gentler signals.
  # (waited for, so that the shell does not announce the ones it kills)
  for p in "${pids[@]}"; do { kill -KILL "$p" && wait "$p"; } 2>/dev/null || true; done
  if [[ -f "$root/ResidentFlash/Kestrova/started.log" ]]; then
    for p in $(sed -n 's/.*pid \([0-9]*\).*/\1/p' "$root/ResidentFlash/Kestrova/started.log"); do
      kill -KILL "$p" 2>/dev/null || true
    done
  fi
}
trap cleanup EXIT

listing() {  # every file of the application folder and the mirror, with size and checksum
  (cd "$root" && find ResidentFlash/Kestrova ResidentFlash/Update SDMMC -type f 2>/dev/null |
    LC_ALL=C sort | while read -r f; do
      printf '%-48s %8s  %s\n' "$f" "$(stat -c %s "$f")" "$(md5sum <"$f" | cut -c1-8)"
    done)
}

echo "== stand-in applications"
titles=(Ombrelatch Kestrova Ferrowind "--stay Lindquarrel" Caskiver "Navi Helper")
for t in "${titles[@]}"; do
  # shellcheck disable=SC2086
  "$out/bin/sibling" $t 2>>"$siblog" &
  pids+=($!)
done
for _ in $(seq 100); do
  [[ $(grep -c "window shown" "$siblog" 2>/dev/null || true) -ge ${#titles[@]} ]] && break
  sleep 0.1
done
cat "$siblog"

listing >"$out/demo-before.txt"

echo "== running bin/Updater"
start=$(date +%s%N)
# Its output, and that of the programs it starts, is shown after the run.
CE_FRAMES=$frames "$out/bin/Updater" 2>"$updater_out" &
updater=$!
if [[ $CE_DISPLAY == x11 ]] && command -v xdotool >/dev/null && command -v import >/dev/null; then
  for _ in $(seq 100); do
    xdotool search --name '^Updater$' >/dev/null 2>&1 && break
    sleep 0.1
  done
  sleep 1.2  # let the gauge move on a little before the picture is taken
  import -window root "$out/demo-screen.png" 2>/dev/null || true
fi
# A second start while the first one runs gives way at once.
log_dir=$root/ResidentFlash/Log
for _ in $(seq 100); do
  grep -qs "Updater Start" "$log_dir"/updater-*.log && break
  sleep 0.1
done
if kill -0 "$updater" 2>/dev/null; then
  second_start=$(date +%s%N)
  set +e
  second_out=$("$out/bin/Updater" 2>&1)
  second_status=$?
  set -e
  second_end=$(date +%s%N)
  echo "second start while the first runs: exit code $second_status after" \
    "$(((second_end - second_start) / 1000000)) ms${second_out:+, said: $second_out}"
fi
set +e
wait "$updater"
status=$?
set -e
end=$(date +%s%N)
echo "first start: exit code $status after $(((end - start) / 1000000)) ms"
listing >"$out/demo-after.txt"

echo
echo "== the update log (CP949 shown as UTF-8)"
for f in "$root"/ResidentFlash/Log/updater-*.log; do
  echo "-- ${f#"$out"/}"
  iconv -f CP949 -t UTF-8 "$f" | tr -d '\r'
done

echo
echo "== platform trace (CE_TRACE)"
cat "$trace"

if [[ -s "$debug" ]]; then
  echo
  echo "== kernel debug output (CE_DEBUG_OUT)"
  cat "$debug"
fi

echo
echo "== stand-in applications"
cat "$siblog"
for i in "${!titles[@]}"; do
  name=${titles[$i]#--stay }
  if kill -0 "${pids[$i]}" 2>/dev/null; then state="still running"; else state="ended"; fi
  got=$(grep -c "^sibling \"$name\": WM_DESTROY" "$siblog" || true)
  printf '  %-12s WM_DESTROY received %s time(s), %s\n' "$name" "$got" "$state"
done
echo "restarted main application and post-install step:"
sed 's/^/  /' "$root/ResidentFlash/Kestrova/started.log" 2>/dev/null ||
  echo "  (Kestrova.exe did not start)"
sed 's/^/  /' "$root/ResidentFlash/Kestrova/postinstall.log" 2>/dev/null ||
  echo "  (postinstall.exe did not run)"
if [[ -s "$updater_out" ]]; then
  echo "output of the Updater and of the programs it started:"
  sed 's/^/  /' "$updater_out"
fi

echo
echo "== files before -> after (application folder, staging folder, mirror)"
diff -u "$out/demo-before.txt" "$out/demo-after.txt" | tail -n +3 || true

echo
echo "== frames"
n=$(find "$frames" -name 'frame-*.png' | wc -l)
echo "$n frames in $frames"
[[ -f "$out/demo-screen.png" ]] && echo "screenshot of the display during the run: $out/demo-screen.png"
exit 0

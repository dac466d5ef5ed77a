# Sourced by the scripts that run the Windows builds under Wine: a prefix of its own under a
# fresh folder in /tmp, run by an unprivileged user (as root Wine ignores read-only on
# overwrite), a ko_KR locale compiled into a private folder, and Wine's null display driver, so
# windows exist without an X server. Nothing system-wide changes but the user.
#   wine_prepare            sets wine_work (its folder, readable by the user) and the prefix
#   wine_map_drive r DIR    drive R: is DIR (DIR must be reachable by the user)
#   wine_run DIR CMD...     runs CMD as the user with Wine's environment, in DIR
#   wine_cleanup            ends the prefix's wineserver and removes wine_work
wine_user=ce-oracle

wine_prepare() {
  bash scripts/deps.sh wine wine64 locales >/dev/null
  wine_work=$(mktemp -d /tmp/ce-wine.XXXXXX)
  chmod 755 "$wine_work"
  mkdir -p "$wine_work/home" "$wine_work/locale"
  id -u "$wine_user" >/dev/null 2>&1 ||
    useradd --system --no-create-home --home-dir /nonexistent --shell /usr/sbin/nologin "$wine_user"
  wine_env=(HOME="$wine_work/home" WINEPREFIX="$wine_work/home/prefix" WINEDEBUG=-all
            WINEDLLOVERRIDES="mscoree,mshtml=" LOCPATH="$wine_work/locale" LANG=ko_KR.UTF-8
            LC_ALL=ko_KR.UTF-8)
  localedef -i ko_KR -f UTF-8 "$wine_work/locale/ko_KR.UTF-8" 2>/dev/null || true
  chown -R "$wine_user" "$wine_work"
  wine_run "$wine_work" wineboot -i >/dev/null 2>&1
  wine_run "$wine_work" wine reg add 'HKCU\Software\Wine\Drivers' /v Graphics /d null /f \
    >/dev/null 2>&1
  # The desktop that wineboot started has no driver; the next one, after the server, has.
  wine_run / wineserver -w
}

wine_map_drive() {
  ln -sfn "$2" "$wine_work/home/prefix/dosdevices/$1:"
}

wine_run() {
  local dir=$1; shift
  runuser -u "$wine_user" -- env -u DISPLAY -C "$dir" "${wine_env[@]}" "$@"
}

wine_cleanup() {
  [[ -n "${wine_work:-}" ]] || return 0
  wine_run / wineserver -k >/dev/null 2>&1 || true
  rm -rf "$wine_work"
}

# Sourced by the scripts that run Windows test programs under wine: sets up a
# fresh wine prefix of their own, removed (with its wine server) when the
# script exits. Afterwards "$WINE" runs a program in it.
#   . tests/platform/windows/wine-prefix.sh; start_wine_prefix
WINE=/usr/lib/wine/wine64
WINESERVER=/usr/lib/wine/wineserver

stop_wine_prefix() {
  "$WINESERVER" -k >/dev/null 2>&1 || true
  rm -rf "$WINEPREFIX"
}

start_wine_prefix() {
  WINEPREFIX=$(mktemp -d "${TMPDIR:-/tmp}/gearloft-wine.XXXXXX")
  export WINEPREFIX WINEDEBUG=-all
  # No Mono or Gecko: nothing here needs them, and their installers would ask.
  export WINEDLLOVERRIDES="mscoree,mshtml="
  trap stop_wine_prefix EXIT
  # Windows without a display: the null graphics driver keeps windows (the
  # tests' own) working headless. Writing it also sets the prefix up; the
  # desktop reads it when a session starts, so that first session is let end.
  "$WINE" reg add 'HKCU\Software\Wine\Drivers' /v Graphics /d null /f >/dev/null 2>&1
  "$WINESERVER" -w
}

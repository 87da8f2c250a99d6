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

# run_under_wine <program.exe> [argument...]: runs a Windows program in the
# prefix, for at most 15 minutes. Wine now and then fails to create a process
# with its own "Internal error" (ERROR_INTERNAL_ERROR, 1359) on a busy
# machine, a code the launcher never makes itself: a run that failed and
# shows it goes once more, in a new prefix, and says so; a real fault fails
# the second run too. Answers the last run's exit code; the caller's EXIT
# trap stays as it was.
run_under_wine() {
  local out rc=0 saved
  out=$(mktemp)
  timeout 900 "$WINE" "$@" 2>&1 | tee "$out" || rc=$?
  if [ "$rc" != 0 ] && grep -q '(os error 1359)' "$out"; then
    echo "wine could not create a process (os error 1359): running $(basename "$1") once more in a new prefix" >&2
    saved=$(trap -p EXIT)
    stop_wine_prefix
    start_wine_prefix
    eval "$saved"
    rc=0
    timeout 900 "$WINE" "$@" || rc=$?
  fi
  rm -f "$out"
  return "$rc"
}

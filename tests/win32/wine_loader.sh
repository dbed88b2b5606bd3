# shellcheck shell=bash disable=SC2034  # sets variables for the script that sources it
# Which Wine runs the Windows build here; sourced by run-wine-tests and
# screenshot. choose_wine sets
#   wine_arch    win32 or win64 (WINEARCH for a new prefix)
#   wine_loader  /usr/lib/wine/wine or /usr/lib/wine/wine64
#   wine_note    why the 64-bit build is used, or empty
# or sets wine_problem to why no Wine can run here and returns 1. The 32-bit loader is
# tried first: /usr/bin/wine always picks it when it is installed, but a
# kernel built or booted without 32-bit support cannot start it (Exec
# format error); the 64-bit loader then runs the 64-bit build.
wine32_loader=/usr/lib/wine/wine
wine64_loader=/usr/lib/wine/wine64
choose_wine() {
  wine_note="" wine_problem=""
  if [[ ! -x $wine32_loader && ! -x $wine64_loader ]]; then
    wine_problem="Wine is not installed: apt-get install wine wine64 wine32:i386"
    wine_problem+=" (after dpkg --add-architecture i386 && apt-get update)"
    return 1
  fi
  if [[ -x $wine32_loader ]] && WINEDEBUG=-all timeout 20 "$wine32_loader" --version >/dev/null 2>&1; then
    wine_arch=win32 wine_loader=$wine32_loader
    return 0
  fi
  if [[ -x $wine32_loader ]]; then
    wine_note="this host runs no 32-bit x86 processes"
  else
    wine_note="32-bit Wine is not installed (wine32:i386)"
  fi
  if [[ ! -x $wine64_loader ]]; then
    wine_problem="$wine_note, and 64-bit Wine is not installed either: apt-get install wine64"
    return 1
  fi
  wine_arch=win64 wine_loader=$wine64_loader
}

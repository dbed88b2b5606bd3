# shellcheck shell=bash disable=SC2034  # sets variables for the script that sources it
# Which Wine runs the Windows build here; sourced by run-wine-tests and
# screenshot. choose_wine picks the Wine this host can run, for a build not
# made yet; wine_for_build (below) the Wine that runs a given build. Both set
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

# build_arch DIR: win32 or win64, the machine that DIR/keylab.exe is built
# for, read from its PE header (the machine field after the "PE\0\0"
# signature, whose offset lies at byte 60); prints nothing when there is no
# such file or it is not a Windows program.
build_arch() {
  local exe=$1/keylab.exe offset
  [[ -f $exe ]] || return 0
  offset=$(od -An -tu4 -j60 -N4 "$exe" 2>/dev/null | tr -d ' ')
  [[ $offset =~ ^[0-9]+$ ]] || return 0
  [[ $(od -An -tx1 -j"$offset" -N4 "$exe" 2>/dev/null | tr -d ' ') == 50450000 ]] || return 0
  case $(od -An -tx1 -j$((offset + 4)) -N2 "$exe" 2>/dev/null | tr -d ' ') in
    4c01) echo win32 ;;
    6486) echo win64 ;;
  esac
}

# wine_for_build DIR: sets wine_arch and wine_loader for the build in DIR:
# the 32-bit loader for a 32-bit build, the 64-bit one for a 64-bit build,
# whatever this host would otherwise pick (a 64-bit program under the 32-bit
# loader fails with "Bad EXE format"). Or sets wine_problem and returns 1.
wine_for_build() {
  local dir=$1 arch
  wine_note="" wine_problem=""
  arch=$(build_arch "$dir")
  if [[ -z $arch ]]; then
    wine_problem="$dir/keylab.exe is missing or not a Windows program; build it first (README, Windows)"
    return 1
  fi
  if [[ $arch == win64 ]]; then
    if [[ ! -x $wine64_loader ]]; then
      wine_problem="$dir is a 64-bit build, and 64-bit Wine is not installed: apt-get install wine64"
      return 1
    fi
    wine_arch=win64 wine_loader=$wine64_loader
    return 0
  fi
  if ! choose_wine || [[ $wine_arch != win32 ]]; then
    wine_problem="$dir is a 32-bit build, which 32-bit Wine cannot run here"
    wine_problem+=" (${wine_note:-$wine_problem}); give a 64-bit build (README, Windows)"
    return 1
  fi
}

# Helpers the scripts share, sourced as `. "$(dirname "$0")/lib.sh"`:
#
#   script_help                   prints the calling script's help: the comment block at
#                                 its top, without the "#" marks
#   apt_install PACKAGE...        installs those of the Debian packages that are missing
#   configure_build KIND DIR [CMAKE_OPTION...]
#                                 configures a build folder of this checkout
#   build_targets DIR [TARGET...] builds targets (all when none is named), a job per core
#
# Only functions and no options of the shell: the sourcing script keeps its own.

# The checkout these scripts belong to.
talvik_repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

script_help() {
  awk 'NR > 1 && /^#/ { sub(/^# ?/, ""); print; next } NR > 1 { exit }' "$0"
}

# apt_install PACKAGE...: installs the missing ones (PACKAGE may name an architecture,
# libfoo:arm64) with the project's apt options: no questions, no recommended packages, no
# service started by a package's scripts (the scripts and tests start their own broker
# and exporter). The package lists are refreshed when apt cannot install from the ones it
# has (a fresh machine has none; an old one may name versions gone from the mirror).
# Runs apt through sudo unless it runs as root. Sets apt_installed to what it installed.
apt_install() {
  apt_installed=()
  local p
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || apt_installed+=("$p")
  done
  [ ${#apt_installed[@]} -gt 0 ] || return 0

  local sudo="" policy_added=0 status=0
  [ "$(id -u)" = 0 ] || sudo=sudo
  if [ ! -e /usr/sbin/policy-rc.d ]; then
    printf '#!/bin/sh\nexit 101\n' | $sudo tee /usr/sbin/policy-rc.d >/dev/null
    $sudo chmod +x /usr/sbin/policy-rc.d
    policy_added=1
  fi
  local install=($sudo env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends)
  if ! "${install[@]}" "${apt_installed[@]}"; then
    echo "apt_install: refreshing the package lists and trying again" >&2
    $sudo apt-get update -qq || true
    "${install[@]}" "${apt_installed[@]}" || status=$?
  fi
  if [ "$policy_added" = 1 ]; then $sudo rm -f /usr/sbin/policy-rc.d; fi
  return "$status"
}

# configure_build KIND DIR [CMAKE_OPTION...]: configures DIR (relative to the checkout,
# or absolute) from this checkout, quietly, as one of the project's builds:
#   normal   RelWithDebInfo, the tests' and the packages' build
#   asan     Debug, AddressSanitizer + UndefinedBehaviorSanitizer
#   tsan     RelWithDebInfo, ThreadSanitizer
#   arm64    RelWithDebInfo, cross-built with Debian's aarch64 toolchain
#   release  Release, with the tests' helpers and the benchmarks
#   fuzz     RelWithDebInfo with clang 14, the libFuzzer targets, no tests
# The CMAKE_OPTIONs come after the kind's own and can override them. A compiler launcher
# such as ccache is taken from CMAKE_C_COMPILER_LAUNCHER / CMAKE_CXX_COMPILER_LAUNCHER in
# the environment, as cmake does for a new folder.
configure_build() {
  local kind=$1 dir=$2
  shift 2
  local options=() env=()
  case "$kind" in
    normal) options=(-DCMAKE_BUILD_TYPE=RelWithDebInfo) ;;
    asan) options=(-DCMAKE_BUILD_TYPE=Debug -DTALVIK_SANITIZE=address) ;;
    tsan) options=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DTALVIK_SANITIZE=thread) ;;
    arm64) options=(-DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake -DCMAKE_BUILD_TYPE=RelWithDebInfo) ;;
    release) options=(-DCMAKE_BUILD_TYPE=Release -DTALVIK_TESTS=ON -DTALVIK_BENCH=ON) ;;
    fuzz) options=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DTALVIK_FUZZ=ON -DTALVIK_TESTS=OFF)
          env=(CC=clang-14 CXX=clang++-14) ;;
    *) echo "configure_build: unknown kind $kind" >&2; return 2 ;;
  esac
  (cd "$talvik_repo" && env "${env[@]}" cmake -S . -B "$dir" "${options[@]}" "$@" >/dev/null)
}

# build_targets DIR [TARGET...]: builds the named targets of DIR (relative to the
# checkout, or absolute), or all of them, with as many jobs as there are cores.
build_targets() {
  local dir=$1
  shift
  local targets=()
  [ $# -eq 0 ] || targets=(--target "$@")
  (cd "$talvik_repo" && cmake --build "$dir" -j"$(nproc)" "${targets[@]}")
}

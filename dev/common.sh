# Shared by the dev/ commands: where the build root lives and how to enter it.
# Sourced, not run.

set -euo pipefail

MOX_SRC=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
MOX_SHARED=$(cd "$MOX_SRC/.." && pwd)/shared
MOX_CACHE=${MOX_CACHE:-/var/cache/mox}
MOX_BUILD_ROOT=${MOX_BUILD_ROOT:-$MOX_CACHE/forky}
MOX_CCACHE_DIR=${MOX_CCACHE_DIR:-$(dirname "$MOX_BUILD_ROOT")/ccache}
MOX_SUITE=forky

die() { echo "${0##*/}: $*" >&2; exit 1; }

# Native when this host's apt already serves the packages (forky, sid or newer),
# or when we already run inside the build root.
mox_native() {
  [ "${MOX_NATIVE:-}" = 1 ] && return 0
  [ "${MOX_NATIVE:-}" = 0 ] && return 1
  [ -f /etc/mox-build-root ] && return 0
  local codename="" version=""
  if [ -r /etc/os-release ]; then
    codename=$(. /etc/os-release; echo "${VERSION_CODENAME:-}")
    version=$(. /etc/os-release; echo "${VERSION_ID:-}")
  fi
  case "$codename" in forky|sid|duke) return 0 ;; esac
  case "$version" in ''|*[!0-9]*) return 1 ;; esac
  [ "$version" -ge 14 ]
}

# Runs a command in the build environment: natively, or chrooted into the root
# inside a private mount namespace so that nothing stays mounted afterwards.
mox_enter() {
  if mox_native; then
    "$@"
    return
  fi
  [ -x "$MOX_BUILD_ROOT/bin/sh" ] || die "no build root at $MOX_BUILD_ROOT"
  [ "$(id -u)" = 0 ] || die "entering the build root needs root (unshare and chroot)"
  mkdir -p "$MOX_CCACHE_DIR"
  local -a envv=(PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin
                 HOME=/root LANG=C.UTF-8 CCACHE_DIR="$MOX_CCACHE_DIR"
                 MOX_SRC="$MOX_SRC" MOX_SHARED="$MOX_SHARED")
  local v
  for v in DISPLAY TERM CI $(compgen -e | grep '^MOX_' || true); do
    case "$v" in MOX_SRC|MOX_SHARED) continue ;; esac
    [ -n "${!v+x}" ] && envv+=("$v=${!v}")
  done
  local cwd=$PWD
  case "$cwd" in "$MOX_SRC"|"$MOX_SRC"/*|"$MOX_SHARED"|"$MOX_SHARED"/*) ;; *) cwd=$MOX_SRC ;; esac
  unshare --mount --propagation private -- /bin/bash -c '
    set -e
    root=$1 src=$2 shared=$3 ccache=$4 cwd=$5; shift 5
    mount --rbind /proc "$root/proc"
    mount --rbind /dev "$root/dev"
    mount --rbind /sys "$root/sys"
    for d in "$src" "$ccache"; do mkdir -p "$root$d"; mount --bind "$d" "$root$d"; done
    if [ -d "$shared" ]; then mkdir -p "$root$shared"; mount --bind "$shared" "$root$shared"; fi
    cp -f /etc/resolv.conf "$root/etc/resolv.conf" 2>/dev/null || true
    exec chroot "$root" /usr/bin/env -C "$cwd" -i "$@"
  ' mox-enter "$MOX_BUILD_ROOT" "$MOX_SRC" "$MOX_SHARED" "$MOX_CCACHE_DIR" "$cwd" "${envv[@]}" "$@"
}

# The test build is sanitised (dev/test); dev/run runs an optimised build of its own, and dev/bench
# builds the benchmarks in a third tree (Release with bench/).
MOX_BUILD_DIR=${MOX_BUILD_DIR:-$MOX_SRC/build/dev}
MOX_RUN_DIR=${MOX_RUN_DIR:-$MOX_SRC/build/run}
MOX_BENCH_DIR=${MOX_BENCH_DIR:-$MOX_SRC/build/release}

# True when the build environment has been prepared (the root exists and its packages are in).
mox_env_ready() {
  if mox_native; then
    [ -f /var/lib/mox-packages.stamp ]
  else
    [ -x "$MOX_BUILD_ROOT/bin/sh" ] && [ -f "$MOX_BUILD_ROOT/var/lib/mox-packages.stamp" ]
  fi
}

# Prepares the environment the way dev/setup does when it is missing, so that the first dev/test or
# dev/run on a fresh machine needs nothing before it.
mox_ensure_env() {
  mox_env_ready && return 0
  echo "${0##*/}: no build environment yet: preparing it (dev/setup)" >&2
  "$MOX_SRC/dev/setup" --no-build || exit
}

# Configures (once) and builds a tree inside the environment: every target, or those of MOX_TARGETS.
mox_build() {
  local dir=$1 type=$2; shift 2
  if [ ! -f "$dir/build.ninja" ]; then
    mox_enter cmake -S "$MOX_SRC" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE="$type" \
      -DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache "$@" >&2 \
      || die "cmake configure failed"
  fi
  local -a jobs=() targets=()
  [ -n "${MOX_BUILD_JOBS:-}" ] && jobs=(-j "$MOX_BUILD_JOBS")
  # shellcheck disable=SC2206
  [ -n "${MOX_TARGETS:-}" ] && targets=(--target $MOX_TARGETS)
  mox_enter cmake --build "$dir" "${jobs[@]}" "${targets[@]}" >&2 || die "build failed"
}

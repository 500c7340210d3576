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
  mox_need_root_access
  # Paths under the checkout are hashed relative to it, so that a second checkout of the tree (a
  # branch beside the first) compiles from the same cache.
  local -a envv=(PATH="$MOX_ROOT_PATH" HOME=/root LANG=C.UTF-8 CCACHE_DIR="$MOX_CCACHE_DIR"
                 CCACHE_BASEDIR="$MOX_SRC" CCACHE_NOHASHDIR=1
                 MOX_SRC="$MOX_SRC" MOX_SHARED="$MOX_SHARED")
  local v
  for v in DISPLAY TERM CI $(compgen -e | grep '^MOX_' || true); do
    case "$v" in MOX_SRC|MOX_SHARED) continue ;; esac
    [ -n "${!v+x}" ] && envv+=("$v=${!v}")
  done
  local cwd=$PWD
  case "$cwd" in "$MOX_SRC"|"$MOX_SRC"/*|"$MOX_SHARED"|"$MOX_SHARED"/*) ;; *) cwd=$MOX_SRC ;; esac
  mox_chroot_cmd "$cwd" "${envv[@]}" "$@"
  "${mox_chroot_argv[@]}"
}

MOX_ROOT_PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin

mox_need_root_access() {
  [ -x "$MOX_BUILD_ROOT/bin/sh" ] || die "no build root at $MOX_BUILD_ROOT"
  [ "$(id -u)" = 0 ] || die "entering the build root needs root (unshare and chroot)"
  mkdir -p "$MOX_CCACHE_DIR"
}

# The command line of the chroot itself, into mox_chroot_argv: from CWD, then NAME=VALUE words for
# the command's whole environment, then the command. In its environment, _ns_user ("UID:GID", with
# the groups in _ns_groups) runs the command as that user once the mounts are made, _ns_binds (one
# path a line) shows those host paths at the same place inside, and the lines of _ns_passwd and
# _ns_group are added to the root's account files for this run.
mox_chroot_cmd() {
  local cwd=$1; shift
  # Inside a chroot "/" is no mount point and cannot be made private; there the namespace copied is
  # one made private on entering the root (MOX_NATIVE=0 inside the build root runs this path).
  local propagation=private
  mountpoint -q / || propagation=unchanged
  mox_chroot_argv=(unshare --mount --propagation "$propagation" -- /bin/bash -c '
    set -e
    root=$1 src=$2 shared=$3 ccache=$4 cwd=$5; shift 5
    mount --rbind /proc "$root/proc"
    mount --rbind /dev "$root/dev"
    mount --rbind /sys "$root/sys"
    for d in "$src" "$ccache"; do mkdir -p "$root$d"; mount --bind "$d" "$root$d"; done
    if [ -d "$shared" ]; then mkdir -p "$root$shared"; mount --bind "$shared" "$root$shared"; fi
    cp -f /etc/resolv.conf "$root/etc/resolv.conf" 2>/dev/null || true
    [ -n "${_ns_user:-}" ] || exec chroot "$root" /usr/bin/env -C "$cwd" -i "$@"
    while IFS= read -r p; do
      [ -n "$p" ] || continue
      if [ -d "$p" ]; then
        mkdir -p "$root$p"
      else
        mkdir -p "$root${p%/*}"
        [ -e "$root$p" ] || : >"$root$p"
      fi
      mount --rbind "$p" "$root$p"
    done <<<"${_ns_binds:-}"
    # A copy of the account file with the lines added, mounted over it; the copy itself can go
    # at once, the mount keeps it.
    for f in passwd group; do
      add=_ns_$f
      [ -n "${!add:-}" ] || continue
      tmp=$(mktemp)
      { cat "$root/etc/$f"; printf "%s\n" "${!add}"; } >"$tmp"
      chmod 644 "$tmp"
      mount --bind "$tmp" "$root/etc/$f"
      rm -f "$tmp"
    done
    exec chroot --userspec="$_ns_user" --groups="$_ns_groups" "$root" /usr/bin/env -C "$cwd" -i "$@"
  ' mox-enter "$MOX_BUILD_ROOT" "$MOX_SRC" "$MOX_SHARED" "$MOX_CCACHE_DIR" "$cwd" "$@")
}

# The user a program of dev/run runs as: the one who called sudo, else whoever runs this.
mox_invoking_user() {
  if [ "$(id -u)" = 0 ] && [ -n "${SUDO_USER:-}" ]; then
    echo "$SUDO_USER"
  else
    id -un
  fi
}

# Whether a host path may be shown inside the root at the same place: never the root's own system
# trees (the programs need the root's, not the host's), nor the build root itself.
mox_showable_path() {
  case "$1" in
    /|/usr|/usr/*|/etc|/etc/*|/bin|/bin/*|/sbin|/sbin/*|/lib|/lib/*|/lib32|/lib32/*|/lib64|/lib64/*) return 1 ;;
    /libx32|/libx32/*|/boot|/boot/*|/proc|/proc/*|/sys|/sys/*|/dev|/dev/*|/run|/var|/opt) return 1 ;;
    "$MOX_BUILD_ROOT"|"$MOX_BUILD_ROOT"/*) return 1 ;;
  esac
  case "$MOX_BUILD_ROOT" in "$1"/*) return 1 ;; esac
  return 0
}

# Runs a program the way its user would run it natively: as the invoking user, with their HOME,
# working directory, display, audio and session sockets, and every path named on the command line
# where the program sees it. Natively that is just running it; in the build root the host paths are
# mounted at the same places and the program drops root after the mounts. The program replaces the
# calling shell, so that signals sent to it reach the program itself.
mox_run_user() {
  if mox_native; then
    exec "$@"
  fi
  mox_need_root_access
  local user entry uid gid home groups
  user=$(mox_invoking_user)
  entry=$(getent passwd "$user") || die "no account for user $user"
  IFS=: read -r _ _ uid gid _ home _ <<<"$entry"
  groups=$(id -G "$user" | tr ' ' ',')
  local runtime=${XDG_RUNTIME_DIR:-}
  # sudo leaves the session's runtime directory out of the environment; it is the user's own.
  if [ -z "$runtime" ] && [ -d "/run/user/$uid" ]; then runtime=/run/user/$uid; fi

  local -a envv=(PATH="$MOX_ROOT_PATH" HOME="$home" USER="$user" LOGNAME="$user" LANG=C.UTF-8
                 MOX_SRC="$MOX_SRC" MOX_SHARED="$MOX_SHARED")
  [ -n "$runtime" ] && envv+=(XDG_RUNTIME_DIR="$runtime")
  local v
  for v in $MOX_USER_ENV $(compgen -e | grep '^MOX_' || true); do
    case "$v" in MOX_SRC|MOX_SHARED) continue ;; esac
    [ -n "${!v+x}" ] && envv+=("$v=${!v}")
  done

  # The host's /tmp too: the X server's sockets are there, and so are files users hand to programs.
  local -a want=(/tmp "$runtime" "$home" "$PWD" "${XAUTHORITY:-}")
  [ -n "${SSH_AUTH_SOCK:-}" ] && want+=("${SSH_AUTH_SOCK%/*}")
  local a p
  for a in "$@"; do
    case "$a" in --*=*) a=${a#*=} ;; esac
    [ -n "$a" ] || continue
    case "$a" in /*) p=$a ;; *) p=$PWD/$a ;; esac
    p=$(realpath -s -m -- "$p")
    [ -e "$p" ] || continue
    [ -d "$p" ] || p=${p%/*}
    want+=("${p:-/}")
  done
  local binds="" b covered
  for p in "${want[@]}"; do
    [ -n "$p" ] && [ -e "$p" ] && mox_showable_path "$p" || continue
    covered=0
    while IFS= read -r b; do
      case "$p" in "$b"|"$b"/*) [ -n "$b" ] && covered=1 ;; esac
    done <<<"$binds"
    [ $covered = 1 ] || binds+="$p"$'\n'
  done

  # The account, when the root does not know it: ssh, for one, refuses a user it cannot look up.
  local add_passwd="" add_group="" g
  grep -q "^[^:]*:[^:]*:$uid:" "$MOX_BUILD_ROOT/etc/passwd" || add_passwd=$entry
  for g in ${groups//,/ }; do
    grep -q "^[^:]*:[^:]*:$g:" "$MOX_BUILD_ROOT/etc/group" && continue
    entry=$(getent group "$g") || continue
    add_group+=${add_group:+$'\n'}$entry
  done

  mox_chroot_cmd "$PWD" "${envv[@]}" "$@"
  exec env _ns_user="$uid:$gid" _ns_groups="$groups" _ns_binds="$binds" _ns_passwd="$add_passwd" \
    _ns_group="$add_group" "${mox_chroot_argv[@]}"
}

# In a build root, starts the calling dev/ command again through sudo when it runs without root
# (unshare and chroot need it), keeping what reaches the user's session; sudo then names the user.
mox_as_root_for_user() {
  if mox_native || [ "$(id -u)" = 0 ]; then return 0; fi
  command -v sudo >/dev/null || die "the build root needs root: run ${0##*/} as root, or install sudo"
  local keep v
  keep=$(for v in $MOX_USER_ENV XDG_RUNTIME_DIR $(compgen -e | grep '^MOX_' || true); do
           [ -n "${!v+x}" ] && echo "$v"; done | paste -sd, -)
  exec sudo ${keep:+--preserve-env="$keep"} -- "$@"
}

# What a program of the user's session reads from its environment to reach the display, the sound
# server, the session bus and the ssh agent.
MOX_USER_ENV="TERM COLORTERM DISPLAY WAYLAND_DISPLAY XAUTHORITY PULSE_SERVER PIPEWIRE_REMOTE
DBUS_SESSION_BUS_ADDRESS SSH_AUTH_SOCK"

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

# How many compiles a build runs at once: bounded by the cores and by the memory available, a
# sanitised compile of one of the tree's unity sources taking up to 1.5 GiB (an optimised one about
# 1 GiB), and shared with the other builds of this machine that are running (each takes its part).
# Arguments: available memory in KiB, cores, builds already running, sanitised (1 or 0).
mox_build_jobs_for() {
  local mem_kib=$1 cores=$2 others=$3 sanitised=$4
  local per_job_kib=$((sanitised ? 1536 * 1024 : 1024 * 1024))
  local by_mem=$((mem_kib / per_job_kib))
  local jobs=$((cores < by_mem ? cores : by_mem))
  jobs=$((jobs / (others + 1)))
  ((jobs >= 1)) || jobs=1
  echo "$jobs"
}

mox_mem_available_kib() {
  awk '/^MemAvailable:/ {print $2; found=1} END {if (!found) print 4194304}' /proc/meminfo 2>/dev/null \
    || echo 4194304
}

# The builds running now: each holds a shared lock on a file of its own in this directory while it runs.
MOX_BUILD_LOCKS=${MOX_BUILD_LOCKS:-$MOX_CACHE/builds}

mox_running_builds() {
  local n=0 f
  for f in "$MOX_BUILD_LOCKS"/*.lock; do
    [ -e "$f" ] || continue
    if flock -n -x "$f" true 2>/dev/null; then rm -f "$f"; else n=$((n + 1)); fi
  done
  echo "$n"
}

# Configures (once) and builds a tree inside the environment: every target, or those of MOX_TARGETS.
mox_build() {
  local dir=$1 type=$2; shift 2
  if [ ! -f "$dir/build.ninja" ]; then
    mox_enter cmake -S "$MOX_SRC" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE="$type" \
      -DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache "$@" >&2 \
      || die "cmake configure failed"
  fi
  local sanitised=0
  grep -q '^MOX_SANITIZE:BOOL=ON' "$dir/CMakeCache.txt" 2>/dev/null && sanitised=1
  mkdir -p "$MOX_BUILD_LOCKS" 2>/dev/null || MOX_BUILD_LOCKS=$dir
  local jobs_n=${MOX_BUILD_JOBS:-}
  if [ -z "$jobs_n" ]; then
    jobs_n=$(mox_build_jobs_for "$(mox_mem_available_kib)" "$(nproc)" "$(mox_running_builds)" "$sanitised")
  fi
  local -a targets=()
  # shellcheck disable=SC2206
  [ -n "${MOX_TARGETS:-}" ] && targets=(--target $MOX_TARGETS)
  local lock="$MOX_BUILD_LOCKS/$$.lock" log="$dir/build.log"
  local status
  # The lock is held for as long as this build runs, so that a build started beside it takes its part.
  exec {lock_fd}>"$lock"
  flock -s "$lock_fd"
  set +e
  mox_enter cmake --build "$dir" -j "$jobs_n" "${targets[@]}" 2>&1 | tee "$log" >&2
  status=${PIPESTATUS[0]}
  set -e
  exec {lock_fd}>&-
  rm -f "$lock"
  if [ "$status" != 0 ]; then
    if grep -q 'Killed signal terminated program' "$log"; then
      die "build failed: a compile was killed for lack of memory ($jobs_n compiles at once); set MOX_BUILD_JOBS to fewer (see $log)"
    fi
    die "build failed (see $log)"
  fi
}

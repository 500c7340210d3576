#!/usr/bin/env bash
# Builds a mox-node that asks nothing of the host it runs on: one statically linked executable
# with the C and C++ runtimes, OpenSSL, ngtcp2, Janet, simdjson, simdutf and liburing inside, no
# loader and no shared library. `mox remote ssh://...` uploads it to hosts where the build root's
# own mox-node cannot start (older libraries, another distribution), finding it in
# ~/.cache/mox/dist.
#
#   scripts/build-portable-node.sh [--arch x86_64|aarch64] [OUT_DIR]
#
# Writes OUT_DIR/mox-node-linux-ARCH (OUT_DIR defaults to ~/.cache/mox/dist). The build runs in
# the build root (dev/common.sh), in a tree of its own under build/; MOX_BUILD_JOBS bounds its jobs.
# aarch64 is cross-compiled with Debian's cross toolchain against arm64 packages unpacked under
# build/ (never installed into the root), and checked under qemu-aarch64.
source "$(dirname "$0")/../dev/common.sh"

arch=x86_64
out_dir=
while [ $# -gt 0 ]; do
  case "$1" in
    --arch) arch=${2:?--arch needs a value}; shift 2 ;;
    --arch=*) arch=${1#--arch=}; shift ;;
    -h|--help) sed -n '2,12p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    -*) die "unknown option $1" ;;
    *) out_dir=$1; shift ;;
  esac
done
case "$arch" in
  x86_64|amd64) arch=x86_64 ;;
  aarch64|arm64) arch=aarch64 ;;
  *) die "no portable build for linux-$arch here (linux-x86_64 and linux-aarch64 only)" ;;
esac

tree=$MOX_SRC/build/portable-linux-$arch
deps=$MOX_SRC/build/portable-deps/linux-$arch
name=mox-node-linux-$arch

# The libraries the node links, as Debian's development packages of the target carry them.
arm64_packages="libssl-dev libngtcp2-dev libngtcp2-crypto-ossl-dev libjanet-dev libsimdjson-dev libsimdutf-dev
liburing-dev libzstd-dev zlib1g-dev libcli11-dev libasio-dev"

# arm64 packages unpacked into a directory of their own, with an apt state of its own: the build
# root's package database never hears of them.
arm64_sysroot() {
  local sysroot=$deps/sysroot stamp=$deps/sysroot/.mox-packages
  [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$arm64_packages" ] && return 0
  echo "${0##*/}: unpacking arm64 packages into $sysroot" >&2
  local state=$deps/apt
  rm -rf "$state" "$sysroot"
  mkdir -p "$state/lists/partial" "$state/cache/archives/partial" "$state/debs" "$sysroot"
  : >"$state/status"
  grep -h '^deb ' /etc/apt/sources.list /etc/apt/sources.list.d/*.list 2>/dev/null >"$state/sources.list" || true
  [ -s "$state/sources.list" ] || die "no deb line in the build root's apt sources"
  local -a apt=(-o APT::Architecture=arm64 -o APT::Architectures::=arm64 -o Dir::State="$state"
                -o Dir::State::Lists="$state/lists" -o Dir::State::status="$state/status"
                -o Dir::Cache="$state/cache" -o Dir::Etc::SourceList="$state/sources.list"
                -o Dir::Etc::SourceParts=/nonexistent -o Debug::NoLocking=1)
  apt-get -qq "${apt[@]}" update >&2
  # The libraries the development packages name come too: their CMake files check for them.
  local runtime
  # shellcheck disable=SC2086
  runtime=$(apt-cache "${apt[@]}" depends --no-recommends --no-suggests $arm64_packages \
              | awk '$1 == "Depends:" && $2 ~ /^lib/ && $2 !~ /^libc6/ {print $2}' | sort -u)
  # shellcheck disable=SC2086
  (cd "$state/debs" && apt-get -qq "${apt[@]}" download $arm64_packages $runtime >&2)
  local deb
  for deb in "$state/debs"/*.deb; do dpkg-deb -x "$deb" "$sysroot"; done
  echo "$arm64_packages" >"$stamp"
}

# What runs inside the build root: the missing archives, then the node.
inner() {
  local cxx=c++ strip=strip multiarch libdir sysroot=
  local -a run=()
  local -a cmake_args=()
  if [ "$arch" = aarch64 ]; then
    if ! command -v aarch64-linux-gnu-g++ >/dev/null || ! command -v qemu-aarch64 >/dev/null; then
      DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends g++-aarch64-linux-gnu qemu-user >&2
    fi
    arm64_sysroot
    sysroot=$deps/sysroot
    cxx=aarch64-linux-gnu-g++
    strip=aarch64-linux-gnu-strip
    run=(qemu-aarch64)
    cmake_args=(-DCMAKE_TOOLCHAIN_FILE="$MOX_SRC/scripts/portable/aarch64-linux-gnu.cmake"
                -DMOX_ARM64_SYSROOT="$sysroot")
  fi
  multiarch=$($cxx -print-multiarch)
  libdir=$sysroot/usr/lib/$multiarch
  # Debian ships simdutf without an archive (and its source packages are not always to be had);
  # its headers carry the scalar kernels, which make one.
  local simdutf=$libdir/libsimdutf.a
  if [ ! -f "$simdutf" ]; then
    simdutf=$deps/lib/libsimdutf.a
    local src=$MOX_SRC/scripts/portable/simdutf_scalar.cpp
    if [ ! -f "$simdutf" ] || [ "$src" -nt "$simdutf" ]; then
      echo "${0##*/}: building a static simdutf into $deps" >&2
      mkdir -p "$deps/lib" "$deps/obj"
      $cxx -std=c++23 -O2 -fPIE ${sysroot:+-idirafter "$sysroot/usr/include"} -c "$src" -o "$deps/obj/simdutf_scalar.o"
      rm -f "$simdutf.tmp"
      ar rcs "$simdutf.tmp" "$deps/obj/simdutf_scalar.o"
      mv -f "$simdutf.tmp" "$simdutf"
    fi
  fi
  local lib
  for lib in ssl crypto ngtcp2 ngtcp2_crypto_ossl janet simdjson_static uring zstd z stdc++; do
    [ -f "$libdir/lib$lib.a" ] || [ -n "$($cxx -print-file-name="lib$lib.a" | grep /)" ] \
      || die "no static lib$lib.a for linux-$arch"
  done

  if [ ! -f "$tree/build.ninja" ]; then
    cmake -S "$MOX_SRC" -B "$tree" -G Ninja -DCMAKE_BUILD_TYPE=Release -DMOX_STATIC_NODE=ON \
      -DMOX_SIMDUTF_ARCHIVE="$simdutf" "${cmake_args[@]}" \
      -DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache >&2
  fi
  cmake --build "$tree" -j "${MOX_BUILD_JOBS:-3}" --target mox-node >&2
  $strip -o "$tree/$name.tmp" "$tree/bin/mox-node"
  # Statically linked means no program interpreter and no needed library at all.
  if readelf -lW "$tree/$name.tmp" | grep -q 'Requesting program interpreter' \
     || readelf -dW "$tree/$name.tmp" | grep -q '(NEEDED)'; then
    die "$tree/bin/mox-node is not statically linked"
  fi
  "${run[@]}" "$tree/$name.tmp" --self-check >&2 || die "the static mox-node fails its own self-check"
  mv -f "$tree/$name.tmp" "$tree/$name"
}

if [ "${MOX_PORTABLE_INNER:-}" = 1 ]; then
  inner
  exit 0
fi

if mox_native; then
  inner
else
  mox_enter env MOX_PORTABLE_INNER=1 bash "$MOX_SRC/scripts/build-portable-node.sh" --arch "$arch"
fi
out_dir=${out_dir:-${HOME:?}/.cache/mox/dist}
mkdir -p "$out_dir"
cp -f "$tree/$name" "$out_dir/.$name.tmp"
mv -f "$out_dir/.$name.tmp" "$out_dir/$name"
echo "$out_dir/$name"

#!/usr/bin/env bash
# Builds a mox-node that asks nothing of the host it runs on: one statically linked executable
# with the C and C++ runtimes, OpenSSL, ngtcp2, Janet, simdjson, simdutf and liburing inside, no
# loader and no shared library. `mox remote ssh://...` uploads it to hosts where the build root's
# own mox-node cannot start (older libraries, another distribution), finding it in
# ~/.cache/mox/dist.
#
#   scripts/build-portable-node.sh [--arch x86_64] [OUT_DIR]
#
# Writes OUT_DIR/mox-node-linux-ARCH (OUT_DIR defaults to ~/.cache/mox/dist). The build runs in
# the build root (dev/common.sh), in a tree of its own under build/; MOX_BUILD_JOBS bounds its jobs.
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
  *) die "no portable build for linux-$arch here (only linux-x86_64)" ;;
esac

tree=$MOX_SRC/build/portable-linux-$arch
deps=$MOX_SRC/build/portable-deps/linux-$arch
name=mox-node-linux-$arch

# What runs inside the build root: the missing archives, then the node.
inner() {
  local multiarch
  multiarch=$(c++ -print-multiarch)
  # Debian ships simdutf without an archive (and its source packages are not always to be had);
  # its headers carry the scalar kernels, which make one.
  local simdutf=/usr/lib/$multiarch/libsimdutf.a
  if [ ! -f "$simdutf" ]; then
    simdutf=$deps/lib/libsimdutf.a
    local src=$MOX_SRC/scripts/portable/simdutf_scalar.cpp
    if [ ! -f "$simdutf" ] || [ "$src" -nt "$simdutf" ]; then
      echo "${0##*/}: building a static simdutf into $deps" >&2
      mkdir -p "$deps/lib" "$deps/obj"
      c++ -std=c++23 -O2 -fPIE -c "$src" -o "$deps/obj/simdutf_scalar.o"
      rm -f "$simdutf.tmp"
      ar rcs "$simdutf.tmp" "$deps/obj/simdutf_scalar.o"
      mv -f "$simdutf.tmp" "$simdutf"
    fi
  fi
  local lib
  for lib in ssl crypto ngtcp2 ngtcp2_crypto_ossl janet simdjson_static uring stdc++; do
    [ -f "/usr/lib/$multiarch/lib$lib.a" ] || [ -n "$(c++ -print-file-name="lib$lib.a" | grep /)" ] \
      || die "no static lib$lib.a in the build root"
  done

  if [ ! -f "$tree/build.ninja" ]; then
    cmake -S "$MOX_SRC" -B "$tree" -G Ninja -DCMAKE_BUILD_TYPE=Release -DMOX_STATIC_NODE=ON \
      -DMOX_SIMDUTF_ARCHIVE="$simdutf" \
      -DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache >&2
  fi
  cmake --build "$tree" -j "${MOX_BUILD_JOBS:-3}" --target mox-node >&2
  strip -o "$tree/$name.tmp" "$tree/bin/mox-node"
  # Statically linked means no program interpreter and no needed library at all.
  if readelf -lW "$tree/$name.tmp" | grep -q 'Requesting program interpreter' \
     || readelf -dW "$tree/$name.tmp" | grep -q '(NEEDED)'; then
    die "$tree/bin/mox-node is not statically linked"
  fi
  "$tree/$name.tmp" --self-check >&2 || die "the static mox-node fails its own self-check"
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

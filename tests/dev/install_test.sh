#!/usr/bin/env bash
# The launchers of dev/install run the desktop as the user who installed them (the one behind sudo),
# in the directory they are started from, on a file of that user's home that a save leaves owned by
# the user, and see a file named on their command line where it is. The build root is a small one made here of this system's /usr and /etc on a tmpfs, so
# that the home and the working directory are seen inside only through the launcher's mounts, and
# the root does not know the user's account.
set -euo pipefail
src=$1 build=$2

skip() { echo "SKIP: $*"; exit 77; }
[ "$(id -u)" = 0 ] || skip "entering a build root needs root"
[ -x "$build/bin/mox" ] && [ -x "$build/bin/mox-node" ] || skip "mox and mox-node are not built in $build"
if [ -z "${_mox_install_test_ns:-}" ]; then
  # In the build root, whose mounts are private already, "/" is no mount point to make private.
  propagation=private
  mountpoint -q / || propagation=unchanged
  unshare --mount --propagation "$propagation" true 2>/dev/null || skip "no mount namespace of its own here"
  _mox_install_test_ns=1 exec unshare --mount --propagation "$propagation" -- "$BASH" "$0" "$@"
fi

fail() { echo "FAIL: $*" >&2; exit 1; }
# Polls the condition for up to 60 s.
eventually() {
  local i
  for ((i = 0; i < 600; i++)); do
    "$@" && return 0
    sleep 0.1
  done
  return 1
}

root=$build/dev-install-test/root
mkdir -p "$root"
mount -t tmpfs -o mode=755 mox-test-root "$root"
mkdir -p "$root"/{usr,etc,proc,dev,sys,tmp,var/lib}
mount --bind /usr "$root/usr"
mount --bind /etc "$root/etc"
for d in bin sbin lib lib64; do
  if [ -L "/$d" ]; then ln -s "$(readlink "/$d")" "$root/$d"; fi
done
: >"$root/var/lib/mox-packages.stamp"

# The user, known to this system only from here on (the root's /etc is bound already).
uid=4711
while getent passwd "$uid" >/dev/null || getent group "$uid" >/dev/null; do uid=$((uid + 1)); done
user=moxtest$uid
scratch=$(mktemp -d /var/tmp/mox-install-test.XXXXXX)
desktop=""
cleanup() {
  if [ -n "$desktop" ]; then kill -KILL -- "-$desktop" 2>/dev/null || true; fi
  rm -rf "$scratch"
}
trap cleanup EXIT
chmod 755 "$scratch"
home=$scratch/home/$user
for f in passwd group; do
  cp "/etc/$f" "$scratch/$f"
done
echo "$user:x:$uid:$uid:mox test:$home:/bin/sh" >>"$scratch/passwd"
echo "$user:x:$uid:" >>"$scratch/group"
mount --bind "$scratch/passwd" /etc/passwd
mount --bind "$scratch/group" /etc/group

mkdir -p "$home/notes" "$scratch/elsewhere"
printf 'old\n' >"$home/notes/todo.txt"
chown -R "$uid:$uid" "$home" "$scratch/elsewhere"

export SUDO_USER=$user MOX_NATIVE=0 MOX_BUILD_ROOT=$root MOX_RUN_DIR=$build MOX_CCACHE_DIR=$scratch/ccache
unset MOX_SOCK MOX_CTL_SOCK MOX_SETTINGS_FILE XDG_RUNTIME_DIR DISPLAY WAYLAND_DISPLAY

"$src/dev/install" --no-build >"$scratch/install.log" 2>&1 || fail "dev/install failed: $(cat "$scratch/install.log")"
for prog in mox mox-node; do
  [ -x "$home/.local/bin/$prog" ] || fail "no $prog launcher in ~/.local/bin"
  [ "$(stat -c %u "$home/.local/bin/$prog")" = "$uid" ] || fail "the $prog launcher is not the user's"
done
mox() { "$home/.local/bin/mox" "$@"; }

cd "$scratch/elsewhere"
# In a session of its own, so that what it started goes with it when the test ends early.
setsid "$home/.local/bin/mox" desktop --headless >"$build/dev-install-test/desktop.log" 2>&1 &
desktop=$!
# Running, and not just waiting to be reaped.
alive() { [ -r "/proc/$desktop/stat" ] && [ "$(sed 's/.*) //' "/proc/$desktop/stat" | cut -c1)" != Z ]; }
started() { [ -e .mox_sock ] || ! alive; }
eventually started && [ -e .mox_sock ] || fail "the desktop did not start: $(cat "$build/dev-install-test/desktop.log")"
[ "$(stat -c %u .mox_sock)" = "$uid" ] || fail "the desktop does not run as the user"

file=$home/notes/todo.txt
mox plumb "$file" >/dev/null
id=""
opened() {
  id=$(mox panel list --tsv | awk -F '\t' -v f="$file" '$6 == f { print $1 }')
  [ -n "$id" ]
}
eventually opened || fail "the file did not open by its path: $(mox panel list --tsv)"
[ "$(mox panel get "$id")" = old ] || fail "the panel does not hold the file"
mox panel update "$id" -b 'new text' >/dev/null
mox panel exec -p "$id" Put >/dev/null
saved() { [ "$(cat "$file")" = "new text" ]; }
eventually saved || fail "Put did not write the file: $(cat "$file")"
[ "$(stat -c %u:%g "$file")" = "$uid:$uid" ] || fail "the saved file is not the user's: $(stat -c %u:%g "$file")"

# The user's settings are the user's home's.
mox setting set theme light >/dev/null
[ "$(stat -c %u "$home/.config/mox/settings.cfg")" = "$uid" ] || fail "the settings are not in the user's home"

# A file named on the command line, outside the home and the working directory, is where it is.
mkdir -p "$scratch/named"
echo '(print "the named file ran")' >"$scratch/named/hello.janet"
[ "$(mox janet run "$scratch/named/hello.janet" 2>&1)" = "the named file ran" ] || fail "a file named on the command line is not seen"

mox panel exec Quit >/dev/null
ended() { ! alive; }
eventually ended || fail "the desktop did not quit"
status=0
wait "$desktop" || status=$?
desktop=""
[ "$status" = 0 ] || fail "the desktop ended with status $status: $(tail -n 20 "$build/dev-install-test/desktop.log")"
[ ! -e .mox_sock ] || fail "the desktop left its marker behind"

# The display reaches it: given a private X server's DISPLAY, the desktop opens its window there.
if ! command -v Xvfb >/dev/null || ! command -v xdotool >/dev/null; then
  echo "ok (Xvfb or xdotool missing: no display checked)"
  exit 0
fi
Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp 3>"$scratch/display" 2>"$scratch/xvfb.log" &
xvfb=$!
trap 'kill "$xvfb" 2>/dev/null || true; cleanup' EXIT
numbered() { grep -q '^[0-9]' "$scratch/display" 2>/dev/null; }
eventually numbered || fail "Xvfb did not start: $(cat "$scratch/xvfb.log")"
export DISPLAY=:$(head -n 1 "$scratch/display")
# A session's runtime directory, as a login gives one.
export XDG_RUNTIME_DIR=$scratch/run-user
mkdir -m 700 "$XDG_RUNTIME_DIR"
chown "$uid:$uid" "$XDG_RUNTIME_DIR"
setsid "$home/.local/bin/mox" desktop >"$build/dev-install-test/desktop-x11.log" 2>&1 &
desktop=$!
eventually started && [ -e .mox_sock ] || fail "the desktop did not start on $DISPLAY: $(cat "$build/dev-install-test/desktop-x11.log")"
windowed() { [ -n "$(xdotool search --name MOX 2>/dev/null)" ]; }
eventually windowed || fail "no desktop window on $DISPLAY: $(tail -n 20 "$build/dev-install-test/desktop-x11.log")"
mox panel exec Quit >/dev/null
eventually ended || fail "the windowed desktop did not quit"
# Its exit status is not looked at: under the sanitiser it counts what libX11 and libdbus, loaded
# and unloaded by the window layer, keep for the life of the process (the headless run above is
# held to its status).
desktop=""
echo "ok"

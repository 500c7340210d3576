# A private OpenSSH server for the side-by-side benchmarks: keys of its own, this user, a home of
# the caller's choosing for its sessions, and an `ssh` wrapper that reaches it without touching the
# user's own ssh configuration. Sourced; the caller owns $work and the pids array it appends to.

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

# Keys for the server and for this user, in $work.
sshd_keys() {
  [ "$(id -u)" = 0 ] && mkdir -p /run/sshd
  ssh-keygen -q -t ed25519 -N '' -f "$work/host_key"
  ssh-keygen -q -t ed25519 -N '' -f "$work/id"
  cp "$work/id.pub" "$work/authorized_keys"
}

# The server's configuration: PORT LISTEN-ADDRESS HOME (the home its sessions get).
sshd_config() {
  cat <<CFG
Port $1
ListenAddress $2
HostKey $work/host_key
PidFile none
AuthorizedKeysFile $work/authorized_keys
StrictModes no
UsePAM no
PasswordAuthentication no
PermitRootLogin yes
Subsystem sftp /usr/lib/openssh/sftp-server
SetEnv HOME=$3
CFG
}

# Writes $work/ssh, a client that uses only this run's key and asks nothing.
ssh_client() {
  cat >"$work/ssh_config" <<CFG
Host *
  IdentityFile $work/id
  IdentitiesOnly yes
  StrictHostKeyChecking no
  UserKnownHostsFile /dev/null
  LogLevel ERROR
  BatchMode yes
CFG
  chmod 600 "$work/ssh_config"
  printf '#!/bin/sh\nexec /usr/bin/ssh -F %s "$@"\n' "$work/ssh_config" >"$work/ssh"
  chmod +x "$work/ssh"
}

# Starts the loopback server: PORT HOME.
start_loopback_sshd() {
  sshd_config "$1" 127.0.0.1 "$2" >"$work/sshd_config"
  chmod 600 "$work/sshd_config"
  ssh_client
  /usr/sbin/sshd -D -f "$work/sshd_config" &
  pids+=($!)
}

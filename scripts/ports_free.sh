#!/usr/bin/env bash
# Exits with status 0 when nothing listens on the project daemon's ports,
# 7047 and 7048 (on any address); otherwise names, on standard error, each
# process that holds one with the command that stops it, and exits with 1.
# The test command runs it first: its tests that start the real daemon fail
# slowly and unclearly beside a daemon left running. Reads only /proc.
set -euo pipefail

# The listening sockets on `port` (any address, IPv4 or IPv6), as inodes,
# read from the kernel's tables: no tool needed that setup.sh installs.
listening_inodes() {
  local hex table
  hex="$(printf '%04X' "$1")"
  for table in /proc/net/tcp /proc/net/tcp6; do
    [ -r "$table" ] || continue
    awk -v port=":$hex" '$4 == "0A" && substr($2, length($2) - 4) == port { print $10 }' "$table"
  done
}

held=0
for port in 7047 7048; do
  for inode in $(listening_inodes "$port"); do
    held=1
    owner="$(find /proc/[0-9]*/fd -lname "socket:\[$inode\]" 2>/dev/null | head -n 1 | cut -d/ -f3 || true)"
    if [ -n "$owner" ]; then
      command_line="$(tr '\0\n' '  ' < "/proc/$owner/cmdline" 2>/dev/null | sed 's/ $//' || true)"
      echo "$0: port $port is held by process $owner ($command_line)." >&2
      echo "  Stop it with: kill $owner   (a zarp-project-daemon stops within 2 s), then run the tests again." >&2
    else
      echo "$0: port $port is held by a process that this user cannot see (another user's)." >&2
      echo "  Stop it as its owner, then run the tests again." >&2
    fi
  done
done
if [ "$held" = 1 ]; then
  echo "$0: the tests that start the project daemon need 127.0.0.1:7047 and 7048 free." >&2
  exit 1
fi


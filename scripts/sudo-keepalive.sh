# shellcheck shell=bash disable=SC2034  # keepalive is read by the script that sources this
# Sourced by the scripts that start the test servers: as a user other than
# root, asks for sudo once, now (the servers start later, where sudo cannot
# prompt), and keeps it fresh in the background. Sets `keepalive` to that
# background job's pid; the caller kills it on exit.
#
#   sudo_for_servers NAME WHAT   (WHAT: why root is needed, for the messages)
keepalive=
sudo_for_servers() {
  local name=$1 what=$2
  [ "$(id -u)" != 0 ] || return 0
  if ! command -v sudo >/dev/null; then
    echo "$name: $what, which needs root (and so does installing missing packages). Run this as root," \
      "or install sudo and allow $(id -un) to use it." >&2
    exit 1
  fi
  if ! sudo -v; then
    echo "$name: sudo refused; the test servers and their account need root" >&2
    exit 1
  fi
  (while sleep 60; do sudo -n -v || exit 0; done) </dev/null >/dev/null 2>&1 &
  keepalive=$!
}

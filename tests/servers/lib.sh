# shellcheck shell=bash
# Shared by start-all, stop-all and the checks beside them (sourced, not run).
#
# Every state folder DIR gets its own test account, named after DIR, so test
# runs in two build folders never share a password or a home and one run's
# start never disturbs another's servers. The account lives only while its
# servers run: stop-all removes it with its home, which leaves /etc/passwd,
# /etc/shadow and /etc/group as they were (locking it instead would leave one
# dead account behind per build folder ever tested).

servers_marker="Wendmark test servers"

# The account of DIR (an absolute path): "wendmark-" and 10 hex digits.
servers_account() {
  printf 'wendmark-%s\n' "$(printf '%s' "$1" | sha256sum | cut -c1-10)"
}

servers_home() {
  printf '/home/%s\n' "$1"
}

# DIR as an absolute path without symbolic links, also when it does not exist
# (yet), so start-all and stop-all name the same account.
servers_dir() {
  realpath -m -- "$1"
}

# Returns only when running as root. Otherwise runs SCRIPT again through
# sudo, telling it the uid that runs the tests, and exits with its status.
# sudo must not prompt here, in the middle of ctest's run (there may be no
# terminal at all): scripts/test.sh asks once at its start and keeps the
# permission fresh.
servers_as_root() {  # NAME WHY SCRIPT ARGS...
  local name=$1 why=$2 script=$3
  shift 3
  [ "$(id -u)" = 0 ] && return 0
  if ! command -v sudo >/dev/null; then
    echo "$name: needs root ($why); run it as root," \
      "or install sudo and allow $(id -un) to use it" >&2
    exit 1
  fi
  if ! sudo -n true 2>/dev/null; then
    echo "$name: needs root ($why), and sudo wants a" \
      "password: run 'sudo -v' first (scripts/test.sh does), then try again" >&2
    exit 1
  fi
  exec sudo -n -- bash "$script" --tests-uid "$(id -u)" "$@"
}

# Prints "uid gid" of the account when it exists and is ours (made for DIR
# by start-all); fails, saying why, when the name is taken by someone else.
servers_account_ids() {  # NAME
  local entry uid gid gecos home
  entry=$(getent passwd "$1") || return 1
  IFS=: read -r _ _ uid gid gecos home _ <<<"$entry"
  if [ "$gecos" != "$servers_marker" ] || [ "$home" != "$(servers_home "$1")" ]; then
    echo "account $1 exists but was not made by the test servers ($entry): left alone" >&2
    return 2
  fi
  echo "$uid $gid"
}

# Runs a command with its standard error held back unless it fails: useradd
# and userdel warn about what is intended here (a shared uid above the
# range for system accounts, a shared uid that is "in use").
servers_quiet() {
  local err status=0
  err=$("$@" 2>&1 >/dev/null) || status=$?
  [ "$status" = 0 ] || printf '%s\n' "$err" >&2
  return "$status"
}

# Removes the account and its home; nothing happens when there is none.
# Needs root, and the servers stopped (their sessions run as the account).
servers_remove_account() {  # NAME
  local name=$1 home ids found=0 status=0 uid first
  home=$(servers_home "$name")
  ids=$(servers_account_ids "$name") || found=$?
  [ "$found" = 2 ] && return 1
  if [ "$found" = 0 ]; then
    uid=${ids% *}
    # Locked and without a shell first: if the removal fails, at least
    # nobody can log in with it.
    usermod --lock --expiredate 1 --shell /usr/sbin/nologin "$name" >/dev/null || status=1
    # An account that shares the uid of the user running the tests looks
    # "in use" to userdel while that user has processes: force only then.
    first=$(getent passwd "$uid" | cut -d: -f1)
    if [ "$first" != "$name" ]; then
      servers_quiet userdel --force "$name" || status=1
    else
      servers_quiet userdel "$name" || status=1
    fi
  fi
  # The home's name comes from DIR's hash, so whatever is there is ours,
  # even when an earlier removal stopped half-way.
  rm -rf --one-file-system -- "$home" || status=1
  return "$status"
}

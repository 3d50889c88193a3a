#!/usr/bin/env bash
# Installs the Debian packages a build (and, with --test or --bench, a test or
# benchmark run) needs. Idempotent: does nothing when all are present. Only
# the installation needs root: run by another user, it asks sudo for it.
set -euo pipefail
self=$(cd "$(dirname "$0")" && pwd)/$(basename "$0")

want_test=0
want_bench=0
want_ui=0
for a in "$@"; do
  case "$a" in
    --test) want_test=1 ;;
    --bench) want_test=1; want_bench=1 ;;
    --ui) want_ui=1 ;;
    *) echo "install-deps: unknown option $a" >&2; exit 2 ;;
  esac
done

pkgs=(build-essential cmake ninja-build pkg-config libssl-dev libssh-dev
      libcurl4-openssl-dev nlohmann-json3-dev libfmt-dev libgtest-dev libgmock-dev)
# The desktop's keyring (the Secret Service), for the key of stored passwords.
pkgs+=(libsecret-1-dev)
# The XML reader for sites imported from other clients' files.
pkgs+=(libpugixml-dev)
if [ "$want_ui" = 1 ] || [ "$want_test" = 1 ]; then
  # The window, and fonts for every language's captions: DejaVu for Latin,
  # Cyrillic and Arabic, WenQuanYi Micro Hei for Chinese and Korean.
  pkgs+=(qt6-base-dev fonts-dejavu-core fonts-wqy-microhei)
fi
if [ "$want_test" = 1 ]; then
  # Servers the engine tests start on loopback, the fuzzer's compiler, and
  # libsodium for the second FTP server, which is unpacked (not installed)
  # because Debian's FTP servers conflict with each other.
  pkgs+=(xvfb xauth vsftpd openssh-server openssh-sftp-server openssl clang clang-format libclang-rt-14-dev
         libsodium23 passwd procps iproute2 dpkg-dev curl)
  # ssh-keygen for the SSH servers' host keys; sftp and sshpass for the
  # start-up's login check and check-two-runs.
  pkgs+=(openssh-client sshpass)
  # The services' tests run their HTTPS server with Python's standard library.
  pkgs+=(python3)
  # A keyring of the tests' own in a private D-Bus session.
  pkgs+=(gnome-keyring dbus-daemon dbus-bin)
  # The desktop entry's validator and the icon's renderer, for client/desktop/check.
  pkgs+=(desktop-file-utils librsvg2-bin)
fi
if [ "$want_bench" = 1 ]; then
  # OpenSSH's sftp is a peer in the SFTP rows, driven through sshpass.
  pkgs+=(curl lftp openssh-client sshpass time)
fi

list_missing() {
  missing=()
  local p
  for p in "${pkgs[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
      missing+=("$p")
    fi
  done
}

list_missing
[ "${#missing[@]}" -gt 0 ] || exit 0

if [ "$(id -u)" != 0 ]; then
  if ! command -v sudo >/dev/null; then
    echo "install-deps: missing packages: ${missing[*]}. Installing them needs root: run this as root," \
      "or install sudo and allow $(id -un) to use it." >&2
    exit 1
  fi
  echo "install-deps: installing ${missing[*]} (as root, through sudo)" >&2
  exec sudo -- bash "$self" "$@"
fi

# Two runs may install at once: one waits for the other, then sees what it
# installed, and neither removes the policy file below while the other uses it.
lock_dir=/run/lock
[ -d "$lock_dir" ] || lock_dir=/tmp
exec 8>>"$lock_dir/wendmark-install-deps.lock"
flock 8
list_missing
[ "${#missing[@]}" -gt 0 ] || exit 0

# Installing a server package must not start a system-wide service: the
# tests start their own instances on their own ports.
if [ ! -e /usr/sbin/policy-rc.d ]; then
  printf '#!/bin/sh\nexit 101\n' > /usr/sbin/policy-rc.d
  chmod 755 /usr/sbin/policy-rc.d
  trap 'rm -f /usr/sbin/policy-rc.d' EXIT
fi
export DEBIAN_FRONTEND=noninteractive
apt-get update -o DPkg::Lock::Timeout=600
apt-get install -y --no-install-recommends -o DPkg::Lock::Timeout=600 "${missing[@]}"

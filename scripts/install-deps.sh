#!/usr/bin/env bash
# Installs the Debian packages a build (and, with --test or --bench, a test or
# benchmark run) needs. Idempotent: does nothing when all are present.
set -euo pipefail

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

pkgs=(build-essential cmake ninja-build pkg-config libssl-dev libssh2-1-dev
      libcurl4-openssl-dev nlohmann-json3-dev libfmt-dev libgtest-dev libgmock-dev)
if [ "$want_ui" = 1 ]; then
  pkgs+=(qt6-base-dev)
fi
if [ "$want_test" = 1 ]; then
  # Servers the engine tests start on loopback, the fuzzer's compiler, and
  # libsodium for the second FTP server, which is unpacked (not installed)
  # because Debian's FTP servers conflict with each other.
  pkgs+=(vsftpd openssh-server openssh-sftp-server openssl clang clang-format libclang-rt-14-dev
         libsodium23 passwd procps iproute2 dpkg-dev curl)
fi
if [ "$want_bench" = 1 ]; then
  pkgs+=(curl lftp sshpass time)
fi

missing=()
for p in "${pkgs[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ "${#missing[@]}" -gt 0 ]; then
  if [ "$(id -u)" != 0 ]; then
    echo "install-deps: missing packages: ${missing[*]}; run as root" >&2
    exit 1
  fi
  # Installing a server package must not start a system-wide service: the
  # tests start their own instances on their own ports.
  if [ ! -e /usr/sbin/policy-rc.d ]; then
    printf '#!/bin/sh\nexit 101\n' > /usr/sbin/policy-rc.d
    chmod 755 /usr/sbin/policy-rc.d
    trap 'rm -f /usr/sbin/policy-rc.d' EXIT
  fi
  export DEBIAN_FRONTEND=noninteractive
  apt-get update
  apt-get install -y --no-install-recommends "${missing[@]}"
fi

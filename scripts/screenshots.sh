#!/usr/bin/env bash
# Makes the README's pictures of the main window, docs/screenshots/
# main-window-en.png and main-window-zh.png (Chinese shows the translation
# and its fonts best): the real window, under Xvfb, connected to the test
# servers on 127.0.0.1 and inside a folder of a small made-up web site, with
# one file selected; overwrite-question-en.png, the question a download
# asks when the file is already there; transfer-en.png, the window while
# three backups come down under a speed limit.
#
#   bash scripts/screenshots.sh      (WENDMARK_BUILD_DIR may name the build)
#
# Run it as yourself, like scripts/test.sh: the build and the window run as
# you; installing missing packages and starting the servers (with their
# account) go through sudo. Run as root, it never calls sudo.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source=scripts/sudo-keepalive.sh
. "$root/scripts/sudo-keepalive.sh"
build=${WENDMARK_BUILD_DIR:-$root/build}
out=$root/docs/screenshots
# A fixed place, so the paths and the account name in the pictures stay the
# same from one run to the next.
state=$build/screenshots
# The local side lives at a neutral place that the pictures show (never the
# build folder), fixed for the same reason.
shots=${TMPDIR:-/tmp}/wendmark-screenshots

servers_started=0
finish() {
  if [ "$servers_started" = 1 ]; then
    bash "$root/tests/servers/stop-all" "$state/servers" >/dev/null || true
    rm -rf "$state" "$shots"
  fi
  if [ -n "$keepalive" ]; then kill "$keepalive" 2>/dev/null || true; fi
}
trap finish EXIT
trap 'exit 130' INT TERM

sudo_for_servers screenshots "the test servers run under an account of their own"

bash "$root/scripts/install-deps.sh" --test

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DWENDMARK_UI=ON >/dev/null
cmake --build "$build" -j2 --target wendmark_screenshot

# Leftovers of an interrupted run: its servers, then its files.
bash "$root/tests/servers/stop-all" "$state/servers" >/dev/null
rm -rf "$state"
mkdir -p "$state/servers"
servers_started=1
bash "$root/tests/servers/start-all" "$state/servers" >"$state/servers.log" 2>&1 ||
  { cat "$state/servers.log" >&2; exit 1; }
env_value() { sed -n "s/^$1=//p" "$state/servers/env"; }
user=$(env_value FTP_USER)
home=$(env_value FTP_HOME)
port=$(env_value VSFTPD_PLAIN_PORT)
FTP_PASS=$(env_value FTP_PASS)
export FTP_PASS

# size NAME BYTES: a file of that size (sparse: only the listing sees it).
size() { truncate -s "$2" "$1"; }

# The server: a small web site beside backups and photos.
(
  cd "$home"
  mkdir -p backups photos/2024-summer site/css site/images site/js
  printf 'Files for the new site go to site/; backups are made nightly.\n' >README.txt
  size backups/site-2024-11-30.tar.gz 48213760
  size backups/site-2024-12-31.tar.gz 49021952
  size backups/database-2024-12-31.sql.gz 7340032
  size photos/2024-summer/beach.jpg 3145728
  size photos/2024-summer/harbour.jpg 2831155
  cd site
  size index.html 14520
  size about.html 8213
  size contact.html 5120
  size blog.html 22687
  size robots.txt 68
  size sitemap.xml 3412
  size favicon.ico 15086
  size site-archive-2024.zip 19608371
  size css/styles.min.css 48731
  size images/logo.png 49152
  size images/hero-banner.jpg 734003
  size js/app.bundle.js 319488
)
# The servers' account owns what it serves (a user's run shares its uid).
[ "$(id -u)" != 0 ] || chown -R "$user:" "$home"

# The local side: a home with a few documents.
local_home=$shots/home/sam
rm -rf "$shots"
mkdir -p "$local_home/Documents/drafts" "$local_home/Downloads"
(
  cd "$local_home/Documents"
  size budget-2025.ods 24576
  size holiday-photo.jpg 2411724
  size notes.md 3890
  size presentation.odp 1258291
  size drafts/site-texts.odt 18944
)
# An older, shorter index.html already downloaded: the question offers Resume.
size "$local_home/Downloads/index.html" 9216

mkdir -p "$out"
# shoot INDEX NAME [OPTION...]: one picture, the window in the catalogue's
# language INDEX.
shoot() {
  local language=$1 name=$2
  shift 2
  xvfb-run -a -s "-screen 0 1280x1024x24" \
    "$build/client/wendmark_screenshot" --port "$port" --user "$user" --language "$language" \
    --home "$local_home" --out "$out/$name.png" "$@"
  echo "screenshots: wrote $out/$name.png"
}
shoot 0 main-window-en --folder /site --select index.html --local "$local_home/Documents"
shoot 1 main-window-zh --folder /site --select index.html --local "$local_home/Documents"
shoot 0 overwrite-question-en --folder /site --select index.html --local "$local_home/Downloads" \
  --scene overwrite
explicit_port=$(env_value VSFTPD_EXPLICIT_PORT)
sshd_port=$(env_value SSHD_PORT)
shoot 0 certificate-question-en --port "$explicit_port" --scene certificate
shoot 0 host-key-question-en --port "$sshd_port" --scene hostkey
shoot 0 transfer-en --folder /backups --local "$local_home/Downloads" --scene transfer --speed 4096 \
  --select site-2024-11-30.tar.gz,site-2024-12-31.tar.gz,database-2024-12-31.sql.gz

#!/usr/bin/env bash
# Installs what building, running and testing need on Debian 12: only what is missing.
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(
  build-essential cmake ninja-build pkg-config git
  libsqlite3-dev libcurl4-openssl-dev libtorrent-rasterbar-dev libssl-dev libarchive-dev
  libidn2-dev libblkid-dev
  nlohmann-json3-dev libfmt-dev
  libgtk-3-dev libwebkit2gtk-4.1-dev libayatana-appindicator3-dev
  libgtest-dev libgmock-dev googletest libcpp-httplib-dev
  ffmpeg yt-dlp xdg-utils
  xvfb xauth dbus dbus-x11 fonts-noto-core fonts-noto-color-emoji xdotool xclip trayer
  chromium
  openssl sqlite3 aria2
  bindfs ntfs-3g exfat-fuse exfatprogs fuse3 xfsprogs
)

sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then sudo_cmd=(sudo); fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
# Node.js may come from elsewhere on a developer's machine; Debian's own is enough.
if ! command -v node >/dev/null 2>&1 || ! command -v npm >/dev/null 2>&1; then
  missing+=(nodejs npm)
fi

if [ "${#missing[@]}" -gt 0 ]; then
  echo "installing: ${missing[*]}"
  "${sudo_cmd[@]}" apt-get update
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y --no-install-recommends "${missing[@]}"
fi

# The page's packages, pinned by package-lock.json.
if [ -f app/ui/package-lock.json ]; then
  stamp=app/ui/node_modules/.kolv-lock-stamp
  if [ ! -f "$stamp" ] || ! cmp -s app/ui/package-lock.json "$stamp"; then
    (cd app/ui && npm ci --no-audit --no-fund)
    cp app/ui/package-lock.json "$stamp"
  fi
fi

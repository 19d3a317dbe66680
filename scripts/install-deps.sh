#!/usr/bin/env bash
# Installs the Debian packages ZorimTalk needs to build, test and run; only what is missing.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config git
  qt6-base-dev qt6-base-dev-tools qt6-websockets-dev qt6-declarative-dev
  qml6-module-qtquick qml6-module-qtquick-controls qml6-module-qtquick-layouts
  qml6-module-qtquick-window qml6-module-qtquick-templates qml6-module-qtqml-workerscript qml6-module-qtqml-models
  qcoro-qt6-dev libquazip1-qt6-dev qtkeychain-qt6-dev
  qt6-multimedia-dev libqt6multimedia6 qt6-svg-dev libqt6svg6
  pulseaudio pulseaudio-utils
  libsecret-1-0 gnome-keyring dbus
  bluez python3-dbusmock
  libssl-dev libsqlite3-dev libicu-dev nlohmann-json3-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  clang libclang-rt-14-dev curl ccache python3
  fonts-noto-core fonts-noto-cjk
  # mDNS at run time; the tests run their own daemon inside a network namespace.
  avahi-daemon avahi-utils iproute2
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  echo "All build dependencies are installed."
  exit 0
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
echo "Installing: ${missing[*]}"
$SUDO apt-get update -q
DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"

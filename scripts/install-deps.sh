#!/usr/bin/env bash
# Installs the Debian 12 packages the client, its tools and its tests need (only the missing ones).
set -euo pipefail

PACKAGES=(
    g++ cmake ninja-build pkg-config ccache
    qt6-base-dev qt6-base-dev-tools qt6-svg-dev qt6-httpserver-dev qt6-qpa-plugins
    qcoro-qt6-dev
    qtkeychain-qt6-dev libsecret-1-0 gnome-keyring dbus dbus-x11
    librlottie-dev
    nlohmann-json3-dev
    libssl-dev
    fonts-dejavu-core fonts-wqy-microhei
    openvpn iproute2 iputils-ping openssl util-linux
    xvfb xauth imagemagick
    ca-certificates curl python3
)

missing=()
for p in "${PACKAGES[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
        missing+=("$p")
    fi
done

if [ ${#missing[@]} -eq 0 ]; then
    exit 0
fi

echo "Installing: ${missing[*]}"
SUDO=""
if [ "$(id -u)" -ne 0 ]; then
    SUDO="sudo"
fi
$SUDO apt-get update -qq
DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"

#!/usr/bin/env bash
# Installs every Debian package the build, the program and the tests use.
# Safe to run again: apt skips what is already there.
set -euo pipefail

PACKAGES=(
  build-essential g++ cmake ninja-build ccache pkg-config git
  libgtest-dev libgmock-dev libbenchmark-dev
  libzstd-dev libxxhash-dev libspdlog-dev libfmt-dev
  libimgui-dev libsdl2-dev libcurl4-openssl-dev
  libvulkan-dev libvulkan-volk-dev vulkan-validationlayers vulkan-tools
  glslang-dev glslang-tools spirv-tools spirv-headers
  mesa-vulkan-drivers chromium-common
  clang libclang-rt-14-dev
  xvfb xauth xdotool x11-apps
  libssl-dev openssl
  fonts-roboto-unhinted libstb-dev libdbus-1-dev dbus-daemon
  g++-aarch64-linux-gnu qemu-user
)

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi

missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

if [ ${#missing[@]} -eq 0 ]; then
  echo "install-deps: all packages present"
  exit 0
fi

echo "install-deps: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -q
$SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"

#!/usr/bin/env bash
# Installs every Debian package that building, testing and benchmarking need,
# then configures and builds (everything, or only BUILD_TARGET when set).
# Safe to run again: apt and CMake skip what is done.
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(
  build-essential g++ cmake ninja-build pkg-config git
  libicu-dev nlohmann-json3-dev libtomlplusplus-dev
  libfmt-dev libspdlog-dev libcurl4-openssl-dev libssl-dev openssl
  libgtest-dev libgmock-dev libbenchmark-dev
  procps iproute2 util-linux
  libimgui-dev libglfw3-dev libgl-dev libgl1-mesa-dri libx11-dev libfontconfig-dev libstb-dev
  fonts-dejavu-core fonts-noto-cjk fonts-noto-core libxrandr-dev
  xvfb xauth openbox xdotool x11-utils x11-xkb-utils imagemagick
  libxtst-dev libxdamage-dev libxext-dev
  libsdbus-c++-dev dbus dbus-x11 python3-dbus python3-gi trayer xdg-utils xclip
  fcitx5 fcitx5-chinese-addons
  libglib2.0-dev librsvg2-dev libjpeg62-turbo-dev shared-mime-info adwaita-icon-theme hicolor-icon-theme
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if ((${#missing[@]})); then
  sudo_cmd=()
  [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  "${sudo_cmd[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

build_dir=${BUILD_DIR:-build}
build_type=${BUILD_TYPE:-RelWithDebInfo}
cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE="$build_type" ${CMAKE_ARGS:-}
cmake --build "$build_dir" ${BUILD_TARGET:+--target "$BUILD_TARGET"}

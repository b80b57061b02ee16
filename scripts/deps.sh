# Installs the Debian packages given as arguments when any of them is missing.
# Sourced by the other scripts; needs root (or sudo) only when it installs.
ensure_packages() {
  local missing=()
  local pkg
  for pkg in "$@"; do
    dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed' ||
      missing+=("$pkg")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  echo "installing: ${missing[*]}"
  local sudo=()
  [ "$(id -u)" -eq 0 ] || sudo=(sudo)
  "${sudo[@]}" apt-get update
  DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y --no-install-recommends "${missing[@]}"
}

BUILD_PACKAGES=(g++ cmake ninja-build pkg-config libopencv-dev libopencv-contrib-dev zlib1g-dev
  libdeflate-dev libspng-dev libjpeg62-turbo-dev libtiff-dev libwebp-dev libavformat-dev
  libavcodec-dev libswscale-dev libavutil-dev)
# The Python module and its tests, for Debian's interpreter.
PYTHON_PACKAGES=(python3 python3-dev pybind11-dev python3-pybind11 python3-numpy python3-opencv
  python3-pytest python3-distributed)

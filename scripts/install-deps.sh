#!/usr/bin/env bash
# Installs the Debian packages that building and testing need. Safe to run again at any time: it
# only installs what is missing, and uses sudo when not run as root.
set -euo pipefail

packages=(
  cmake ninja-build g++ pkg-config    # the build
  googletest libgtest-dev             # the tests
  clang libclang-rt-14-dev            # the fuzzers (libFuzzer) and their sanitizers
  libvterm-dev                        # the terminal tests (an independent terminal emulator)
  libsdl2-dev                         # the driver's audio device
  libsndfile1-dev libsamplerate0-dev  # sound files: rendering songs, loading PCM sounds
  python3                             # tools/sjis-literal
  locales                             # the shell tests make Japanese locales from its sources
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=()
[ "$(id -u)" -eq 0 ] || sudo=(sudo)
echo "install-deps: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
"${sudo[@]}" apt-get update -qq
"${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"

#!/usr/bin/env bash
# Installs from Debian's packages whatever the build, the tests and the demo
# need and this machine does not have yet. Safe to run again.
set -euo pipefail

packages=(
  cmake ninja-build make g++ libgtest-dev git   # host build and unit tests; a release records its commit
  clang libclang-rt-dev                         # fuzzing
  g++-mingw-w64-i686-win32 g++-mingw-w64-x86-64-win32 binutils-mingw-w64-i686 binutils-mingw-w64-x86-64
  wine wine64 wine32:i386                       # running the PE32 deliverable and its x86-64 twin
  python3 python3-pefile                        # reading the built images
  python3-asn1crypto python3-cryptography python3-openssl  # reading and checking signatures, their timestamps and chains
  osslsigncode openssl faketime                 # signing, the signing test's certificates, a timestamp server's clock set back
  bubblewrap                                    # the verifier's rebuild, in a sandbox
  strace                                        # the tests count what a tool opens
  icoutils jq                                   # the verifying page's recipe with standard tools alone
  softhsm2 libengine-pkcs11-openssl opensc      # a token standing in for the publisher's (PKCS#11)
  util-linux mount                              # setpriv, mount: the permission and full-disk cases
  exfat-fuse exfatprogs fusefat dosfstools      # USB sticks' file systems, for the release's output folder
  samba smbnetfs iproute2                       # a Windows share (Samba through FUSE), served in a network namespace
  xvfb x11-apps netpbm xdotool xclip            # the diagnostic report's window on a screen: its screenshot, Ctrl+C, the clipboard
)

sudo=""
[[ $(id -u) -eq 0 ]] || sudo=sudo

# wine32 comes from the i386 half of the archive.
if ! dpkg --print-foreign-architectures | grep -qx i386; then
  echo "Adding the i386 architecture for wine32" >&2
  $sudo dpkg --add-architecture i386
fi

missing=()
for package in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'ok installed' || missing+=("$package")
done
if ((${#missing[@]})); then
  echo "Installing: ${missing[*]}" >&2
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${missing[@]}" >/dev/null
fi

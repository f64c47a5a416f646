#!/usr/bin/env bash
# Debian 12's own osslsigncode (2.5-4), which a fresh Debian 12 installs,
# unpacked into the folder $1 beside this machine's (never installed over
# it): $1/bin/osslsigncode, for the tests to run the signing and
# verifying families with it first on PATH. Made once; safe to run again.
set -euo pipefail
folder=$1
version=2.5-4
[[ -x $folder/bin/osslsigncode ]] && exit 0
rm -rf "$folder"
mkdir -p "$folder/download"
cd "$folder/download"
# Its version is on Debian's mirrors; the package lists may not be yet.
apt-get download "osslsigncode=$version" >/dev/null 2>&1 ||
  { apt-get update -qq && apt-get download "osslsigncode=$version" >/dev/null; }
dpkg-deb -x osslsigncode_"$version"_*.deb "$folder/unpacked"
mkdir -p "$folder/bin"
ln -s "$folder/unpacked/usr/bin/osslsigncode" "$folder/bin/osslsigncode"
"$folder/bin/osslsigncode" --version | grep -q "^osslsigncode 2\.5\b"

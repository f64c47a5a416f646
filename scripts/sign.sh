#!/usr/bin/env bash
# Signs a built launcher with Authenticode (osslsigncode), then verifies the
# signed copy. The build itself is left as it is. scripts/sign.sh --help
# tells how.
set -euo pipefail

usage() {
  cat <<'EOF'
Usage: scripts/sign.sh --cert CERT.p12 (--password-file FILE | --password-env NAME)
                       [--timestamp URL] [--ca-file CA.pem] [--description TEXT] IN.exe OUT.exe

Signs a copy of IN.exe with the code-signing certificate CERT.p12 (SHA-256),
verifies it, and writes it to OUT.exe, making OUT.exe's folder if it is
missing. OUT.exe is only written when signing and verification both
succeeded, and then whole; IN.exe is left as it is.

  --cert CERT.p12       the certificate and its private key, as a PKCS#12 file
  --password-file FILE  read the certificate's password from FILE
  --password-env NAME   read it from the environment variable NAME (never
                        from the command line, where other users of the
                        machine can read it)
  --timestamp URL       an RFC 3161 timestamp server, so the signature stays
                        valid after the certificate expires
  --ca-file CA.pem      what verification trusts (default: the system's
                        certificates)
  --description TEXT    the program's name that Windows shows in its prompts
  --help                this text
EOF
}

fail() {
  echo "sign.sh: $*" >&2
  exit 1
}

cert="" password_file="" password_env="" timestamp="" ca_file="" description=""
while (($#)); do
  case "$1" in
    --cert) cert=${2:?}; shift 2 ;;
    --password-file) password_file=${2:?}; shift 2 ;;
    --password-env) password_env=${2:?}; shift 2 ;;
    --timestamp) timestamp=${2:?}; shift 2 ;;
    --ca-file) ca_file=${2:?}; shift 2 ;;
    --description) description=${2:?}; shift 2 ;;
    -h | --help) usage; exit 0 ;;
    --*) fail "unknown option $1 (see --help)" ;;
    *) break ;;
  esac
done
(($# == 2)) || fail "give the program to sign and the signed copy to write: IN.exe OUT.exe"
in=$1 out=$2

command -v osslsigncode >/dev/null || fail "osslsigncode is not installed (apt-get install osslsigncode)"
[[ -f $in ]] || fail "no program to sign: $in"
[[ -f $cert ]] || fail "no certificate (--cert CERT.p12): '${cert}'"
[[ -z $ca_file || -f $ca_file ]] || fail "no such CA file: $ca_file"
if [[ -n $password_file && -n $password_env ]] || [[ -z $password_file && -z $password_env ]]; then
  fail "give the password with exactly one of --password-file FILE and --password-env NAME"
fi
if [[ -n $password_file ]]; then
  [[ -r $password_file ]] || fail "cannot read the password file: $password_file"
else
  [[ -n ${!password_env+set} ]] || fail "the environment variable $password_env is not set"
fi
[[ $(realpath -m "$in") != $(realpath -m "$out") ]] || fail "write the signed copy to another file than $in"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
chmod 700 "$work"
if [[ -z $password_file ]]; then
  # printf is a shell builtin: the password shows in no process's arguments.
  password_file=$work/password
  (umask 077 && printf '%s' "${!password_env}" >"$password_file")
fi

sign=(osslsigncode sign -pkcs12 "$cert" -readpass "$password_file" -h sha256 -in "$in" -out "$work/signed.exe")
[[ -z $description ]] || sign+=(-n "$description")
[[ -z $timestamp ]] || sign+=(-ts "$timestamp")
"${sign[@]}" >"$work/sign.log" 2>&1 || { cat "$work/sign.log" >&2; fail "signing $in failed (see above)"; }

verify=(osslsigncode verify -in "$work/signed.exe")
[[ -z $ca_file ]] || verify+=(-CAfile "$ca_file")
"${verify[@]}" >"$work/verify.log" 2>&1 || { cat "$work/verify.log" >&2; fail "the signed copy does not verify"; }

out_dir=$(dirname -- "$out")
if [[ ! -d $out_dir ]]; then
  mkdir -p -- "$out_dir" || fail "cannot make the folder for the signed copy: $out_dir"
  echo "Made the folder $out_dir for the signed copy"
fi
# Copied beside OUT.exe first, then renamed over it in one step: OUT.exe is
# never half written, even when the copy fails on a full disk.
partial=$(mktemp -- "$out_dir/.sign.XXXXXX") || fail "cannot write in $out_dir"
trap 'rm -rf "$work"; rm -f -- "$partial"' EXIT
cp -- "$work/signed.exe" "$partial" || fail "cannot write the signed copy in $out_dir"
chmod 644 -- "$partial"
mv -f -- "$partial" "$out" || fail "cannot write the signed copy to $out"
echo "Signed and verified: $out"

#!/usr/bin/env bash
# Signs a built launcher with Authenticode (osslsigncode), with a key on a
# token or HSM (PKCS#11) or in a PKCS#12 file, timestamps the signature, then
# verifies the signed copy. The build itself is left as it is.
# scripts/sign.sh --help tells how.
set -euo pipefail

usage() {
  cat <<'EOF'
Usage: scripts/sign.sh KEY [--timestamp URL]... [--ca-file CA.pem] [--description TEXT] IN.exe OUT.exe

where KEY is either a key on a token or HSM, reached through its vendor's
PKCS#11 library:
         --pkcs11-module LIBRARY --key KEY-URI (--cert-uri CERT-URI | --cert-file CERT.pem)
         (--pin-file FILE | --pin-env NAME)
or a certificate and its key in a PKCS#12 file (certificates issued before
June 2023, and tests):
         --cert CERT.p12 (--password-file FILE | --password-env NAME)

Signs a copy of IN.exe (SHA-256), timestamps it, verifies it, and writes it
to OUT.exe, making OUT.exe's folder if it is missing. OUT.exe is only written
when signing, timestamping and verification all succeeded, and then whole;
IN.exe is left as it is. A diagnostic build (LAUNCHER_TRACE=ON) is refused.

  --pkcs11-module LIBRARY  the token's PKCS#11 library (a .so file)
  --key KEY-URI         the private key on the token, as a PKCS#11 URI
                        (pkcs11:token=...;object=...;type=private)
  --cert-uri CERT-URI   the certificate on the token, as a PKCS#11 URI
  --cert-file CERT.pem  the certificate as a file (PEM or DER), with the
                        chain up to the issuer's root if it has one
  --pin-file FILE       read the token's PIN from FILE
  --pin-env NAME        read it from the environment variable NAME
  --cert CERT.p12       the certificate and its private key, as a PKCS#12 file
  --password-file FILE  read the PKCS#12 file's password from FILE
  --password-env NAME   read it from the environment variable NAME
  --timestamp URL       an RFC 3161 timestamp server, so the signature stays
                        valid after the certificate expires; give it more
                        than once to try servers in order, until one answers
  --ca-file CA.pem      the root that the signature's certificate chains to,
                        for verification, when it is not one the system trusts:
                        a throwaway test certificate's own. A certificate from
                        a public certificate authority needs none. The
                        timestamp is always checked against the system's.
  --description TEXT    the program's name that Windows shows in its prompts
  --help                this text

A PIN or password is never taken from the command line, nor from a URI on
it, where other users of the machine can read it.
EOF
}

fail() {
  echo "sign.sh: $*" >&2
  exit 1
}

cert="" password_file="" password_env="" ca_file="" description=""
module="" key="" cert_uri="" cert_file="" pin_file="" pin_env=""
timestamps=()
while (($#)); do
  case "$1" in
    --cert) cert=${2:?}; shift 2 ;;
    --password-file) password_file=${2:?}; shift 2 ;;
    --password-env) password_env=${2:?}; shift 2 ;;
    --pkcs11-module) module=${2:?}; shift 2 ;;
    --key) key=${2:?}; shift 2 ;;
    --cert-uri) cert_uri=${2:?}; shift 2 ;;
    --cert-file) cert_file=${2:?}; shift 2 ;;
    --pin-file) pin_file=${2:?}; shift 2 ;;
    --pin-env) pin_env=${2:?}; shift 2 ;;
    --timestamp) timestamps+=("${2:?}"); shift 2 ;;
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
# Only the trace build imports the debugger's output calls.
imports_trace_calls() {
  /usr/bin/python3 - "$1" <<'PY'
import sys
import pefile
try:
    image = pefile.PE(sys.argv[1], fast_load=True)
except pefile.PEFormatError:
    sys.exit(1)  # not a program: osslsigncode says so
image.parse_data_directories(directories=[pefile.DIRECTORY_ENTRY["IMAGE_DIRECTORY_ENTRY_IMPORT"]])
names = {call.name for dll in getattr(image, "DIRECTORY_ENTRY_IMPORT", []) for call in dll.imports}
sys.exit(0 if names & {b"OutputDebugStringA", b"OutputDebugStringW"} else 1)
PY
}
/usr/bin/python3 -c "import pefile" 2>/dev/null || fail "python3-pefile is not installed (scripts/setup.sh installs it)"
if imports_trace_calls "$in"; then
  fail "$in is a diagnostic build (LAUNCHER_TRACE=ON), which is not for players: build it again without" \
    "-DLAUNCHER_TRACE=ON, as the publisher's commands in docs/releasing.md do"
fi
[[ -z $ca_file || -f $ca_file ]] || fail "no such CA file: $ca_file"
[[ $(realpath -m "$in") != $(realpath -m "$out") ]] || fail "write the signed copy to another file than $in"

# Exactly one of a file and an environment variable holds the secret; a
# file is used as it is, a variable written to a private file, with printf,
# a shell builtin: the secret shows in no process's arguments.
secret_file() {
  local what=$1 file=$2 variable=$3 file_option=$4 env_option=$5
  if [[ -n $file && -n $variable ]] || [[ -z $file && -z $variable ]]; then
    fail "give the $what with exactly one of $file_option FILE and $env_option NAME"
  fi
  if [[ -n $file ]]; then
    [[ -r $file ]] || fail "cannot read the $what file: $file"
    secret=$file
  else
    [[ -n ${!variable+set} ]] || fail "the environment variable $variable is not set"
    secret=$work/secret
    (umask 077 && printf '%s' "${!variable}" >"$secret")
  fi
}

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
chmod 700 "$work"

if [[ -n $module ]]; then
  [[ -z $cert && -z $password_file && -z $password_env ]] ||
    fail "give either a token (--pkcs11-module) or a PKCS#12 file (--cert), not both"
  [[ -f $module ]] || fail "no PKCS#11 library at $module: name your token's or HSM's library (its vendor's .so)"
  engines=$(openssl version -e | sed -n 's/^ENGINESDIR: "\(.*\)"$/\1/p')
  [[ -f $engines/pkcs11.so ]] ||
    fail "the PKCS#11 engine for OpenSSL is not installed (apt-get install libengine-pkcs11-openssl)"
  [[ $key == pkcs11:* ]] || fail "name the key on the token as a PKCS#11 URI (--key pkcs11:...): '$key'"
  for uri in "$key" "$cert_uri"; do
    [[ $uri != *pin-value=* && $uri != *pin-source=* ]] ||
      fail "a URI on the command line carries no PIN: give it with --pin-file or --pin-env"
  done
  if [[ -n $cert_uri && -n $cert_file ]] || [[ -z $cert_uri && -z $cert_file ]]; then
    fail "give the certificate with exactly one of --cert-uri CERT-URI and --cert-file CERT.pem"
  fi
  [[ -z $cert_file || -f $cert_file ]] || fail "no certificate file: $cert_file"
  [[ -z $cert_uri || $cert_uri == pkcs11:* ]] || fail "name the certificate on the token as a PKCS#11 URI: '$cert_uri'"
  secret_file PIN "$pin_file" "$pin_env" --pin-file --pin-env
  sign=(osslsigncode sign -pkcs11module "$module" -key "$key" -readpass "$secret")
  if [[ -n $cert_uri ]]; then sign+=(-pkcs11cert "$cert_uri"); else sign+=(-certs "$cert_file"); fi
else
  [[ -z $key && -z $cert_uri && -z $cert_file && -z $pin_file && -z $pin_env ]] ||
    fail "a key on a token needs its library: --pkcs11-module LIBRARY"
  [[ -f $cert ]] || fail "no certificate (--cert CERT.p12, or a token with --pkcs11-module): '${cert}'"
  secret_file password "$password_file" "$password_env" --password-file --password-env
  sign=(osslsigncode sign -pkcs12 "$cert" -readpass "$secret")
fi
sign+=(-h sha256 -in "$in")
[[ -z $description ]] || sign+=(-n "$description")

# What went wrong with the key, the certificate or the PIN, in a sentence.
key_problem() {
  local log=$1
  if grep -q "PIN incorrect\|CKR_PIN_INCORRECT\|CKR_PIN_LEN_RANGE" "$log"; then
    echo "the token refused the PIN (wrong PIN)"
  elif grep -q "Unable to load module\|Unable to load PKCS#11 module" "$log"; then
    echo "cannot load the PKCS#11 library $module: $(grep -m1 -v "Unable to load" "$log" | grep -m1 -F "$module" || true)"
  elif grep -q "The private key was not found" "$log"; then
    echo "no private key on the token at $key"
  elif grep -q "The certificate was not found" "$log"; then
    echo "no certificate on the token at $cert_uri"
  elif grep -q "key values mismatch" "$log"; then
    echo "the certificate ${cert_file:-$cert_uri} does not match the key $key"
  elif grep -q "mac verify failure\|Failed to parse PKCS#12\|Invalid password" "$log"; then
    echo "cannot open $cert: wrong password, or not a PKCS#12 file"
  else
    echo "signing $in failed: $(tail -n 3 "$log" | tr '\n' ' ')"
  fi
}

# What a timestamp server did instead of answering with a timestamp.
timestamp_problem() {
  local log=$1 url=$2
  if grep -q "Connection refused\|connect error\|timed out\|Timeout\|Name or service not known\|Could not resolve" "$log"; then
    echo "the timestamp server $url did not answer"
  else
    echo "the timestamp server $url did not answer with an RFC 3161 timestamp:" \
      "$(grep -m1 "unexpected content type\|error" "$log" || tail -n 1 "$log")"
  fi
}

signed=$work/signed.exe
if ((${#timestamps[@]} == 0)); then
  "${sign[@]}" -out "$signed" >"$work/sign.log" 2>&1 || fail "$(key_problem "$work/sign.log")"
else
  # Public timestamp servers are sometimes down: each is tried in turn.
  # The key is tried first without one, so that a key problem is told as
  # such and not as every server's.
  "${sign[@]}" -out "$work/untimed.exe" >"$work/sign.log" 2>&1 || fail "$(key_problem "$work/sign.log")"
  problems=()
  for url in "${timestamps[@]}"; do
    rm -f "$signed"
    if "${sign[@]}" -ts "$url" -out "$signed" >"$work/timestamp.log" 2>&1; then
      problems=()
      break
    fi
    problems+=("$(timestamp_problem "$work/timestamp.log" "$url")")
    echo "sign.sh: ${problems[-1]}; trying the next server" >&2
  done
  ((${#problems[@]} == 0)) || fail "no timestamp: $(printf '%s; ' "${problems[@]}")add a server that answers," \
    "or sign without --timestamp knowing that the signature then ends with the certificate"
fi

verify=(osslsigncode verify -in "$signed")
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
cp -- "$signed" "$partial" || fail "cannot write the signed copy in $out_dir"
chmod 644 -- "$partial"
mv -f -- "$partial" "$out" || fail "cannot write the signed copy to $out"
echo "Signed${timestamps:+, timestamped} and verified: $out"

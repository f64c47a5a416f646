#!/usr/bin/env bash
# Signs a built launcher with Authenticode (osslsigncode), with a key on a
# token or HSM (PKCS#11) or in a PKCS#12 file, timestamps the signature, then
# verifies the signed copy with the checks every publisher's tool shares
# (signature.py). The build itself is left as it is.
# scripts/sign.sh --help tells how.
set -euo pipefail

usage() {
  cat <<'EOF'
Usage: scripts/sign.sh KEY --timestamp URL [--timestamp URL]... [OPTIONS] IN.exe OUT.exe

where KEY is either a key on a token or HSM, reached through its vendor's
PKCS#11 library:
         --pkcs11-module LIBRARY --key KEY-URI (--cert-uri CERT-URI | --cert-file CERT.pem)
         [--pin-file FILE | --pin-env NAME]
or a certificate and its key in a PKCS#12 file (certificates issued before
June 2023, and tests):
         --cert CERT.p12 (--password-file FILE | --password-env NAME)

Signs a copy of IN.exe (SHA-256), timestamps it, verifies it, and writes it
to OUT.exe, making OUT.exe's folder if it is missing. Verified means all of
it: the signature and its chain to a trusted root, the SHA-256 digest, the
timestamp's signature and chain, and that the copy, its signature taken
off, is byte for byte IN.exe. OUT.exe is only written when signing,
timestamping and verification all succeeded, and then whole; IN.exe is
left as it is. A diagnostic build (LAUNCHER_TRACE=ON) is refused, and so is
a build with the project's placeholder packages, icon or texts.

  --pkcs11-module LIBRARY  the token's PKCS#11 library (a .so file)
  --key KEY-URI         the private key on the token, as a PKCS#11 URI
                        (pkcs11:token=...;object=...;type=private)
  --cert-uri CERT-URI   the certificate on the token, as a PKCS#11 URI
  --cert-file CERT.pem  the certificate as a file (PEM or DER)
  --chain-file CHAIN.pem  the intermediate certificates between the
                        certificate and its authority's root, added to the
                        signature when the certificate (on the token, or
                        in its file) comes without them
  --pin-file FILE       read the token's PIN from FILE
  --pin-env NAME        read it from the environment variable NAME; with
                        neither, no PIN is given (a token whose library
                        logs in by itself, as some cloud HSMs' do)
  --cert CERT.p12       the certificate and its private key, as a PKCS#12 file
  --password-file FILE  read the PKCS#12 file's password from FILE
  --password-env NAME   read it from the environment variable NAME
  --timestamp URL       an RFC 3161 timestamp server, so the signature stays
                        valid after the certificate expires; give it more
                        than once to try servers in order, until one answers
  --timestamp-timeout SECONDS  how long each server may take to answer
                        before the next is tried (default 30)
  --ca-file CA.pem      the root that the signature's certificate chains to,
                        for verification, when it is not one the system trusts:
                        a throwaway test certificate's own. A certificate from
                        a public certificate authority needs none.
  --tsa-ca-file CA.pem  the same for the timestamp: the root of a private
                        timestamp authority. A public one's needs none.
  --description TEXT    the program's name that Windows shows in its prompts
  --accept-placeholders sign a build with the project's placeholders (tests)
  --help                this text

A PIN or password is never taken from the command line, nor from a URI on
it, where other users of the machine can read it.
EOF
}

fail() {
  echo "sign.sh: $*" >&2
  exit 1
}

# The lines a check printed of FILE, each without its "FILE: " and indented.
told_of() {
  local file=$1 line
  while IFS= read -r line; do
    printf '  %s\n' "${line#"$file: "}"
  done
}

cert="" password_file="" password_env="" ca_file="" tsa_ca_file="" description="" signer_cert=""
module="" key="" cert_uri="" cert_file="" chain_file="" pin_file="" pin_env=""
timestamps=() timestamp_timeout=30 accept_placeholders=""
while (($#)); do
  case "$1" in
    --cert) cert=${2:?}; shift 2 ;;
    --password-file) password_file=${2:?}; shift 2 ;;
    --password-env) password_env=${2:?}; shift 2 ;;
    --pkcs11-module) module=${2:?}; shift 2 ;;
    --key) key=${2:?}; shift 2 ;;
    --cert-uri) cert_uri=${2:?}; shift 2 ;;
    --cert-file) cert_file=${2:?}; shift 2 ;;
    --chain-file) chain_file=${2:?}; shift 2 ;;
    --pin-file) pin_file=${2:?}; shift 2 ;;
    --pin-env) pin_env=${2:?}; shift 2 ;;
    --timestamp) timestamps+=("${2:?}"); shift 2 ;;
    --timestamp-timeout) timestamp_timeout=${2:?}; shift 2 ;;
    --ca-file) ca_file=${2:?}; shift 2 ;;
    --tsa-ca-file) tsa_ca_file=${2:?}; shift 2 ;;
    --accept-placeholders) accept_placeholders=--accept-placeholders; shift ;;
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
/usr/bin/python3 -c "import pefile" 2>/dev/null || fail "python3-pefile is not installed (scripts/setup.sh installs it)"
# A diagnostic build, or one with the placeholders, is never for players.
tools=$(dirname -- "${BASH_SOURCE[0]}")
if ! refusals=$(/usr/bin/python3 "$tools/check_image.py" --for-players "$in" $accept_placeholders); then
  fail "$in is not signed, as no player should get it:
$(told_of "$in" <<<"$refusals")
  (--accept-placeholders signs a build with the project's placeholders, to try signing)"
fi
((${#timestamps[@]})) || fail "give a timestamp server (--timestamp URL): without one the signature ends with" \
  "the certificate, at most 460 days after it was issued, and the launcher then shows as unsigned"
[[ $timestamp_timeout =~ ^[1-9][0-9]*$ ]] ||
  fail "--timestamp-timeout takes a whole number of seconds: '$timestamp_timeout'"
[[ -z $chain_file || -f $chain_file ]] || fail "no chain file: $chain_file"
[[ -z $tsa_ca_file || -f $tsa_ca_file ]] || fail "no such timestamp CA file: $tsa_ca_file"
[[ -z $ca_file || -f $ca_file ]] || fail "no such CA file: $ca_file"
[[ $(realpath -m "$in") != $(realpath -m "$out") ]] || fail "write the signed copy to another file than $in"

# Exactly one of a file and an environment variable holds the secret (at
# most one where it may be left out). A file is used as it is, and must be
# the publisher's alone, as ssh wants of a key. A variable's value reaches
# the signing tool through a pipe that the tool reads as its password file
# (with_secret): it is never written to a disk, so no kill, not even one
# that runs no clean-up, can leave it there, and it shows in no process's
# arguments.
secret_file() {
  local what=$1 file=$2 variable=$3 file_option=$4 env_option=$5 optional=${6:-}
  secret="" secret_variable=""
  if [[ -n $file && -n $variable ]] || [[ -z $file && -z $variable && -z $optional ]]; then
    fail "give the $what with exactly one of $file_option FILE and $env_option NAME"
  fi
  [[ -n $file || -n $variable ]] || return 0
  if [[ -n $file ]]; then
    [[ -r $file ]] || fail "cannot read the $what file: $file"
    (( (8#$(stat -L -c '%a' -- "$file") & 8#077) == 0 )) ||
      fail "the $what file $file may be read by others (mode $(stat -L -c '%a' -- "$file")): make it yours" \
        "alone (chmod 600 '$file')"
    secret=$file
  else
    [[ -n ${!variable+set} ]] || fail "the environment variable $variable is not set"
    secret_variable=$variable
  fi
}

# Runs COMMAND..., then -readpass and the secret where there is one: a
# file as it is, a variable's value through a pipe of its own for this run.
with_secret() {
  if [[ -n $secret_variable ]]; then
    "$@" -readpass <(printf '%s' "${!secret_variable}")
  elif [[ -n $secret ]]; then
    "$@" -readpass "$secret"
  else
    "$@"
  fi
}

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# A signal ends the script through its EXIT trap, so no copy of the program
# outlives it (a kill that runs no trap leaves this folder, which holds no
# secret).
trap 'exit 1' HUP INT TERM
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
      fail "a URI on the command line carries no PIN: give it with --pin-file or --pin-env ($uri)"
  done
  if [[ -n $cert_uri && -n $cert_file ]] || [[ -z $cert_uri && -z $cert_file ]]; then
    fail "give the certificate with exactly one of --cert-uri CERT-URI and --cert-file CERT.pem"
  fi
  [[ -z $cert_file || -f $cert_file ]] || fail "no certificate file: $cert_file"
  [[ -z $cert_uri || $cert_uri == pkcs11:* ]] || fail "name the certificate on the token as a PKCS#11 URI: '$cert_uri'"
  secret_file PIN "$pin_file" "$pin_env" --pin-file --pin-env optional
  sign=(osslsigncode sign -pkcs11module "$module" -key "$key")
  if [[ -n $cert_uri ]]; then sign+=(-pkcs11cert "$cert_uri"); else sign+=(-certs "$cert_file"); fi
  signer_cert=$cert_file
else
  [[ -z $key && -z $cert_uri && -z $cert_file && -z $pin_file && -z $pin_env ]] ||
    fail "a key on a token needs its library: --pkcs11-module LIBRARY"
  [[ -f $cert ]] || fail "no certificate (--cert CERT.p12, or a token with --pkcs11-module): '${cert}'"
  secret_file password "$password_file" "$password_env" --password-file --password-env
  sign=(osslsigncode sign -pkcs12 "$cert")
  # The certificate alone, no secret: the signed copy must carry it.
  signer_cert=$work/signer.pem
  if [[ -n $secret_variable ]]; then
    openssl pkcs12 -in "$cert" -nokeys -clcerts -passin "file:"<(printf '%s' "${!secret_variable}") \
      -out "$signer_cert" 2>/dev/null || signer_cert=""
  else
    openssl pkcs12 -in "$cert" -nokeys -clcerts -passin "file:$secret" -out "$signer_cert" 2>/dev/null ||
      signer_cert=""
  fi
fi
[[ -z $chain_file ]] || sign+=(-ac "$chain_file")
sign+=(-h sha256 -in "$in")
[[ -z $description ]] || sign+=(-n "$description")

# A field of a PKCS#11 URI, its percent-encoding undone.
uri_field() {
  local value
  value=$(sed -n "s/^pkcs11:\(.*[;]\)\{0,1\}$2=\([^;?]*\).*/\2/p" <<<"$1")
  printf '%b' "${value//%/\\x}"
}

# Whether the token of --key holds a public-key object of the key's label:
# its public objects need no PIN to be listed.
token_has_public_key() {
  local token object
  token=$(uri_field "$key" token) object=$(uri_field "$key" object)
  [[ -n $token && -n $object ]] || return 0
  pkcs11-tool --module "$module" --token-label "$token" --list-objects --type pubkey 2>/dev/null |
    grep -qxF "  label:      $object"
}

# What went wrong with the key, the certificate or the PIN, in a sentence.
key_problem() {
  local log=$1
  if grep -q "PIN incorrect\|CKR_PIN_INCORRECT\|CKR_PIN_LEN_RANGE" "$log"; then
    echo "the token refused the PIN (wrong PIN)"
  elif [[ -n $module && -z $secret && -z $secret_variable ]] &&
    grep -q "The private key was not found\|CKR_USER_NOT_LOGGED_IN\|login" "$log"; then
    echo "the token refused to sign without a PIN (a token shows no private key at $key before a login):" \
      "give it with --pin-file or --pin-env, unless the token's library logs in by itself"
  elif grep -q "Unable to load module\|Unable to load PKCS#11 module" "$log"; then
    echo "cannot load the PKCS#11 library $module: $(grep -m1 -v "Unable to load" "$log" | grep -m1 -F "$module" || true)"
  elif grep -q "The private key was not found" "$log"; then
    echo "no private key on the token at $key"
  elif grep -q "The certificate was not found" "$log"; then
    echo "no certificate on the token at $cert_uri"
  elif grep -q "key values mismatch" "$log" && [[ -n $module ]] && ! token_has_public_key; then
    echo "the token has no public-key object beside the private key $key, which OpenSSL's PKCS#11 engine needs" \
      "to use an ECDSA key (the certificate may well match it): put the key's public key on the token with" \
      "the private key's label and id (pkcs11-tool --write-object PUBLIC.der --type pubkey --label ... --id ...)"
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
# Verified means all of it, checked where every publisher's tool checks it,
# against the certificate the copy was signed with where there is a file of it.
check=(/usr/bin/python3 "$tools/check_signed.py" "$in" "$signed")
[[ -z $ca_file ]] || check+=(--ca-file "$ca_file")
[[ -z $tsa_ca_file ]] || check+=(--tsa-ca-file "$tsa_ca_file")
[[ -z $signer_cert ]] || check+=(--signer-cert "$signer_cert")

# The key is tried first without a timestamp, so that a key problem is told
# as such and not as every server's.
with_secret "${sign[@]}" -out "$work/untimed.exe" >"$work/sign.log" 2>&1 || fail "$(key_problem "$work/sign.log")"
# Public timestamp servers are sometimes down, one may take the request and
# never answer, and one may answer with a timestamp that does not verify
# (its certificate, its clock): each is given a bounded time, in turn, and
# judged on its own answer.
problems=() stamped=""
for ((n = 0; n < ${#timestamps[@]}; n++)); do
  url=${timestamps[n]}
  rm -f "$signed"
  started=$EPOCHREALTIME status=0
  # --foreground keeps the bounded call in this script's process group,
  # so that Ctrl-C, or whatever ends the group, ends it too.
  with_secret timeout --foreground --kill-after=5 "$timestamp_timeout" "${sign[@]}" -ts "$url" -out "$signed" \
    >"$work/timestamp.log" 2>&1 || status=$?
  if ((status == 0)); then
    took=$(awk -v from="$started" -v to="$EPOCHREALTIME" 'BEGIN { printf "%.2f", to - from }')
    verified=0
    "${check[@]}" >"$work/verify.log" 2>&1 || verified=$?
    if ((verified == 0)); then
      stamped="Timestamped by $url in $took s"
      break
    elif ((verified == 3)); then  # only the timestamp is at fault
      problems+=("the timestamp server $url answered with a timestamp that does not verify: $(
        sed "s|^$signed: ||" "$work/verify.log" | paste -sd ';' -)")
    else
      fail "the signed copy does not verify, so it is not written:
$(told_of "$signed" <"$work/verify.log")"
    fi
  elif ((status == 124 || status == 137)); then  # timeout's own: the time ran out
    problems+=("the timestamp server $url did not answer within $timestamp_timeout s")
  else
    problems+=("$(timestamp_problem "$work/timestamp.log" "$url")")
  fi
  if ((n + 1 < ${#timestamps[@]})); then
    echo "sign.sh: ${problems[-1]}; trying the next server" >&2
  fi
done
[[ -n $stamped ]] ||
  fail "no timestamp that verifies: $(printf '%s; ' "${problems[@]}")add a server that answers with one"
echo "$stamped"

out_dir=$(dirname -- "$out")
if [[ ! -d $out_dir ]]; then
  # Readable by all, whatever the umask, as the copy in it is.
  mkdir -p -m 755 -- "$out_dir" || fail "cannot make the folder for the signed copy: $out_dir"
  echo "Made the folder $out_dir for the signed copy"
fi
# Copied beside OUT.exe first, then renamed over it in one step: OUT.exe is
# never half written, even when the copy fails on a full disk.
partial=$(mktemp -- "$out_dir/.sign.XXXXXX") || fail "cannot write in $out_dir"
trap 'rm -rf "$work"; rm -f -- "$partial"' EXIT
cp -- "$signed" "$partial" || fail "cannot write the signed copy in $out_dir"
chmod 644 -- "$partial"
mv -f -- "$partial" "$out" || fail "cannot write the signed copy to $out"
echo "Signed, timestamped and verified: $out"
told_of "$signed: verified" <"$work/verify.log"

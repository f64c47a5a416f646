#!/usr/bin/env bash
# Signs a built launcher with Authenticode, with a key on a token or HSM
# (PKCS#11) or in a PKCS#12 file, timestamps it, and verifies the signed
# copy: publishing/sign_command.py, over the code release.py signs with in
# its own process. publishing/sign.sh --help tells how.
exec /usr/bin/python3 "$(dirname -- "${BASH_SOURCE[0]}")/sign_command.py" "$@"

#!/usr/bin/python3
"""Checks a signed copy of the launcher, signed by any tool on any machine
(a cloud signing service through Windows' signing tool, osslsigncode,
sign.sh), against the program that was built and checked:

    check_signed.py BUILT.exe SIGNED.exe [--ca-file ROOTS.pem] [--tsa-ca-file ROOTS.pem]
                    [--signer-cert CERT.pem | --signer-cert SHA256]

It fails, naming each failure, unless SIGNED.exe is signed with SHA-256,
unchanged since, its certificate chains to a trusted root (the system's, or
--ca-file's for a test certificate), it carries an RFC 3161 timestamp that
verifies (against the system's roots, or --tsa-ca-file's for a private
authority), and, its signature taken off, it is byte for byte BUILT.exe;
with --signer-cert, unless it is signed with that certificate (a PEM or
DER file, or its SHA-256 fingerprint in hex, colons allowed), as Windows'
signing tool checks with `signtool verify /sha1`.

Exit status: 0 verified; 1 not; 3 not, only for its timestamp, which
another timestamp server's answer may mend; 2 the command was wrong.
"""

import argparse
import pathlib
import re
import shutil
import sys

import signature


def arguments(argv):
    parser = argparse.ArgumentParser(prog="check_signed.py", description=__doc__.split("\n\n")[0])
    parser.add_argument("built", type=pathlib.Path, help="the program as built and checked (BUILT.exe)")
    parser.add_argument("signed", type=pathlib.Path, help="its signed copy (SIGNED.exe)")
    parser.add_argument("--ca-file", type=pathlib.Path,
                        help="roots to trust for the signer in place of the system's (a test certificate's)")
    parser.add_argument("--tsa-ca-file", type=pathlib.Path,
                        help="roots to trust for the timestamp in place of the system's (a private authority's)")
    parser.add_argument("--signer-cert",
                        help="the certificate the copy must be signed with: a file, or its SHA-256 fingerprint")
    return parser.parse_args(argv)


# A SHA-256 fingerprint as openssl and Windows show it: 64 hex digits, with
# or without a colon between each two.
FINGERPRINT = re.compile(r"^[0-9A-Fa-f]{2}(:?[0-9A-Fa-f]{2}){31}$")


def signer_hash(given):
    """The SHA-256 of the expected signer's certificate named by |given| (a
    file, or a fingerprint), as hex; or None, with why, when it names none."""
    if FINGERPRINT.match(given) and not pathlib.Path(given).exists():
        return given.replace(":", "").lower(), None
    if not pathlib.Path(given).is_file():
        return None, "no signer's certificate at %s (give a file, or its SHA-256 fingerprint)" % given
    found = signature.certificate_hash(given)
    return (found, None) if found else (None, "%s holds no certificate" % given)


def main(argv):
    args = arguments(argv)
    if not shutil.which("osslsigncode"):
        print("check_signed.py: osslsigncode is not installed (apt-get install osslsigncode)", file=sys.stderr)
        return 2
    for what, path in (("built program", args.built), ("signed copy", args.signed), ("CA file", args.ca_file),
                       ("timestamp CA file", args.tsa_ca_file)):
        if path is not None and not path.is_file():
            print("check_signed.py: no %s at %s" % (what, path), file=sys.stderr)
            return 2
    expected = None
    if args.signer_cert is not None:
        expected, why = signer_hash(args.signer_cert)
        if why:
            print("check_signed.py: %s" % why, file=sys.stderr)
            return 2
    verdict = signature.verify(args.signed, args.built, args.ca_file, args.tsa_ca_file, signer_hash=expected)
    for problem in verdict.problems:
        print("%s: %s" % (args.signed, problem))
    if verdict.problems:
        return 3 if verdict.problems == verdict.timestamp_problems else 1
    print("%s: %s" % (args.signed, signature.described(verdict.facts, args.built, expected is not None)))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))

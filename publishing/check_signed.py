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

import sys

# A clone stays as it was cloned: no byte-code caches in it.
sys.dont_write_bytecode = True

import argparse  # noqa: E402
import pathlib  # noqa: E402

import signature  # noqa: E402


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


def main(argv):
    args = arguments(argv)
    expected, wrong = signature.call_problem({
        "built program": args.built, "signed copy": args.signed, "CA file": args.ca_file,
        "timestamp CA file": args.tsa_ca_file}, args.signer_cert)
    wrong = wrong or signature.roots_problem(args.ca_file, args.tsa_ca_file)
    if wrong:
        print("check_signed.py: %s" % wrong, file=sys.stderr)
        return 2
    # Signed by any tool: its certificates in the order it wrote them.
    verdict = signature.verify(args.signed, args.built, args.ca_file, args.tsa_ca_file, signer_hash=expected,
                               as_released=False)
    for problem in verdict.problems:
        print("%s: %s" % (args.signed, problem))
    if verdict.problems:
        return 3 if verdict.problems == verdict.timestamp_problems else 1
    print("%s: %s" % (args.signed, signature.described(verdict.facts, args.built, expected is not None)))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))

#!/usr/bin/env python3
"""Signs a copy of the PE32 deliverable as a publisher would, with
publishing/sign.sh, a throwaway self-signed code-signing certificate and a
timestamp server of the test's own on 127.0.0.1, and checks the result:
osslsigncode verifies it, its resources (packages, icon, version block) are
those of the unsigned program, a byte changed after signing makes
verification fail, and a wrong or missing password stops the script with a
message and no signed file.

    check_signing.py SOURCE_DIR UNSIGNED.exe WORK_DIR

Leaves the signed copy in WORK_DIR/signed/launcher.exe for the Wine case
that runs it.
"""

import os
import pathlib
import shutil
import subprocess
import sys

import pefile

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[2] / "publishing"))  # the publisher's tools
import pe_image
import signing_lab
from findings import Findings

PASSWORD = 'a "pass" word; $HOME'


def run(command, **kwargs):
    return subprocess.run([str(part) for part in command], capture_output=True, text=True, **kwargs)


def make_certificate(work):
    """A self-signed code-signing certificate: (CERT.p12, its password file,
    the certificate as PEM, to trust)."""
    key, pem, p12, password = work / "key.pem", work / "cert.pem", work / "cert.p12", work / "password"
    signing_lab.private_file(password, PASSWORD)
    made = run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", pem,
                "-days", "2", "-subj", "/CN=Launcher test publisher",
                "-addext", "extendedKeyUsage=codeSigning", "-addext", "keyUsage=digitalSignature"])
    exported = run(["openssl", "pkcs12", "-export", "-inkey", key, "-in", pem, "-out", p12,
                    "-passout", "file:%s" % password])
    if made.returncode or exported.returncode:
        raise SystemExit("cannot make a test certificate: %s%s" % (made.stderr, exported.stderr))
    return p12, password, pem


def resources(path):
    return pe_image.resources(pefile.PE(str(path)))


def main():
    source, unsigned, work = pathlib.Path(sys.argv[1]), pathlib.Path(sys.argv[2]), pathlib.Path(sys.argv[3])
    sign = source / "publishing" / "sign.sh"
    shutil.rmtree(work, ignore_errors=True)
    (work / "signed").mkdir(parents=True)
    p12, password_file, pem = make_certificate(work)
    signed = work / "signed" / "launcher.exe"
    findings = Findings()
    expect = findings.expect
    tsa_root = work / "tsa" / "tsa.pem"
    with signing_lab.timestamp_server(work / "tsa") as tsa_url:
        # The placeholders this build carries are the tests' own.
        timestamped = ["--timestamp", tsa_url, "--tsa-ca-file", tsa_root, "--accept-placeholders"]

        # Failures first: each stops with a message and leaves no signed file.
        env = dict(os.environ, SIGN_PASSWORD="not the password")
        env.pop("NO_SUCH_VARIABLE", None)
        refused = [
            ("wrong password", ["--password-env", "SIGN_PASSWORD"], "wrong password"),
            ("password variable not set", ["--password-env", "NO_SUCH_VARIABLE"], "is not set"),
            ("no password given", [], "exactly one of"),
            ("password file missing", ["--password-file", work / "missing"],
             "no password file at %s (--password-file)" % (work / "missing")),
        ]
        for label, options, message in refused:
            result = run([sign, "--cert", p12, *options, "--ca-file", pem, *timestamped, unsigned, signed], env=env)
            expect(result.returncode != 0 and message in result.stderr and not signed.exists(),
                   "%s: exit %d, no signed file, says %r; got %r" % (label, result.returncode, message, result.stderr))
        result = run([sign, "--cert", work / "missing.p12", "--password-file", password_file, *timestamped, unsigned,
                      signed])
        expect(result.returncode != 0 and "no PKCS#12 file at %s (--cert)" % (work / "missing.p12") in result.stderr,
               "missing certificate refused: %r" % result.stderr)

        # The password from the environment, then from a file.
        env["SIGN_PASSWORD"] = PASSWORD
        for options in (["--password-env", "SIGN_PASSWORD"], ["--password-file", password_file]):
            signed.unlink(missing_ok=True)
            result = run([sign, "--cert", p12, *options, "--ca-file", pem, "--description", "Vek2demo", *timestamped,
                          unsigned, signed], env=env)
            expect(result.returncode == 0 and signed.exists(), "signing with %s: %s" % (options[0], result.stderr))
    if findings.failures:
        return findings.report("")

    verified = run(["osslsigncode", "verify", "-in", signed, "-CAfile", pem, "-TSA-CAfile", tsa_root])
    expect(verified.returncode == 0, "the signed copy verifies: %s" % verified.stdout[-500:])
    expect(signed.read_bytes() != unsigned.read_bytes(), "the copy carries a signature")
    expect(resources(signed) == resources(unsigned), "the signed copy has the unsigned program's resources")

    # A byte of code changed after signing.
    tampered = work / "tampered.exe"
    data = bytearray(signed.read_bytes())
    text = next(s for s in pefile.PE(str(signed)).sections if s.Name.rstrip(b"\0") == b".text")
    data[text.PointerToRawData + 0x100] ^= 0xFF
    tampered.write_bytes(bytes(data))
    refused = run(["osslsigncode", "verify", "-in", tampered, "-CAfile", pem])
    expect(refused.returncode != 0, "a changed byte makes verification fail")

    return findings.report("signed %s: verifies, resources unchanged, tampering detected, bad passwords refused"
                           % unsigned)


if __name__ == "__main__":
    sys.exit(main())

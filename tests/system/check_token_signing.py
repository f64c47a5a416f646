#!/usr/bin/env python3
"""Signing as a publisher signs today: the key on a token (SoftHSM2 behind
its PKCS#11 library, standing in for a vendor's token or HSM), the
signature timestamped by an RFC 3161 server that this test starts on
127.0.0.1. Checks, with the real tools:

- a copy signed through the token, the certificate given as a file or as a
  URI on the token, verifies; the PIN, from a file or the environment, is
  in no process's arguments, nor is a PKCS#12 password;
- a wrong PIN, a missing library, a key not on the token and a certificate
  that does not match the key each stop with a message that names the
  problem, a non-zero status and no signed file;
- a copy signed with a certificate valid for one day verifies three days
  later with its timestamp, and does not without;
- servers are tried in order: one that does not answer is passed by; one
  that does not answer, or answers with no timestamp, and none left gives a
  message and no signed file;
- a diagnostic build is refused.

    check_token_signing.py SOURCE_DIR UNSIGNED.exe DIAGNOSTIC.exe WORK_DIR
"""

import os
import pathlib
import shutil
import stat
import sys
import time

import signing_lab
from findings import Findings

PIN = "2468 1357"
PASSWORD = "p12 password 97531"
THREE_DAYS = 3 * 24 * 3600
# Records every osslsigncode command line, then runs the real one.
RECORDING_SHIM = """#!/bin/sh
printf '%s\\n' "$*" >>"{log}"
exec {real} "$@"
"""


def main():
    source, unsigned, diagnostic, work = (pathlib.Path(arg).resolve() for arg in sys.argv[1:5])
    sign = source / "scripts" / "sign.sh"
    shutil.rmtree(work, ignore_errors=True)
    work.mkdir(parents=True)
    findings = Findings()
    expect = findings.expect

    key, certificate = signing_lab.make_certificate(work, "publisher", days=1)
    _, other_certificate = signing_lab.make_certificate(work, "someone-else", days=1, subject="Someone else")
    token = signing_lab.Token(work / "token", key, certificate, PIN)
    signed = work / "signed" / "launcher.exe"

    # Every osslsigncode call goes through a shim that records its arguments.
    shims, calls = work / "shims", work / "osslsigncode-calls.txt"
    shims.mkdir()
    shim = shims / "osslsigncode"
    shim.write_text(RECORDING_SHIM.format(log=calls, real=shutil.which("osslsigncode")))
    shim.chmod(shim.stat().st_mode | stat.S_IXUSR)
    env = dict(token.env, PATH="%s:%s" % (shims, os.environ["PATH"]), TOKEN_PIN=PIN)

    def signing(*options, out=signed):
        """sign.sh where the system trusts the test's timestamp server, as it
        trusts a public one."""
        out.unlink(missing_ok=True)
        return signing_lab.run(signing_lab.as_if_the_system_trusted(
            work / "tsa" / "tsa.pem", work, [sign, *options, unsigned, out]), env=env)

    token_key = ["--pkcs11-module", signing_lab.SOFTHSM_MODULE, "--key", token.uri("private")]
    with signing_lab.timestamp_server(work / "tsa") as tsa_url:
        trusted = certificate
        tsa_root = work / "tsa" / "tsa.pem"

        # The token's way, the certificate as a file or on the token.
        for label, options in (
                ("certificate as a file, PIN from a file",
                 ["--cert-file", certificate, "--pin-file", token.pin_file]),
                ("certificate on the token, PIN from the environment",
                 ["--cert-uri", token.uri("cert"), "--pin-env", "TOKEN_PIN"])):
            done = signing(*token_key, *options, "--ca-file", trusted, "--timestamp", tsa_url)
            expect(done.returncode == 0 and signed.is_file(), "signed through the token, %s: %s" % (
                label, done.stderr))
        verified = signing_lab.run(["osslsigncode", "verify", "-in", signed, "-CAfile", trusted,
                                    "-TSA-CAfile", tsa_root])
        expect(verified.returncode == 0, "the copy signed through the token verifies: %s" % verified.stdout[-300:])

        # Three days after the one-day certificate ended: the timestamp
        # carries the signature, a signature without one has ended.
        untimed = work / "signed" / "untimed.exe"
        done = signing(*token_key, "--cert-file", certificate, "--pin-file", token.pin_file, "--ca-file", trusted,
                       out=untimed)
        expect(done.returncode == 0, "signed without a timestamp: %s" % done.stderr)
        later = str(int(time.time()) + THREE_DAYS)
        for copy, timestamped in ((signed, True), (untimed, False)):
            verified = signing_lab.run(["osslsigncode", "verify", "-in", copy, "-CAfile", trusted,
                                        "-TSA-CAfile", tsa_root, "-time", later])
            expect((verified.returncode == 0) == timestamped,
                   "three days after the certificate ended, the copy %s a timestamp %s: %s" % (
                       "with" if timestamped else "without", "verifies" if timestamped else "does not",
                       (verified.stdout + verified.stderr)[-300:]))

        # Servers in order: the first does not answer, the second does.
        down = signing_lab.closed_port_url()
        done = signing(*token_key, "--cert-file", certificate, "--pin-file", token.pin_file, "--ca-file", trusted,
                       "--timestamp", down, "--timestamp", tsa_url)
        expect(done.returncode == 0 and signed.is_file() and "%s did not answer" % down in done.stderr,
               "a server that does not answer is passed by for the next: %s" % done.stderr)

        with signing_lab.timestamp_server(work / "broken", answers_timestamps=False) as broken_url:
            refused = [
                ("the only server does not answer", ["--timestamp", down], "%s did not answer" % down),
                ("the only server answers with no timestamp", ["--timestamp", broken_url],
                 "%s did not answer with an RFC 3161 timestamp" % broken_url),
            ]
            for label, options, message in refused:
                done = signing(*token_key, "--cert-file", certificate, "--pin-file", token.pin_file, *options)
                expect(done.returncode != 0 and not signed.exists() and "no timestamp" in done.stderr and
                       message in done.stderr, "%s: exit %d, no signed file, says %r: %r" % (
                           label, done.returncode, message, done.stderr))

    # What goes wrong with a token, each named.
    wrong_pin = work / "wrong-pin"
    wrong_pin.write_text("1111 2222")
    mistakes = [
        ("a wrong PIN", token_key + ["--cert-file", certificate, "--pin-file", wrong_pin],
         "the token refused the PIN"),
        ("a missing library", ["--pkcs11-module", work / "vendor" / "libtoken.so", "--key", token.uri("private"),
                               "--cert-file", certificate, "--pin-file", token.pin_file],
         "no PKCS#11 library at %s" % (work / "vendor" / "libtoken.so")),
        ("a key not on the token", ["--pkcs11-module", signing_lab.SOFTHSM_MODULE,
                                    "--key", token.uri("private", "no such key"),
                                    "--cert-file", certificate, "--pin-file", token.pin_file],
         "no private key on the token at %s" % token.uri("private", "no such key")),
        ("a certificate that does not match the key", token_key + ["--cert-file", other_certificate,
                                                                  "--pin-file", token.pin_file],
         "the certificate %s does not match the key" % other_certificate),
        ("a PIN in the key's URI", ["--pkcs11-module", signing_lab.SOFTHSM_MODULE,
                                    "--key", token.uri("private") + ";pin-value=" + PIN,
                                    "--cert-file", certificate, "--pin-file", token.pin_file],
         "carries no PIN"),
    ]
    for label, options, message in mistakes:
        done = signing(*options)
        expect(done.returncode != 0 and not signed.exists() and message in done.stderr,
               "%s: exit %d, no signed file, says %r; got %r" % (label, done.returncode, message, done.stderr))

    # The PKCS#12 way, its password from the environment.
    p12 = work / "publisher.p12"
    password_file = work / "p12-password"
    password_file.write_text(PASSWORD)
    signing_lab.must(signing_lab.run(["openssl", "pkcs12", "-export", "-inkey", key, "-in", certificate, "-out", p12,
                                      "-passout", "file:%s" % password_file]), "make a PKCS#12 file")
    env["P12_PASSWORD"] = PASSWORD
    done = signing("--cert", p12, "--password-env", "P12_PASSWORD", "--ca-file", certificate)
    expect(done.returncode == 0 and signed.is_file(), "signed with a PKCS#12 file: %s" % done.stderr)

    # No PIN or password in the arguments of any osslsigncode call.
    recorded = calls.read_text() if calls.exists() else ""
    expect(recorded.count("sign ") >= 5, "the signing calls were recorded: %r" % recorded[:300])
    expect(PIN not in recorded and PASSWORD not in recorded,
           "no PIN or password in any osslsigncode call's arguments")

    signed.unlink(missing_ok=True)
    done = signing_lab.run([sign, *token_key, "--cert-file", certificate, "--pin-file", token.pin_file, diagnostic,
                            signed], env=env)
    expect(done.returncode != 0 and not signed.exists() and "diagnostic build" in done.stderr,
           "a diagnostic build is refused: %r" % done.stderr)

    return findings.report("signed through a PKCS#11 token, timestamped on 127.0.0.1: verifies three days after "
                           "its one-day certificate, every token mistake named, no secret in any arguments")


if __name__ == "__main__":
    sys.exit(main())

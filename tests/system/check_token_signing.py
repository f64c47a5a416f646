#!/usr/bin/env python3
"""Signing as a publisher signs today: the key on a token (SoftHSM2 behind
its PKCS#11 library, standing in for a vendor's token or HSM), a
certificate of a chain of three levels (root, intermediate, code-signing
certificate) as public authorities issue them, the signature timestamped
by an RFC 3161 server that this test starts on 127.0.0.1. Checks, with the
real tools:

- a copy signed through the token, the certificate given as a file or as a
  URI on the token, the intermediate added with --chain-file, verifies;
  without the intermediate, sign.sh says to add it and writes nothing;
- the PIN, from a file or the environment, reaches the token unchanged,
  `%` and `\\` included; no PIN reaches no signing call; no PIN or
  password is in any process's arguments, and no copy of one is left
  after any run, successful or not;
- a wrong PIN, a missing library, a key not on the token, a certificate
  that does not match the key, a PIN in either URI, and a token that wants
  a PIN not given each stop with a message that names the problem, a
  non-zero status and no signed file;
- a copy signed with a certificate valid for one day verifies three days
  later with its timestamp, and one without does not;
- servers are tried in order, each for a bounded time: one that takes the
  request and never answers is passed by within its time; with none left,
  sign.sh says why each failed and writes nothing; a timestamp whose
  authority is not trusted is refused, naming the timestamp;
- no timestamp server, the placeholders and a diagnostic build are refused.

    check_token_signing.py SOURCE_DIR UNSIGNED.exe DIAGNOSTIC.exe WORK_DIR
"""

import os
import pathlib
import re
import shutil
import signal
import subprocess
import sys
import time

import signing_lab
from findings import Case, Findings, run_cases

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[2] / "publishing"))  # the publisher's tools
import signature  # noqa: E402

# A PIN and a password with the characters a shell, a URI, a format or an
# escape would take for its own.
PIN = r"24%6\\8\n1 5$7%s"
PASSWORD = "p12 %s pass\\word 9"
THREE_DAYS = 3 * 24 * 3600
TIMEOUT = 2  # seconds a timestamp server gets in these tests


def files_holding(folder, secret):
    """The files below |folder| whose bytes hold |secret|."""
    return [path for path in pathlib.Path(folder).rglob("*") if path.is_file() and secret.encode() in path.read_bytes()]


# A tool whose token fails (pulled out, a network HSM gone) in the calls
# whose arguments hold {when}.
TOKEN_FAILS = """#!/bin/sh
case " $* " in *"{when}"*) echo "{words}" >&2; exit 1;; esac
exec {real} "$@"
"""
# A tool whose use of the token never answers (a token that waits for a
# button no one presses) in the calls whose arguments hold {when}.
NEVER_ANSWERS = """#!/bin/sh
case " $* " in *"{when}"*) exec sleep 3600;; esac
exec {real} "$@"
"""
# Records each call of a tool: the tool, whether it sees the PIN's
# variable, its arguments.
SEES_THE_PIN = """#!/bin/sh
printf '%s\\t%s\\t%s\\n' "{tool}" "${{TOKEN_PIN+PIN-SEEN}}" "$*" >>"{log}"
exec {real} "$@"
"""
# pkcs11-tool as a token that logs in by itself lists it: no "login required".
LOGS_IN_BY_ITSELF = """#!/bin/sh
{real} "$@" | sed 's/login required, //'
"""


class Lab:
    """The programs to sign, a key on a token with a chain of three
    levels, a certificate of someone else, the timestamp servers, and
    sign.sh's options for them."""

    def __init__(self, source, unsigned, diagnostic, work, servers):
        self.sign = source / "publishing" / "sign.sh"
        self.unsigned, self.diagnostic, self.work = unsigned, diagnostic, work
        self.chain = signing_lab.make_chain(work / "pki", days=1)
        _, self.other_certificate = signing_lab.make_certificate(work, "someone-else", days=1,
                                                                 subject="Someone else")
        self.token = signing_lab.Token(work / "token", self.chain["leaf_key"], self.chain["leaf"], PIN)
        self.signed = work / "signed" / "launcher.exe"
        # Every osslsigncode call goes through a shim that records its
        # arguments; every temporary file of sign.sh goes to a folder of the
        # test's own.
        shims, self.calls = signing_lab.recording_shims(work / "shims", ["osslsigncode"])
        self.temporary = work / "tmp"
        self.temporary.mkdir()
        self.env = dict(self.token.env, PATH="%s:%s" % (shims, os.environ["PATH"]), TOKEN_PIN=PIN,
                        TMPDIR=str(self.temporary), EMPTY_PIN="")
        self.token_key = ["--pkcs11-module", signing_lab.SOFTHSM_MODULE, "--key", self.token.uri("private")]
        self.with_pin = self.token_key + ["--cert-file", self.chain["leaf"], "--pin-file", self.token.pin_file]
        self.no_pin = self.token_key + ["--cert-file", self.chain["leaf"]]
        self.trusting = ["--ca-file", self.chain["root"]]
        self.with_chain = ["--chain-file", self.chain["intermediate"], *self.trusting]
        (self.tsa_url, self.stalled_url, self.late_url, self.broken_url, self.behind_url, self.ahead_url,
         self.slow_url) = servers
        self.down = signing_lab.closed_port_url()
        self.tsa_root = work / "tsa" / "tsa.pem"
        self.timestamped = ["--timestamp", self.tsa_url, "--tsa-ca-file", self.tsa_root, "--accept-placeholders"]
        # The runs of sign.sh that no table counts.
        self.runs = 16

    def signing(self, *options, program=None, out=None, trusted_timestamps=False, env=None):
        """sign.sh on |program| (the unsigned one) to |out| (the signed copy);
        where |trusted_timestamps|, the system trusts the test's timestamp
        server as it trusts a public one. One that has not ended in two
        minutes is ended, and fails: a wait without a bound."""
        program, out = program or self.unsigned, out or self.signed
        out.unlink(missing_ok=True)
        command = [self.sign, *options, program, out]
        if trusted_timestamps:
            command = signing_lab.as_if_the_system_trusted(self.work / "tsa" / "tsa.pem", self.work, command)
        try:
            return signing_lab.run(command, env=env or self.env, timeout=120)
        except subprocess.TimeoutExpired as ended:
            return subprocess.CompletedProcess(ended.cmd, None, ended.stdout or "", "did not end in 120 s: %s" % (
                ended.stderr or ""))


def the_tokens_ways(lab, expect):
    # The token's way, the certificate as a file or on the token, the
    # intermediate added; the PIN from a file or the environment.
    for label, options in (
            ("certificate as a file, PIN from a file",
             ["--cert-file", lab.chain["leaf"], "--pin-file", lab.token.pin_file]),
            ("certificate on the token, PIN from the environment",
             ["--cert-uri", lab.token.uri("cert"), "--pin-env", "TOKEN_PIN"])):
        done = lab.signing(*lab.token_key, *options, *lab.with_chain, *lab.timestamped)
        expect(done.returncode == 0 and lab.signed.is_file() and "Signed, timestamped and verified" in done.stdout,
               "signed through the token, %s: %s" % (label, done.stderr))
        verdict = signature.verify(lab.signed, lab.unsigned, lab.chain["root"], lab.tsa_root) \
            if lab.signed.is_file() else None
        expect(verdict and not verdict.problems, "the copy signed through the token, %s, verifies: %s" % (
            label, verdict and verdict.problems))


def three_days_after(lab, expect):
    # Three days after the one-day certificate ended: the timestamp
    # carries the signature; a signature without one has ended.
    untimed = lab.work / "untimed.exe"
    signing_lab.must(signing_lab.run(["osslsigncode", "sign", "-certs", lab.chain["leaf"],
                                      "-key", lab.chain["leaf_key"],
                                      "-ac", lab.chain["intermediate"], "-h", "sha256", "-in", lab.unsigned,
                                      "-out", untimed]), "sign without a timestamp")
    later = time.time() + THREE_DAYS
    timed = signature.verify(lab.signed, lab.unsigned, lab.chain["root"], lab.tsa_root, at_time=later)
    expect(lab.signed.is_file() and not timed.problems,
           "three days after the certificate ended, the timestamped copy verifies: %s" % timed.problems)
    # Signed by osslsigncode itself: its certificates in the order it wrote them.
    ended = signature.verify(untimed, lab.unsigned, lab.chain["root"], lab.tsa_root, at_time=later,
                             as_released=False)
    expect(any("certificate has expired" in problem for problem in ended.problems),
           "three days after, the copy without a timestamp does not verify: %s" % ended.problems)


def the_systems_roots(lab, expect):
    # The system's roots, trusting the test's authority as a public one's.
    done = lab.signing(*lab.with_pin, *lab.with_chain, "--timestamp", lab.tsa_url,
                   "--accept-placeholders", trusted_timestamps=True)
    expect(done.returncode == 0 and lab.signed.is_file(),
           "a timestamp whose root the system trusts verifies without --tsa-ca-file: %s" % done.stderr)


def servers_in_order(lab, expect):
    # Servers in order, each for its time: one that never answers and
    # one that is down are passed by for the one that answers.
    started = time.monotonic()
    done = lab.signing(*lab.with_pin, *lab.with_chain, "--timestamp", lab.stalled_url,
                   "--timestamp", lab.down, *lab.timestamped, "--timestamp-timeout", str(TIMEOUT))
    took = time.monotonic() - started
    expect(done.returncode == 0 and lab.signed.is_file() and
           "%s did not answer within %d s" % (lab.stalled_url, TIMEOUT) in done.stderr and
           "%s did not answer" % lab.down in done.stderr and "Timestamped by %s in" % lab.tsa_url in done.stdout,
           "a stalled server and one that is down are passed by for the next: %s%s" % (done.stdout, done.stderr))
    expect(took < TIMEOUT + 15, "the stalled server held the signing for %.1f s, not about %d" % (took, TIMEOUT))


def a_large_program(lab, expect):
    # A program of 256 MiB (its packages near the limit's size), a server
    # given 1 s: what the server's time counts is its request and its
    # answer, never the reading or hashing of the program.
    large = lab.work / "large.exe"
    with open(large, "wb") as file:
        file.write(lab.unsigned.read_bytes())
        file.truncate(256 << 20)
    out = lab.work / "large-signed" / "large.exe"
    done = lab.signing(*lab.with_pin, *lab.with_chain, *lab.timestamped, "--timestamp-timeout", "1",
                       program=large, out=out)
    answered = re.search(r"Timestamped by \S+ in ([0-9.]+) s", done.stdout)
    expect(done.returncode == 0 and answered and float(answered.group(1)) < 1,
           "a program of 256 MiB is timestamped by a server given 1 s, its time its own: %s %r" % (
               answered and answered.group(0), done.stderr[-1500:]))
    large.unlink()
    shutil.rmtree(out.parent, ignore_errors=True)


def a_servers_clock_wrong(lab, expect):
    # A server whose timestamp does not verify (its clock a year
    # behind: the time lies before the certificate's start; three days
    # ahead: after its end) is passed by for the next, with its reason.
    for clock, wrong_url, folder in (("a year behind", lab.behind_url, "behind"), ("three days ahead", lab.ahead_url,
                                                                              "ahead")):
        both_roots = lab.work / ("both-timestamp-roots-%s.pem" % folder)
        both_roots.write_text(lab.tsa_root.read_text() + (lab.work / folder / "tsa.pem").read_text())
        done = lab.signing(*lab.with_pin, *lab.with_chain, "--timestamp", wrong_url,
                       "--timestamp", lab.tsa_url, "--tsa-ca-file", both_roots, "--accept-placeholders")
        expect(done.returncode == 0 and lab.signed.is_file() and "Timestamped by %s in" % lab.tsa_url in done.stdout and
               "%s answered with a timestamp that does not verify" % wrong_url in done.stderr and
               "not within the signing certificate's validity" in done.stderr and
               "trying the next server" in done.stderr,
               "a server whose clock is %s is passed by for the next: %s%s" % (clock, done.stdout, done.stderr))
        done = lab.signing(*lab.with_pin, *lab.with_chain, "--timestamp", wrong_url,
                       "--tsa-ca-file", both_roots, "--accept-placeholders")
        expect(done.returncode == 1 and not lab.signed.exists() and "no timestamp that verifies" in done.stderr and
               "not within the signing certificate's validity" in done.stderr and
               "trying the next server" not in done.stderr,
               "the only server's clock is %s: named, and no next server spoken of: %s" % (clock, done.stderr))


def killed_outright(lab, expect):
    # Killed outright (SIGKILL runs no clean-up) while a server that
    # stalled after the check is waited for, the PIN from the
    # environment: no copy of it is left.
    process = subprocess.Popen([str(part) for part in [lab.sign, *lab.with_pin[:-2], "--pin-env", "TOKEN_PIN",
                                                      *lab.with_chain, "--timestamp", lab.late_url,
                                                      "--tsa-ca-file", lab.tsa_root, "--timestamp-timeout", "30",
                                                      "--accept-placeholders",
                                                      lab.unsigned, lab.signed]],
                               env=lab.env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                               start_new_session=True)
    # Killed once the stalled server holds its request.
    while not (lab.work / "held").exists() and process.poll() is None:
        time.sleep(0.05)
    os.killpg(process.pid, signal.SIGKILL)
    process.wait()
    holding = files_holding(lab.temporary, PIN)
    expect(not holding, "killed while a server is waited for: no copy of the PIN left: %s" % holding)
    for left in lab.temporary.iterdir():
        shutil.rmtree(left) if left.is_dir() else left.unlink()


def what_stops_the_signing(lab, expect):
    # What stops the signing, each named, with no signed copy.
    refused = [
        ("the only server never answers", lab.with_pin + lab.with_chain + ["--timestamp", lab.stalled_url,
                                                                  "--timestamp-timeout", str(TIMEOUT),
                                                                  "--accept-placeholders"],
         ["no timestamp", "%s did not answer within %d s" % (lab.stalled_url, TIMEOUT)]),
        ("the only server is down", lab.with_pin + lab.with_chain + ["--timestamp", lab.down, "--accept-placeholders"],
         ["no timestamp", "%s did not answer" % lab.down]),
        ("the only server answers with no timestamp",
         lab.with_pin + lab.with_chain + ["--timestamp", lab.broken_url, "--accept-placeholders"],
         ["no timestamp", "%s did not answer with an RFC 3161 timestamp" % lab.broken_url]),
        ("a timestamp whose authority is not trusted",
         lab.with_pin + lab.with_chain + ["--timestamp", lab.tsa_url, "--accept-placeholders"],
         ["no timestamp server answered with a timestamp that verifies, so nothing was built or signed",
          "%s answered with a timestamp that does not verify against the system's roots: self-signed "
          "certificate: its authority's root is not one trusted here" % lab.tsa_url]),
        ("no intermediate certificate", lab.with_pin + lab.trusting + lab.timestamped,
         ["not written", "add the intermediate certificates with chain_file (--chain-file)"]),
        ("no timestamp server", lab.with_pin + lab.with_chain + ["--accept-placeholders"], ["give a timestamp server"]),
        ("a timestamp bound of 0 s", lab.with_pin + lab.with_chain + lab.timestamped + ["--timestamp-timeout", "0"],
         ["--timestamp-timeout takes a whole number of seconds above 0 and at most 86400 (a day): '0'"]),

        ("a wrong PIN", lab.token_key + ["--cert-file", lab.chain["leaf"], "--pin-file",
                                      signing_lab.private_file(lab.work / "wrong-pin", "not the PIN")] +
         lab.with_chain + lab.timestamped, ["the token refused the PIN"]),
        ("a token that wants a PIN none was given for", lab.no_pin + lab.with_chain + lab.timestamped,
         ["the token %s asks for a PIN at every login, and none is given: give it with --pin-file or "
          "--pin-env" % signing_lab.TOKEN_LABEL]),
        ("an empty PIN file", lab.no_pin + ["--pin-file", signing_lab.private_file(lab.work / "empty-pin", "")] +
         lab.with_chain + lab.timestamped, ["the PIN file %s is empty: put the PIN in it" % (lab.work / "empty-pin")]),
        ("an empty PIN variable, as CI gives a secret it does not have",
         lab.no_pin + ["--pin-env", "EMPTY_PIN"] + lab.with_chain + lab.timestamped,
         ["the environment variable EMPTY_PIN, which --pin-env names for the PIN, is empty"]),
        ("a missing library", ["--pkcs11-module", lab.work / "vendor" / "libtoken.so",
                               "--key", lab.token.uri("private"),
                               "--cert-file", lab.chain["leaf"], "--pin-file", lab.token.pin_file] + lab.timestamped,
         ["no PKCS#11 library at %s" % (lab.work / "vendor" / "libtoken.so")]),
        ("a key not on the token", ["--pkcs11-module", signing_lab.SOFTHSM_MODULE,
                                    "--key", lab.token.uri("private", "no such key"), "--cert-file", lab.chain["leaf"],
                                    "--pin-file", lab.token.pin_file] + lab.timestamped,
         ["no private key on the token at %s" % lab.token.uri("private", "no such key")]),
        ("a certificate that does not match the key",
         lab.token_key + ["--cert-file", lab.other_certificate, "--pin-file", lab.token.pin_file] + lab.timestamped,
         ["the certificate %s does not match the key" % lab.other_certificate]),
        ("a PIN in the key's URI", ["--pkcs11-module", signing_lab.SOFTHSM_MODULE,
                                    "--key", lab.token.uri("private") + ";pin-value=" + PIN,
                                    "--cert-file", lab.chain["leaf"], "--pin-file",
                                    lab.token.pin_file] + lab.timestamped,
         ["--key %s;pin-value=... carries a PIN (pin-value)" % lab.token.uri("private")]),
        ("a PIN in the certificate's URI",
         lab.token_key + ["--cert-uri", lab.token.uri("cert") + ";pin-source=file:" + str(lab.token.pin_file),
                          "--pin-file", lab.token.pin_file] + lab.timestamped,
         ["--cert-uri %s;pin-source=... carries a PIN (pin-source)" % lab.token.uri("cert")]),
    ] + [
        ("a PIN file of mode %o" % mode, lab.token_key + ["--cert-file", lab.chain["leaf"], "--pin-file",
                                                          signing_lab.private_file(lab.work / ("pin-%o" % mode), PIN,
                                                                                   mode)] +
         lab.with_chain + lab.timestamped, ["may be read by others (mode %o)" % mode, "chmod 600"])
        for mode in (0o644, 0o640, 0o604)
    ] + [
        ("the placeholders",
         lab.with_pin + lab.with_chain + ["--timestamp", lab.tsa_url, "--tsa-ca-file", lab.tsa_root],
         ["placeholder S1.PKG", "placeholder icon", "CompanyName is the project's placeholder"]),
    ]
    lab.runs += len(refused)
    for label, options, messages in refused:
        lab.calls.unlink(missing_ok=True)
        done = lab.signing(*options)
        expect(done.returncode != 0 and not lab.signed.exists() and all(m in done.stderr for m in messages),
               "%s: exit %d, no signed file, says %r; got %r" % (label, done.returncode, messages, done.stderr))
        expect("trying the next server" not in done.stderr,
               "%s: with one server, no next one is spoken of: %r" % (label, done.stderr))
        if label.startswith("a token that wants a PIN"):
            recorded = lab.calls.read_text() if lab.calls.exists() else ""
            expect("-readpass" not in recorded,
                   "with no PIN given, no -readpass reaches the signing tool: %r" % recorded)


def every_child_with_the_pin_from_a_variable(lab, expect):
    # Every child sign.sh starts, the first included, with the PIN from a
    # variable: none sees it.
    watching, calls = signing_lab.recording_shims(lab.work / "sees-the-pin", ["openssl", "pkcs11-tool",
                                                                            "osslsigncode"], shim=SEES_THE_PIN,
                                                  path=lab.env["PATH"])
    done = signing_lab.run([lab.sign, *lab.token_key, "--cert-file", lab.chain["leaf"], "--pin-env", "TOKEN_PIN",
                            *lab.with_chain, *lab.timestamped, lab.unsigned, lab.signed],
                           env=dict(lab.env, PATH="%s:%s" % (watching, lab.env["PATH"])))
    children = [line.split("\t") for line in calls.read_text().splitlines()] if calls.exists() else []
    seen = [" ".join([child[0], child[2]]) for child in children if child[1]]
    expect(done.returncode == 0 and children and not seen,
           "no child of sign.sh sees the PIN's variable, the first included (%d children, %s first): exit %d, seen "
           "by %s %r" % (len(children), children[0][0] if children else "none", done.returncode, seen,
                         done.stderr[-800:]))


def a_token_failing_at_each_use(lab, expect):
    # A token that fails at each of its uses (the key's check, the one
    # signature): named as the token's, with the step, never a server's,
    # and no second server tried for it; told by a CKR_ code alone, too.
    two_servers = ["--timestamp", lab.tsa_url] + lab.timestamped
    for number, (tool, when, words, step) in enumerate((
            ("openssl", " -engine pkcs11 ", "PKCS#11 module:ERR_CKR_error:Device removed", "while its key was checked"),
            ("osslsigncode", "/untimed.exe ", "PKCS#11 module:ERR_CKR_error:Device removed", "at the signature"),
            ("osslsigncode", "/untimed.exe ", "C_Sign failed: CKR_DEVICE_REMOVED", "at the signature"))):
        failing, _ = signing_lab.recording_shims(lab.work / ("token-fails-%d" % number), [tool], shim=TOKEN_FAILS,
                                                 when=when, words=words)
        lab.env["PATH"] = "%s:%s" % (failing, lab.env["PATH"])
        done = lab.signing(*lab.with_pin, *lab.with_chain, *two_servers)
        said = " ".join(done.stderr.split())
        expect(done.returncode != 0 and not lab.signed.exists() and "the token failed %s" % step in said and
               words in said and "not a timestamp server's" in said and "timestamp server %s" % lab.tsa_url not in
               said and "trying the next server" not in said,
               "a token that fails %s (%s) is named, with that step, not a server: %r" % (step, words, said))
        lab.env["PATH"] = lab.env["PATH"].split(":", 1)[1]
    # Its library gone mid-signature (a vendor's token pulled out): named
    # with the library's own words and the token.
    gone = "/opt/vendor/libtoken.so: cannot open shared object file: No such file or directory"
    failing, _ = signing_lab.recording_shims(lab.work / "library-gone", ["osslsigncode"], shim=TOKEN_FAILS,
                                             when="/untimed.exe ", words="Engine \\\"pkcs11\\\" set.\\n%s\\n"
                                             "Unable to load module /opt/vendor/libtoken.so\\nFailed" % gone)
    lab.env["PATH"] = "%s:%s" % (failing, lab.env["PATH"])
    done = lab.signing(*lab.with_pin, *lab.with_chain, *lab.timestamped)
    said = " ".join(done.stderr.split())
    expect(done.returncode != 0 and not lab.signed.exists() and "cannot load the PKCS#11 library %s for the token %s: "
           "%s" % (signing_lab.SOFTHSM_MODULE, signing_lab.TOKEN_LABEL, gone) in said,
           "a library gone mid-signature is named with its own words and the token: %r" % said)
    lab.env["PATH"] = lab.env["PATH"].split(":", 1)[1]


def every_wait_bounded(lab, expect):
    # Each use of the token that never answers ends within the token's
    # wait, named with its step; a server slow to answer, within its time,
    # is waited for, and one that never does is passed by within it.
    uses = [("pkcs11-tool", "--list-token-slots", "while its library listed it", lab.with_pin),
            ("pkcs11-tool", "--read-object", "while its certificate was read",
             lab.token_key + ["--cert-uri", lab.token.uri("cert"), "--pin-file", lab.token.pin_file]),
            ("pkcs11-tool", "--type pubkey", "while its key was checked", lab.with_pin),
            ("openssl", " -engine pkcs11 ", "while its key was checked", lab.with_pin),
            ("osslsigncode", "/untimed.exe ", "at the signature", lab.with_pin)]
    for number, (tool, when, step, options) in enumerate(uses):
        never, _ = signing_lab.recording_shims(lab.work / ("never-answers-%d" % number), [tool],
                                               shim=NEVER_ANSWERS, when=when, path=lab.env["PATH"])
        started = time.monotonic()
        done = lab.signing(*options, *lab.with_chain, *lab.timestamped, "--token-wait", "3",
                           env=dict(lab.env, PATH="%s:%s" % (never, lab.env["PATH"])))
        took = time.monotonic() - started
        said = " ".join(done.stderr.split())
        expect(done.returncode == 1 and "did not answer within 3 s %s (the token's, not a timestamp server's)" % step
               in said and took < 30 and not lab.signed.exists(),
               "a token that never answers %s (%s %s) is named within its wait (%.1f s): %r" % (
                   step, tool, when.strip(), took, said[-800:]))
    done = lab.signing(*lab.with_pin, *lab.with_chain, "--timestamp", lab.slow_url, "--tsa-ca-file", lab.tsa_root,
                       "--timestamp-timeout", "10", "--accept-placeholders")
    expect(done.returncode == 0 and "Timestamped by %s in" % lab.slow_url in done.stdout,
           "a server that takes 2 s, given 10, is waited for, at the check and at the signature: %r" % (
               done.stderr[-800:]))


def a_token_that_logs_in_by_itself(lab, expect):
    # A token that logs in by itself, as a cloud key's library does:
    # pkcs11-tool, which lists the token's flags, lists no login.
    by_itself, _ = signing_lab.recording_shims(lab.work / "by-itself", ["pkcs11-tool"], shim=LOGS_IN_BY_ITSELF)
    lab.env["PATH"] = "%s:%s" % (by_itself, lab.env["PATH"])
    done = lab.signing(*lab.with_pin, *lab.with_chain, *lab.timestamped)
    expect(done.returncode != 0 and not lab.signed.exists() and "the token %s logs in by itself" %
           signing_lab.TOKEN_LABEL in done.stderr and "the PIN given would not be used: give none" in done.stderr,
           "a PIN given for a token that logs in by itself is refused: %r" % done.stderr)
    lab.env["PATH"] = lab.env["PATH"].split(":", 1)[1]


def an_ecdsa_key_without_its_public_key(lab, expect):
    # An ECDSA key on a token without its public-key object, which
    # OpenSSL's engine needs: told as such, not as a certificate that
    # does not match (it does).
    ec_key, ec_certificate = lab.work / "ec.key", lab.work / "ec.pem"
    signing_lab.must(signing_lab.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                                      "ec_paramgen_curve:P-256", "-nodes", "-keyout", ec_key, "-out",
                                      ec_certificate, "-days", "30", "-subj", "/CN=Launcher test EC publisher",
                                      "-addext", "extendedKeyUsage=critical,codeSigning"]), "make an EC key")
    ec_token = signing_lab.Token(lab.work / "ec-token", ec_key, ec_certificate, PIN)
    # The engine would take the public key from a certificate on the
    # token too: the certificate is in a file only.
    for kind in ("pubkey", "cert"):
        signing_lab.must(signing_lab.run(["pkcs11-tool", "--module", signing_lab.SOFTHSM_MODULE, "--token-label",
                                          signing_lab.TOKEN_LABEL, "--login", "--pin", PIN, "--delete-object",
                                          "--type", kind, "--label", signing_lab.KEY_LABEL], env=ec_token.env),
                         "take the %s off the token" % kind)
    done = signing_lab.run([lab.sign, *lab.token_key, "--cert-file", ec_certificate, "--pin-file", ec_token.pin_file,
                            *lab.timestamped, lab.unsigned, lab.signed],
                           env=dict(lab.env, SOFTHSM2_CONF=str(ec_token.config)))
    expect(done.returncode == 1 and "has no public-key object beside the private key" in done.stderr and
           "does not match" not in done.stderr,
           "an ECDSA key without its public-key object is named as such: %r" % done.stderr)


def the_copy_named_as_the_program(lab, expect):
    # The signed copy named as the program itself, another way: refused,
    # and the program left as it is.
    program_before = lab.unsigned.read_bytes()
    done = signing_lab.run([lab.sign, *lab.with_pin, *lab.with_chain, *lab.timestamped, lab.unsigned,
                            lab.unsigned.parent / "." / lab.unsigned.name], env=lab.env)
    expect(done.returncode == 1 and "write the signed copy to another file than" in done.stderr and
           lab.unsigned.read_bytes() == program_before,
           "the signed copy named as the program another way is refused: %r" % done.stderr)


def under_a_umask_that_keeps_others_out(lab, expect):
    # Under a umask that keeps others out, the signed copy and the folder
    # made for it can still be read by all: a player's download is.
    shutil.rmtree(lab.work / "signed", ignore_errors=True)
    done = signing_lab.run(["sh", "-c", 'umask 077 && exec "$@"', "sh", lab.sign, *lab.with_pin, *lab.with_chain,
                            *lab.timestamped, lab.unsigned, lab.signed], env=lab.env)
    expect(done.returncode == 0 and lab.signed.is_file() and lab.signed.stat().st_mode & 0o777 == 0o644 and
           lab.signed.parent.stat().st_mode & 0o777 == 0o755,
           "under umask 077 the signed copy is 644 and its new folder 755: %s %s %r" % (
               oct(lab.signed.stat().st_mode) if lab.signed.exists() else None,
               oct(lab.signed.parent.stat().st_mode) if lab.signed.parent.exists() else None, done.stderr))


def a_diagnostic_build(lab, expect):
    # A diagnostic build under the release's name, or under a diagnostic
    # build's name that is not its own: refused.
    renamed = lab.work / "launcher-diagnostic.exe"
    shutil.copy(lab.diagnostic, renamed)
    for label, program, out in (("as it was built", lab.diagnostic, lab.signed),
                                ("copied to a diagnostic build's name", lab.diagnostic, lab.work / "o-diagnostic.exe"),
                                ("renamed to one", renamed, renamed.with_name("signed-diagnostic.exe"))):
        done = lab.signing(*lab.with_pin, *lab.timestamped, program=program, out=out)
        expect(done.returncode != 0 and not out.exists() and "diagnostic build" in done.stderr and
               "it goes out only under a name of its own, NAME-diagnostic.exe" in done.stderr,
               "a diagnostic build %s is refused: %r" % (label, done.stderr))


def a_pkcs12_file(lab, expect):
    # The PKCS#12 way, its password from the environment.
    p12 = lab.work / "publisher.p12"
    password_file = lab.work / "p12-password"
    password_file.write_text(PASSWORD)
    signing_lab.must(signing_lab.run(["openssl", "pkcs12", "-export", "-inkey", lab.chain["leaf_key"],
                                      "-in", lab.chain["leaf"], "-out", p12, "-passout", "file:%s" % password_file]),
                     "make a PKCS#12 file")
    password_file.unlink()
    lab.env["P12_PASSWORD"] = PASSWORD
    done = lab.signing("--cert", p12, "--password-env", "P12_PASSWORD", *lab.with_chain, *lab.timestamped)
    expect(done.returncode == 0 and lab.signed.is_file(), "signed with a PKCS#12 file: %s" % done.stderr)


def nothing_left(lab, expect):
    # No PIN or password in the arguments of any osslsigncode call, and no
    # copy of one, or anything else, left where sign.sh kept its files.
    recorded = lab.calls.read_text() if lab.calls.exists() else ""
    expect(PIN not in recorded and PASSWORD not in recorded,
           "no PIN or password in any osslsigncode call's arguments")
    left = list(lab.temporary.iterdir())
    expect(not left, "sign.sh left nothing in its temporary folder after %d runs: %s" % (
        lab.runs, left))
    holding = files_holding(lab.work / "signed", PIN) + files_holding(lab.work / "signed", PASSWORD)
    expect(not holding, "no copy of the PIN or password beside the signed copies: %s" % holding)


CASES = [
    Case("the token's ways", the_tokens_ways),
    Case("three days after the certificate ended", three_days_after),
    Case("the system's roots", the_systems_roots),
    Case("servers in order", servers_in_order),
    Case("a large program", a_large_program),
    Case("a server's clock wrong", a_servers_clock_wrong),
    Case("killed outright", killed_outright),
    Case("what stops the signing", what_stops_the_signing),
    Case("every child, the PIN from a variable", every_child_with_the_pin_from_a_variable),
    Case("a token failing at each use", a_token_failing_at_each_use),
    Case("every wait bounded", every_wait_bounded),
    Case("a token that logs in by itself", a_token_that_logs_in_by_itself),
    Case("an ECDSA key without its public key", an_ecdsa_key_without_its_public_key),
    Case("the copy named as the program", the_copy_named_as_the_program),
    Case("under a umask that keeps others out", under_a_umask_that_keeps_others_out),
    Case("a diagnostic build", a_diagnostic_build),
    Case("a PKCS#12 file", a_pkcs12_file),
    # Last: what every run above left.
    Case("nothing left", nothing_left),
]


def main():
    source, unsigned, diagnostic, work = (pathlib.Path(arg).resolve() for arg in sys.argv[1:5])
    shutil.rmtree(work, ignore_errors=True)
    work.mkdir(parents=True)
    findings = Findings()
    with signing_lab.timestamp_server(work / "tsa") as tsa_url, signing_lab.hanging_server() as stalled_url, \
            signing_lab.timestamp_server(work / "tsa", stalls_signing=work / "held") as late_url, \
            signing_lab.timestamp_server(work / "broken", answers_timestamps=False) as broken_url, \
            signing_lab.timestamp_server(work / "behind", clock="-400d") as behind_url, \
            signing_lab.timestamp_server(work / "ahead", clock="+3d") as ahead_url, \
            signing_lab.timestamp_server(work / "tsa", delay=2) as slow_url:
        lab = Lab(source, unsigned, diagnostic, work, (tsa_url, stalled_url, late_url, broken_url, behind_url,
                                                       ahead_url, slow_url))
        run_cases(CASES, lab, findings)
    return findings.report("signed through a PKCS#11 token with a three-level chain, timestamped on 127.0.0.1: "
                           "verifies three days after its one-day certificate, a stalled server passed by in its "
                           "time, every mistake named, no secret in any arguments or left behind")


if __name__ == "__main__":
    sys.exit(main())

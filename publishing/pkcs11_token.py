"""The publisher's token or HSM, reached through its vendor's PKCS#11
library: what its library lists of it without a login (its flags, its
serial number, its public objects), and the turns that signings on this
machine take at it.
"""

import contextlib
import fcntl
import hashlib
import os
import pathlib
import re
import threading
import time
import urllib.parse

import disk
import processes
import progress
import signing_options

# Where signings on this machine take turns at a token: a lock file for each
# PKCS#11 library and token, in the one folder every release sees whatever
# its TMPDIR, or in the folder that LAUNCHER_TOKEN_LOCKS names (one that
# containers sharing a token all see). A token or HSM may serve one login at
# a time, and SoftHSM2 rewrites its token file at each.
LOCKS = "/tmp"
LOCKS_VARIABLE = "LAUNCHER_TOKEN_LOCKS"
LOCK_PREFIX = "launcher-release-token-"
# What a token, its library or OpenSSL's PKCS#11 engine says when it fails.
FAILED = re.compile(r"CKR_[A-Z_]+|PKCS#11 module|p11_[a-z_]+\.c|Unable to load PKCS#11")
# What a token says when another program holds the one session it serves
# at a time, as many USB tokens do: busy for now, not failed.
BUSY = re.compile(r"CKR_SESSION_COUNT")
# How often a signing looks whether its turn at the token has come, or
# whether a busy token lets a session be opened; after how long a use of
# the token that has not answered is told.
TURN_POLL = 0.1
BUSY_POLL = 0.25
TOLD_AFTER = 5


def uri_field(uri, name):
    """A field of a PKCS#11 URI, its percent-encoding undone, or ""."""
    found = re.search(r"(?:^pkcs11:|;)%s=([^;?]*)" % name, uri)
    return urllib.parse.unquote(found.group(1)) if found else ""


def failure(said, when):
    """The token's failure that |said| shows, said to have come |when|."""
    detail = next(line.strip() for line in said.splitlines() if FAILED.search(line))
    return "the token failed %s (the token's error, not a timestamp server's): %s" % (when, detail)


class Token:
    """The token that the options' key URI names, through their library."""

    def __init__(self, options):
        self.module = options.pkcs11_module
        self.key = options.key
        self.label = uri_field(options.key, "token")
        # How long a signing waits for the token: for its turn, and for its
        # answer.
        self.wait = int(options.token_wait)
        self._listed = None

    def busy(self, when, why="another program holds it, or it is busy"):
        """The token did not answer within its wait |when|, in a sentence."""
        return ("the token %s did not answer within %d s %s (the token's, not a timestamp server's): %s; end that "
                "program, or wait longer (--token-wait)" % (self.label or self.key, self.wait, when, why))

    def held_elsewhere(self, when, deadline, told):
        """Waits while another program holds the token's session (it
        answers a session asked of it with CKR_SESSION_COUNT), saying so
        once (|told|, a list, records it); SigningError at |deadline|."""
        while True:
            status, out, err = processes.run(["pkcs11-tool", "--module", self.module, "--token-label", self.label,
                                              "--list-objects", "--type", "pubkey"],
                                             timeout=max(1, deadline - time.monotonic()))
            if status is None:
                raise signing_options.SigningError(self.busy(when))
            if not BUSY.search(out + err):
                return
            self.waiting_busy(when, deadline, told)

    def waiting_busy(self, when, deadline, told):
        """A pause while the token is busy, said once; SigningError past
        |deadline|."""
        if time.monotonic() >= deadline:
            raise signing_options.SigningError(self.busy(when, "its session is held by another program "
                                                               "(CKR_SESSION_COUNT)"))
        if not told:
            progress.tell("the token %s is busy %s: another program holds the one session it serves at a time "
                          "(CKR_SESSION_COUNT); waiting for it, up to %d s" % (self.label or self.key, when,
                                                                                self.wait))
            told.append(True)
        time.sleep(BUSY_POLL)

    def run(self, run, when, engine=False):
        """|run|(seconds) (a tool's use of the token, bounded by the seconds
        given), within self.wait in all: tried again while the token is
        busy, and, for a tool that reaches it through OpenSSL's PKCS#11
        engine (|engine|), only once a session can be had (that engine
        waits for ever for a session another program holds); saying once
        it has waited a while that it waits for the token. SigningError
        where it did not answer in time."""
        deadline, told = time.monotonic() + self.wait, []
        while True:
            if engine and self.label:
                self.held_elsewhere(when, deadline, told)
            waiting = threading.Timer(TOLD_AFTER, progress.tell, ["the token %s has not answered for %d s %s: "
                                                                "another program may hold it; waiting up to %d s" % (
                                                                    self.label or self.key, TOLD_AFTER, when,
                                                                    self.wait)])
            waiting.start()
            try:
                done = run(max(1, deadline - time.monotonic()))
            finally:
                waiting.cancel()
            if done[0] is None:
                raise signing_options.SigningError(self.busy(when))
            if done[0] == 0 or not BUSY.search(done[1] + done[2]):
                return done
            self.waiting_busy(when, deadline, told)

    def listed(self):
        """{field: value} of the token, as its library lists it without a
        login ("token flags", "serial num", ...); {} where it does not list
        it. Asked once; SigningError where it did not answer within its
        wait."""
        if self._listed is None:
            self._listed = {}
            try:
                status, listing, _ = self.run(lambda seconds: processes.run(
                    ["pkcs11-tool", "--module", self.module, "--list-token-slots"], timeout=seconds),
                    "while its library listed it")
            except OSError:
                status = None
            for slot in re.split(r"^Slot ", listing, flags=re.M)[1:] if status == 0 and self.label else []:
                fields = dict((name.strip(), value.rstrip()) for name, value in
                              re.findall(r"^\s+([a-z][a-z /]*?)\s*: (.*)$", slot, re.M))
                if fields.get("token label") == self.label:
                    self._listed = fields
                    break
        return self._listed

    def login_required(self):
        """Whether the token asks for a PIN at its login (its flag "login
        required"), as its library lists it without one; None where the
        library does not list it."""
        flags = self.listed().get("token flags")
        return None if flags is None else "login required" in flags

    @contextlib.contextmanager
    def turn(self):
        """This signing's turn at the token, for the block: other releases
        and signings on this machine that use the same library and token
        wait for it (a lock in LOCKS, which a process that dies gives up
        with it)."""
        # The library and the token, told apart from others of the same
        # label by its serial number, as its library lists it.
        serial = uri_field(self.key, "serial") or self.listed().get("serial num", "")
        name = hashlib.sha256(("%s\0%s\0%s" % (os.path.realpath(self.module), self.label, serial)).encode()
                              ).hexdigest()[:16]
        path = pathlib.Path(os.environ.get(LOCKS_VARIABLE) or LOCKS) / ("%s%s.lock" % (LOCK_PREFIX, name))
        try:
            # Read-only is enough to lock, so a lock file made by another
            # user serves too.
            handle = os.open(path, os.O_RDONLY | os.O_CREAT | os.O_CLOEXEC, 0o644)
        except OSError as error:
            raise signing_options.SigningError("cannot take a turn at the token %s: %s" % (
                self.label, disk.problem(error, path)))
        try:
            deadline, told = time.monotonic() + self.wait, False
            while True:
                try:
                    fcntl.flock(handle, fcntl.LOCK_EX | fcntl.LOCK_NB)
                    break
                except BlockingIOError:
                    if time.monotonic() >= deadline:
                        raise signing_options.SigningError(
                            "the token %s was still in use by another release or signing on this machine after %d "
                            "s: release once that has ended, or wait longer (--token-wait)" % (self.label, self.wait))
                    if not told:
                        progress.tell("waiting for the token %s, which another release or signing on this machine "
                                      "is using (%d s at most)" % (self.label, self.wait))
                        told = True
                    time.sleep(TURN_POLL)
            yield
        finally:
            os.close(handle)

    def certificate(self, uri, folder):
        """The certificate that |uri| names on the token (a public object:
        no PIN), as a file in |folder|."""
        certificate = pathlib.Path(folder) / "token-certificate.der"
        status, _, _ = self.run(lambda seconds: processes.run(
            ["pkcs11-tool", "--module", self.module, "--token-label", uri_field(uri, "token"), "--read-object",
             "--type", "cert", "--label", uri_field(uri, "object"), "-o", certificate], timeout=seconds),
            "while its certificate was read")
        if status != 0 or not certificate.is_file() or not certificate.stat().st_size:
            raise signing_options.SigningError("no certificate on the token at %s" % uri)
        return certificate

    def has_public_key(self):
        """Whether the token holds a public-key object of the key's label:
        its public objects need no PIN to be listed."""
        label = uri_field(self.key, "object")
        if not self.label or not label:
            return True
        status, listed, _ = self.run(lambda seconds: processes.run(
            ["pkcs11-tool", "--module", self.module, "--token-label", self.label, "--list-objects", "--type",
             "pubkey"], timeout=seconds), "while its public keys were listed")
        return status != 0 or "  label:      %s" % label in listed.splitlines()

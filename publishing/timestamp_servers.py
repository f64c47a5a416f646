"""The RFC 3161 timestamp servers a signature is timestamped by: each asked
before anything is built or signed, at once and side by side, for a
timestamp of a random digest, so that a server that is down, misspelt or
answers wrongly is named then, not after the build; and what a server did
instead of answering with a timestamp, in a sentence.
"""

import http.client
import os
import pathlib
import re
import threading
import time
import urllib.error
import urllib.request

import disk
import processes
import progress
import signature
from signing_options import SigningError

# What osslsigncode says when it cannot reach a server at all.
NOT_REACHED = re.compile(r"Connection refused|connect error|timed out|Timeout|Name or service not known|"
                         r"Could not resolve")
# How the check of the timestamp servers names itself to them.
CHECK_AGENT = "launcher-release-timestamp-check"
# The roots a timestamp is verified against where no --tsa-ca-file is given,
# as osslsigncode verifies it.
SYSTEM_ROOTS = "/etc/ssl/certs/ca-certificates.crt"


def stamp(signed, out, url, timeout):
    """|signed| (a signed program) with a timestamp from the server |url|
    added, as |out|: (exit status, or None when |timeout| seconds ran out
    first; what the signing tool said). No key is used: the time it takes
    is the server's."""
    status, out_text, err = processes.run(["osslsigncode", "add", "-ts", url, "-h", "sha256", "-in", signed,
                                           "-out", out], timeout=timeout)
    if status:
        disk.refuse_if_full(pathlib.Path(out).parent, SigningError, "the signed copy could not be written")
    return status, out_text + err


def problem(said, url):
    """What a timestamp server did instead of answering with a timestamp."""
    if NOT_REACHED.search(said):
        return "the timestamp server %s did not answer" % url
    detail = next((line for line in said.splitlines() if "unexpected content type" in line or "error" in line),
                  said.strip().splitlines()[-1] if said.strip() else "")
    return "the timestamp server %s did not answer with an RFC 3161 timestamp: %s" % (url, detail)


class Asked:
    """Each timestamp server asked, at once and side by side, for a
    timestamp of a random digest, before anything is built or signed, so
    that a server that is down, misspelt or answers wrongly is named
    then, not after the build. judged() waits for the answers and verifies
    each; the servers are asked over HTTP from this process's threads (no
    child), each within the signing's timeout."""

    def __init__(self, options, work):
        self.options = options
        self.timeout = int(options.timestamp_timeout)
        self.query = pathlib.Path(work) / "timestamp-check.tsq"
        status, _, err = processes.run(["openssl", "ts", "-query", "-digest", os.urandom(32).hex(), "-sha256",
                                        "-cert", "-out", self.query])
        if status != 0:
            raise SigningError("cannot make a timestamp request to check the servers with: %s" % err.strip())
        query = self.query.read_bytes()
        self.answers = [None] * len(options.timestamps)
        self.threads = [threading.Thread(target=self._ask, args=(number, url, query), daemon=True)
                        for number, url in enumerate(options.timestamps)]
        for thread in self.threads:
            thread.start()

    def _ask(self, number, url, query):
        request = urllib.request.Request(url, data=query, headers={"Content-Type": "application/timestamp-query",
                                                                   "User-Agent": CHECK_AGENT})
        try:
            with urllib.request.urlopen(request, timeout=self.timeout) as answer:
                self.answers[number] = (answer.headers.get("Content-Type", ""), answer.read())
        except (OSError, ValueError, http.client.HTTPException) as error:
            self.answers[number] = error

    def judged(self):
        """(the servers whose timestamp verified, in their order; why each
        other was passed by)."""
        deadline = time.monotonic() + self.timeout + 1
        for thread in self.threads:
            thread.join(max(0, deadline - time.monotonic()))
        answering, passed_by = [], []
        for number, (url, answer) in enumerate(zip(self.options.timestamps, self.answers)):
            why = self._problem(number, url, answer)
            if why:
                passed_by.append(why)
            else:
                answering.append(url)
        return answering, passed_by

    def answering(self):
        """The servers whose timestamp verified, in their order, each other
        told as left out; SigningError where none did."""
        answering, passed_by = self.judged()
        if not answering:
            raise SigningError("no timestamp server answered with a timestamp that verifies, so nothing was built "
                               "or signed: %sadd a server that answers with one" % "".join(
                                   why + "; " for why in passed_by))
        for why in passed_by:
            progress.tell("%s: it is left out" % why)
        return answering

    def _problem(self, number, url, answer):
        # No answer yet, or urllib's own time ran out (bare, or as a URLError's reason).
        reason = getattr(answer, "reason", answer)
        if answer is None or isinstance(reason, TimeoutError):
            return "the timestamp server %s did not answer within %d s" % (url, self.timeout)
        if isinstance(answer, urllib.error.HTTPError):
            return "the timestamp server %s answered with HTTP %d (%s), not a timestamp" % (
                url, answer.code, answer.reason)
        if isinstance(answer, Exception):
            return "the timestamp server %s did not answer: %s" % (url, getattr(reason, "strerror", None) or reason)
        kind, body = answer
        if kind.split(";")[0].strip().lower() != "application/timestamp-reply":
            return "the timestamp server %s did not answer with an RFC 3161 timestamp: it sent %s" % (
                url, kind or "no content type")
        reply = self.query.with_name("timestamp-check-%d.tsr" % number)
        reply.write_bytes(body)
        command = ["openssl", "ts", "-verify", "-queryfile", self.query, "-in", reply]
        command += ["-CAfile", self.options.tsa_ca_file or SYSTEM_ROOTS]
        status, out, err = processes.run(command)
        if status != 0:
            said = out + err
            found = re.search(r"Verify error:(.*)", said) or re.search(r"error:[^:]*:[^:]*:[^:]*:([^:\n]*)", said)
            detail = found.group(1).strip() if found else " ".join(said.split())[-300:]
            if not self.options.tsa_ca_file and signature.names_an_untrusted_root([detail]):
                detail += ": " + signature.UNTRUSTED_TIMESTAMP_ROOT
            return "the timestamp server %s answered with a timestamp that does not verify against %s: %s" % (
                url, self.options.tsa_ca_file or "the system's roots", detail)
        return None

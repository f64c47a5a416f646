"""The RFC 3161 timestamp servers a signature is timestamped by, asked by
this process over HTTP, each request made and each answer read with
asn1crypto and checked as the verifier checks a timestamp
(signed_data.py, certificates.py): each server asked before anything is
built or signed, at once and side by side, for a timestamp of a random
digest, so that a server that is down, misspelt or answers wrongly is
named then, not after the build (Asked); then the servers that answered,
in turn, for the timestamp of the signature itself (stamp). A server's
time is its own: only its request and its answer are timed, never the
reading or hashing of a program; and every wait for one is bounded.
"""

import http.client
import os
import threading
import time
import urllib.error
import urllib.request

from asn1crypto import tsp

import certificates
import progress
import signature
import signed_data
from signing_options import SigningError

# How the check of the timestamp servers names itself to them, and how
# the signing does.
CHECK_AGENT = "launcher-release-timestamp-check"
SIGNING_AGENT = "launcher-release"
# Room for an answer: a timestamp with its authority's chain is some
# kilobytes.
MAX_ANSWER = signed_data.MAX_BYTES
REPLY_TYPE = "application/timestamp-reply"


def request(digest_name, digest):
    """An RFC 3161 request for a timestamp of |digest|, its authority's
    certificates asked for, with a nonce of its own: (its DER, the nonce)."""
    nonce = int.from_bytes(os.urandom(8), "big")
    made = tsp.TimeStampReq({"version": "v1", "message_imprint": {"hash_algorithm": {"algorithm": digest_name},
                                                                  "hashed_message": digest},
                             "nonce": nonce, "cert_req": True})
    return made.dump(), nonce


class Question:
    """One request |query| sent to |url| in a thread of its own: its
    answer, (content type, body), or the error it met, once |done|, and
    how long the server took."""

    def __init__(self, url, query, timeout, agent):
        self.url, self.answer, self.seconds = url, None, None
        self.done = threading.Event()
        self.thread = threading.Thread(target=self._ask, args=(query, timeout, agent), daemon=True)
        self.thread.start()

    def _ask(self, query, timeout, agent):
        asked = urllib.request.Request(self.url, data=query, headers={
            "Content-Type": "application/timestamp-query", "User-Agent": agent})
        started = time.monotonic()
        try:
            with urllib.request.urlopen(asked, timeout=timeout) as answer:
                self.answer = (answer.headers.get("Content-Type", ""), answer.read(MAX_ANSWER + 1))
        except (OSError, ValueError, http.client.HTTPException) as error:
            self.answer = error
        self.seconds = time.monotonic() - started
        self.done.set()

    def wait(self, until):
        """The answer once it came, or None where the monotonic clock
        reached |until| first."""
        self.done.wait(max(0, until - time.monotonic()))
        return self.answer if self.done.is_set() else None


def token_of(question, timeout, digest_name, digest, nonce, tsa_ca_file, deadline):
    """(the timestamp token |question| was answered with, a DER ContentInfo,
    or None; what the server did instead, in a sentence)."""
    url = question.url
    answer = question.wait(deadline)
    reason = getattr(answer, "reason", answer)
    if answer is None or isinstance(reason, TimeoutError):
        return None, "the timestamp server %s did not answer within %d s" % (url, timeout)
    if isinstance(answer, urllib.error.HTTPError):
        return None, "the timestamp server %s answered with HTTP %d (%s), not a timestamp" % (
            url, answer.code, answer.reason)
    if isinstance(answer, Exception):
        return None, "the timestamp server %s did not answer: %s" % (url, getattr(reason, "strerror", None) or reason)
    kind, body = answer
    if kind.split(";")[0].strip().lower() != REPLY_TYPE:
        return None, "the timestamp server %s did not answer with an RFC 3161 timestamp: it sent %s" % (
            url, kind or "no content type")
    try:
        if len(body) > MAX_ANSWER:
            raise ValueError("more than %d bytes" % MAX_ANSWER)
        reply = tsp.TimeStampResp.load(body, strict=True)
        status = reply["status"]["status"].native
        token = reply["time_stamp_token"]
        if status not in ("granted", "granted_with_mods") or not token:
            said = reply["status"]["status_string"].native
            return None, "the timestamp server %s refused to timestamp (%s%s)" % (
                url, status, ": " + "; ".join(said) if said else "")
        token = token.dump()
    except (ValueError, TypeError, KeyError, IndexError, AttributeError, OverflowError, RecursionError) as error:
        return None, "the timestamp server %s did not answer with an RFC 3161 timestamp: its answer cannot be read " \
            "(%s)" % (url, str(error).splitlines()[0][:160])
    try:
        stamp = signed_data.read_timestamp(token, as_released=False)
    except signed_data.Refused as refused:
        return None, "the timestamp server %s answered with a timestamp no signing takes: %s" % (url, refused)
    problem = signed_data.token_problem(stamp, digest_name, digest, nonce)
    if problem is None:
        chain, error = certificates.checked_chain(stamp.signed.signer, stamp.signed.chain[1:],
                                                  certificates.trusted(tsa_ca_file), stamp.time)
        if error:
            number, _, words, _ = error
            problem = words
            if not tsa_ca_file and (number == certificates.UNKNOWN_ISSUER or
                                    number in certificates.SELF_SIGNED_ROOT):
                problem += ": " + signature.UNTRUSTED_TIMESTAMP_ROOT
        elif "time_stamping" not in (certificates.usages(stamp.signed.signer) or set()):
            problem = "its authority's certificate is not for timestamps (its extended key usage holds no Time " \
                "Stamping)"
    if problem:
        return None, "the timestamp server %s answered with a timestamp that does not verify against %s: %s" % (
            url, tsa_ca_file or "the system's roots", problem)
    return token, None


def stamp(pkcs7, url, timeout, tsa_ca_file):
    """The timestamp the server |url| gives the signature |pkcs7| (DER):
    (its token or None, why not, the seconds the server took or None),
    within |timeout| seconds."""
    digest_name, digest = signed_data.imprint(signed_data.read(pkcs7, as_released=False))
    query, nonce = request(digest_name, digest)
    question = Question(url, query, timeout, SIGNING_AGENT)
    token, why = token_of(question, timeout, digest_name, digest, nonce, tsa_ca_file,
                          time.monotonic() + timeout + 1)
    return token, why, question.seconds


class Asked:
    """Each timestamp server asked, at once and side by side, for a
    timestamp of a random digest, before anything is built or signed, so
    that a server that is down, misspelt or answers wrongly is named
    then, not after the build. judged() waits for the answers and verifies
    each; the servers are asked from this process's threads (no child),
    each within the signing's timeout."""

    def __init__(self, options, work=None):
        self.options = options
        self.timeout = int(options.timestamp_timeout)
        self.digest = os.urandom(32)
        self.questions = []
        for url in options.timestamps:
            query, nonce = request("sha256", self.digest)
            self.questions.append((Question(url, query, self.timeout, CHECK_AGENT), nonce))
        self.deadline = time.monotonic() + self.timeout + 1

    def judged(self):
        """(the servers whose timestamp verified, in their order; why each
        other was passed by)."""
        answering, passed_by = [], []
        for question, nonce in self.questions:
            token, why = token_of(question, self.timeout, "sha256", self.digest, nonce,
                                  self.options.tsa_ca_file or None, self.deadline)
            if why:
                passed_by.append(why)
            else:
                answering.append(question.url)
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

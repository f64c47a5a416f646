"""What a signed copy of the launcher must be before it is shipped, checked
in one place for every tool that says "verified": sign.sh, release.py,
check_signed.py and verify.py.

A copy passes only when all of it holds: its certificate table is the one
a signing tool writes (authenticode.py), its signature holds nothing but
what a signing writes (signed_data.py); it is signed with SHA-256; its
bytes are those that were signed; the signature's certificate is for
signing code and chains to a trusted root; it carries an RFC 3161
timestamp of this very signature, whose own signature and chain verify,
and within the signer's certificate's validity; and, with its signature
taken off, it is byte for byte the program that was built and checked.
Everything is read from the copy's bytes, read once, in this process: no
tool's printed words, nothing fetched (no CRL, no certificate named by
the signer).
"""

import dataclasses
import datetime
import hashlib
import pathlib
import re
import shutil
import struct

import authenticode
import certificates
import signed_data


@dataclasses.dataclass
class Verdict:
    """What the checks found wrong, each a sentence that says how to mend
    it, and what they read of the signature, for a release report.
    |timestamp_problems| are those of them that the timestamp alone
    causes, which another timestamp server's answer may mend."""
    problems: list
    facts: dict
    timestamp_problems: list = dataclasses.field(default_factory=list)


def _without_signing_fields(image, fields):
    blanked = bytearray(image)
    checksum, security = fields
    blanked[checksum:checksum + 4] = bytes(4)
    blanked[security:security + 8] = bytes(8)
    return bytes(blanked)


def differs_from_build(built, signed):
    """Why |signed| (bytes) is not |built| (bytes) with a signature added, or
    None when it is: the same bytes but for the checksum and the
    signature's directory entry, then at most the padding and the
    signature, and nothing after it."""
    built_fields, signed_fields = authenticode.header_fields(built), authenticode.header_fields(signed)
    if built_fields is None:
        return "the built program is not a Windows program"
    if signed_fields is None or signed_fields != built_fields:
        return "the signed copy is not the same kind of Windows program as the build"
    offset, size = struct.unpack_from("<II", signed, signed_fields[1])
    if offset == 0 or size == 0:
        return "the signed copy carries no signature"
    if offset + size != len(signed):
        return "the signed copy has %d bytes after its signature, which the build does not" % (
            len(signed) - offset - size)
    padded = authenticode.padded(len(built))
    if offset != padded or any(signed[len(built):offset]):
        return "the signed copy is %d bytes before its signature, the build %d" % (offset, len(built))
    ours = _without_signing_fields(built, built_fields)
    theirs = _without_signing_fields(signed[:len(built)], signed_fields)
    if ours != theirs:
        first = next(index for index in range(len(ours)) if ours[index] != theirs[index])
        return "the signed copy differs from the build at byte %d (0x%x), apart from its signature" % (first, first)
    return None


# What a timestamp whose chain ends at a root not trusted here needs.
UNTRUSTED_TIMESTAMP_ROOT = ("its authority's root is not one trusted here; a public authority's is, a private one's "
                            "needs tsa_ca_file (--tsa-ca-file)")
NO_FACTS = dict.fromkeys(("digest", "signer", "issuer", "certificate_starts", "certificate_ends", "signer_sha256",
                          "timestamp_time", "timestamp_authority", "timestamp_root", "expired_since"))


def facts_of(signature):
    """What a verdict and a release report say of |signature|."""
    signer = signature.signed.signer
    starts, ends = certificates.validity(signer)
    facts = dict(NO_FACTS, digest=signature.signed.digest.upper(), signer=certificates.name(signer.subject),
                 issuer=certificates.name(signer.issuer), certificate_starts=certificates.when(starts),
                 certificate_ends=certificates.when(ends), signer_sha256=certificates.fingerprint(signer))
    if signature.timestamp is not None:
        stamp = signature.timestamp.signed
        facts.update(timestamp_time=certificates.when(signature.timestamp.time),
                     timestamp_authority=certificates.name(stamp.signer.subject),
                     timestamp_root=certificates.name(stamp.chain[-1].issuer))
    return facts


def chain_problem(error, signer, carried):
    """The signer's chain refused by OpenSSL with |error| (checked_chain()),
    in a sentence with the way out; |carried| the chain the signature
    carries."""
    number, _, words, stopped_at = error
    if number == certificates.UNKNOWN_ISSUER and stopped_at == certificates.name(carried[-1].subject) and \
            len(carried) == 1:
        return ("the signature's certificate does not chain to a trusted root (%s): it is issued by %s, which the "
                "signature does not carry; add the intermediate certificates with chain_file (--chain-file)" % (
                    words, certificates.name(signer.issuer)))
    if number == certificates.UNKNOWN_ISSUER or number in certificates.SELF_SIGNED_ROOT:
        root = certificates.name(carried[-1].issuer)
        return ("the signature's certificate chains to %s, a root not trusted here (%s): a public authority's root "
                "is; a test one needs ca_file (--ca-file)" % (root, words))
    return "the signature does not verify: %s (at %s)" % (words, stopped_at)


def _moment(at_time):
    return certificates.now() if at_time is None else datetime.datetime.fromtimestamp(at_time, datetime.timezone.utc)


def timestamp_problems(signature, tsa_roots, facts, for_reader):
    """(what is wrong with |signature|'s timestamp, each a sentence, the
    timestamp's own; what is wrong with the signer for it; the moment the
    signer's chain is judged at, or None: the verification's own)."""
    if signature.timestamp is None:
        return ["no timestamp: the signature would end with the certificate; sign again with a timestamp server"], \
            [], None
    problem = signed_data.timestamp_problem(signature)
    if problem:
        return [problem], [], None
    stamp, stamped = signature.timestamp.signed, signature.timestamp.time
    chain, error = certificates.checked_chain(stamp.signer, stamp.chain[1:], tsa_roots, stamped)
    if error:
        number, _, words, _ = error
        untrusted = number == certificates.UNKNOWN_ISSUER or number in certificates.SELF_SIGNED_ROOT
        return ["the timestamp does not verify (%s)%s" % (words, ": " + UNTRUSTED_TIMESTAMP_ROOT if untrusted else "")],\
            [], None
    facts["timestamp_root"] = certificates.name(chain[-1].subject)
    if "time_stamping" not in (certificates.usages(stamp.signer) or set()):
        return ["the timestamp does not verify: its authority's certificate %s is not for timestamps (its extended "
                "key usage holds no Time Stamping)" % facts["timestamp_authority"]], [], None
    starts, ends = certificates.validity(signature.signed.signer)
    if starts <= stamped <= ends:
        return [], [], stamped
    if for_reader:
        # The signer's: its certificate had ended, or not begun, when it signed.
        return [], ["the signer's certificate %s was not valid when it signed: its timestamp says %s, and the "
                    "certificate is valid from %s to %s, so Windows refuses the signature" % (
                        facts["signer"], facts["timestamp_time"], facts["certificate_starts"],
                        facts["certificate_ends"])], None
    return ["the timestamp's time, %s, is not within the signing certificate's validity (%s to %s), as Windows "
            "requires: the timestamp server's clock is wrong; use another server" % (
                facts["timestamp_time"], facts["certificate_starts"], facts["certificate_ends"])], [], None


def verify(signed, built=None, ca_file=None, tsa_ca_file=None, at_time=None, signer_hash=None, for_reader=False,
           as_released=True):
    """A Verdict on the signed copy |signed| (its bytes, or its path): every
    check above, and, with |built| (bytes or path), that it is that program
    with a signature added. The signer's chain is checked against the
    roots in |ca_file| or the system's, the timestamp's against
    |tsa_ca_file| or the system's (certificates.NotCertificates where a
    file holds none: the call's failure, not the copy's); |at_time| (Unix
    seconds) verifies as on that day; |signer_hash|, the SHA-256 of the
    certificate expected, refuses any other signer; |for_reader| tells a
    program's reader, not its signer, what is wrong with the signature;
    |as_released|: the signature as release.py writes it
    (signed_data.py)."""
    roots, tsa_roots = certificates.trusted(ca_file), certificates.trusted(tsa_ca_file)
    if not isinstance(signed, bytes):
        if not pathlib.Path(signed).is_file():
            return Verdict(["there is no signed copy at %s" % signed], dict(NO_FACTS))
        signed = pathlib.Path(signed).read_bytes()
    try:
        pkcs7 = authenticode.signature_of(signed)
        if pkcs7 is None:
            return Verdict(["not signed: sign it (publishing/sign.sh or release.py)"], dict(NO_FACTS))
        signature = signed_data.read(pkcs7, as_released)
    except authenticode.Appended as appended:
        return Verdict([str(appended)], dict(NO_FACTS))
    except authenticode.NotAuthenticode as refused:
        return Verdict(["its certificate table is not one a signing tool writes: %s" % refused], dict(NO_FACTS))
    except signed_data.Refused as refused:
        return Verdict([str(refused)], dict(NO_FACTS))
    facts = facts_of(signature)
    problems = []
    if signature.signed.digest != "sha256":
        problems.append("signed with %s, not SHA-256: sign it again with SHA-256 (Windows and every public "
                        "authority require it)" % facts["digest"])
    if signer_hash and facts["signer_sha256"] != signer_hash:
        return Verdict(problems + ["signed by %s (issued by %s), not by the certificate expected: check that the copy "
                                   "is yours" % (facts["signer"], facts["issuer"])], facts)
    problem = signed_data.signature_problem(signature, authenticode.digest(signed, signature.signed.digest))
    if problem:
        # Nothing more of a signature that does not sign this copy is judged.
        return Verdict(problems + [problem], facts)
    timestamp_only, signers, stamped = timestamp_problems(signature, tsa_roots, facts, for_reader)
    problems += signers + timestamp_only
    signer = signature.signed.signer
    if "code_signing" not in (certificates.usages(signer) or set()):
        problems.append("the signature's certificate %s is not for signing code (its extended key usage holds no "
                        "Code Signing): sign with a code-signing certificate" % facts["signer"])
    elif not signers:
        # As Windows judges a timestamped signature: at the timestamp's time.
        moment = stamped or _moment(at_time)
        chain, error = certificates.checked_chain(signer, signature.signed.chain[1:], roots, moment)
        if error:
            problems.append(chain_problem(error, signer, signature.signed.chain))
        elif stamped and certificates.validity(signer)[1] < _moment(at_time):
            facts["expired_since"] = facts["certificate_ends"]
    if built is not None:
        built = built if isinstance(built, bytes) else pathlib.Path(built).read_bytes()
        difference = differs_from_build(built, signed)
        if difference:
            problems.append(difference + ": it is not the program that was built and checked")
    return Verdict(problems, facts, timestamp_only)


def described(facts, built, signer_expected=False):
    """The sentence that says what a copy that passed every check is."""
    expired = "; the certificate has expired since, and the timestamp keeps the signature valid" if \
        facts.get("expired_since") else ""
    return ("verified: signed with SHA-256 by %s%s (issued by %s, valid from %s until %s%s), timestamped %s by %s "
            "(root %s), and byte for byte %s apart from its signature" % (
                facts["signer"], ", the certificate expected" if signer_expected else "", facts["issuer"],
                facts["certificate_starts"], facts["certificate_ends"], expired, facts["timestamp_time"],
                facts["timestamp_authority"], facts["timestamp_root"], built))


def certificate_hash(path):
    """The SHA-256 of the first certificate in |path| (PEM or DER) in DER
    form, as hex; or None when it holds none."""
    try:
        return certificates.fingerprint(certificates.read_file(path)[0])
    except certificates.NotCertificates:
        return None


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
    found = certificate_hash(given)
    return (found, None) if found else (None, "%s holds no certificate" % given)


def tools_missing(tools):
    """The first of |tools| that is not installed, in a sentence; or None."""
    for tool in tools:
        if not shutil.which(tool):
            return "%s is not installed (scripts/setup.sh installs it)" % tool
    return None


def call_problem(files, signer_cert):
    """What is wrong with a checking command's call, before it checks
    anything: a file of |files| ({what: path or None}) missing, a
    |signer_cert| (or None) that names no certificate. (the expected
    signer's SHA-256 or None, the problem or None)."""
    for what, path in files.items():
        if path is not None and not pathlib.Path(path).is_file():
            return None, "no %s at %s" % (what, path)
    return signer_hash(signer_cert) if signer_cert is not None else (None, None)


def roots_problem(*files):
    """Why one of the roots' |files| (None: the system's) holds no
    certificate, in a sentence with the way out; or None."""
    for path in files:
        try:
            certificates.trusted(path)
        except certificates.NotCertificates as error:
            return "%s: give a file of PEM certificates (-----BEGIN CERTIFICATE-----)" % error
    return None


def certificate_problem(path, now=None):
    """Why the certificate in |path| cannot sign a release now (|now|, Unix
    seconds): not a certificate, not yet or no longer valid, or not for
    signing code; or None."""
    return certificates.problem(path, None if now is None else _moment(now))


def sha256(data):
    return hashlib.sha256(data).hexdigest()

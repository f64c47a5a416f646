"""What a signed copy of the launcher must be before it is shipped, checked
in one place for every tool that says "verified": sign.sh, release.py and
check_signed.py.

A copy passes only when all of it holds: it is signed with SHA-256, its
bytes are those that were signed, the signature's certificate chains to a
trusted root, it carries an RFC 3161 timestamp whose own signature and
chain verify, and, with its signature taken off, it is byte for byte the
program that was built and checked. `osslsigncode verify` exits 0 while a
timestamp fails to verify, so its words are read, not only its status.
"""

import base64
import dataclasses
import datetime
import hashlib
import pathlib
import re
import shutil
import struct
import time

import authenticode
import processes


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


def _field(pattern, text):
    """The first group of |pattern| in |text|, its blanks folded (a day
    before the 10th is printed with two), or None."""
    found = re.search(pattern, text, re.M)
    return " ".join(found.group(1).split()) if found else None


def _errors(text):
    return [line.strip()[len("Error: "):] for line in text.splitlines() if line.strip().startswith("Error: ")]


def _certificates(listing):
    """{number: {"subject", "issuer", "starts", "ends"}} of the blocks
    "Signer #N:" of a certificate listing of `osslsigncode verify`, up to
    the next heading that is not part of it."""
    found = {}
    for number, block in re.findall(r"Signer #(\d+):\n((?:\t\t.*\n?)*)", listing):
        found[int(number)] = {"subject": _field(r"Subject:\s*(.+)$", block),
                              "issuer": _field(r"Issuer\s*:\s*(.+)$", block),
                              "starts": _field(r"notBefore\s*:\s*(.+)$", block),
                              "ends": _field(r"notAfter\s*:\s*(.+)$", block)}
    return found


def _section(report, heading, *ends):
    """What follows |heading| in |report| up to the first of |ends|, or ""."""
    if heading not in report:
        return ""
    text = report.split(heading, 1)[1]
    for end in ends:
        text = text.split(end, 1)[0]
    return text


def read_facts(report):
    """What `osslsigncode verify` printed of the primary signature's signer
    and of its timestamp: the signer (#0 of the signer's listing) and its
    issuer and validity, the timestamp's time, its authority (the
    timestamp's own signer, #0 of its listing) and that authority's root
    (the last of the chain it was verified with), and the digests of the
    nested signatures, if any."""
    primary = report.split("Signature Index: 1", 1)[0]
    signer = _certificates(_section(primary, "Signer's certificate:", "Message digest algorithm:",
                                    "Authenticated attributes:")).get(0, {})
    timestamp = _certificates(_section(primary, "Timestamp verified using:", "Timestamp serial number",
                                       "Timestamp Server Signature"))
    return {
        "digest": _field(r"^Message digest algorithm\s*:\s*(\S+)", primary),
        "signer": signer.get("subject"),
        "issuer": signer.get("issuer"),
        "certificate_starts": signer.get("starts"),
        "certificate_ends": signer.get("ends"),
        "timestamp_time": _field(r"^\s*Timestamp time:\s*(.+)$", primary),
        "timestamp_authority": timestamp[0]["subject"] if 0 in timestamp else None,
        "timestamp_root": timestamp[max(timestamp)]["issuer"] if timestamp else None,
        "nested": re.findall(r"Signature Index: \d+\s*\n+Message digest algorithm\s*:\s*(\S+)",
                             report[report.index("Signature Index: 1"):]) if "Signature Index: 1" in report else [],
    }


def _time(text):
    """A time as `osslsigncode verify` prints it ("Dec 13 17:10:41 2026
    GMT"), or None."""
    try:
        return datetime.datetime.strptime(" ".join((text or "").split()), "%b %d %H:%M:%S %Y %Z")
    except ValueError:
        return None


def _appended(image):
    """How many bytes |image| (bytes) holds after its signature, or 0."""
    fields = authenticode.header_fields(image)
    if fields is None:
        return 0
    offset, size = struct.unpack_from("<II", image, fields[1])
    return len(image) - offset - size if offset and size and offset + size < len(image) else 0


# What the verifier says of a certificate that is not fit for the signature.
PURPOSE = re.compile(r"^Unsupported Signer's certificate purpose (\S+)", re.M)
# The verifier's words for a leaf other than the one required.
LEAF_MISMATCH = "Leaf hash match: failed"
# The verifier's words for a chain that reaches no root trusted here.
UNKNOWN_ISSUER = "unable to get local issuer certificate"
SELF_SIGNED = ("self-signed", "self signed")


# What a timestamp whose chain ends at a root not trusted here needs.
UNTRUSTED_TIMESTAMP_ROOT = ("its authority's root is not one trusted here; a public authority's is, a private one's "
                            "needs tsa_ca_file (--tsa-ca-file)")


def names_an_untrusted_root(reasons, also_unknown_issuer=True):
    """Whether the verifier's |reasons| say a chain stopped at a root not
    trusted here (a self-signed certificate; with |also_unknown_issuer|, an
    issuer it does not know either)."""
    words = SELF_SIGNED + ((UNKNOWN_ISSUER,) if also_unknown_issuer else ())
    return any(word in reason for reason in reasons for word in words)


def judge(report, status, facts, timestamp_problems=None, for_reader=False):
    """Each problem that the words of `osslsigncode verify` (|report|, its
    exit |status|, the |facts| read of it) show, as a sentence that names
    the check; those the timestamp alone causes are also added to the
    list |timestamp_problems|, when given. |for_reader|: told to the reader
    of someone else's program, not to a publisher who signs it now."""
    if timestamp_problems is None:
        timestamp_problems = []
    if "No signature found" in report:
        return ["not signed: sign it (publishing/sign.sh or release.py)"]
    problems = []
    if facts["digest"] != "SHA256":
        problems.append("signed with %s, not SHA-256: sign it again with SHA-256 (Windows and every public "
                        "authority require it)" % (facts["digest"] or "an unknown digest"))
    if facts["nested"]:
        problems.append("it carries %d nested signature(s) beside its first (%s), and this check judges one "
                        "signature, the first: sign it once, with SHA-256" % (
                            len(facts["nested"]), ", ".join(facts["nested"])))
    if LEAF_MISMATCH in report:
        # osslsigncode stops there: nothing more of the signature is read.
        return problems + ["signed by %s (issued by %s), not by the certificate expected: check that the copy "
                           "is yours" % (facts["signer"], facts["issuer"])]
    current = _field(r"^Current message digest\s*:\s*(\S+)", report)
    calculated = _field(r"^Calculated message digest\s*:\s*(\S+)", report)
    if not current or current != calculated:
        # osslsigncode stops there: nothing more of the signature is read.
        return problems + ["its bytes are not those that were signed (the signed digest %s, the file's %s): it "
                           "was changed after signing" % (current, calculated)]
    primary = report.split("Signature Index: 1", 1)[0]
    timestamp = primary.split("Countersignatures:", 1)[-1].split("Signing certificate chain", 1)[0]
    stamped, starts, ends = _time(facts["timestamp_time"]), _time(facts["certificate_starts"]), \
        _time(facts["certificate_ends"])
    outside = stamped and starts and ends and not starts <= stamped <= ends
    if "Timestamp is not available" in primary or "Timestamp time:" not in primary:
        timestamp_problems.append("no timestamp: the signature would end with the certificate; sign again with a "
                                  "timestamp server")
    elif "Timestamp Server Signature verification: ok" not in primary:
        reasons = _errors(timestamp) or ["it does not verify"]
        stamped_digest = _field(r"^\s*Received message digest\s*:\s*(\S+)", timestamp)
        if "Hash value mismatch" in timestamp:
            # The timestamp signs a digest of the signature it was made for.
            timestamp_problems.append(
                "the timestamp is not one of this signature: the digest it stamps (%s) is not this signature's (%s), "
                "as with a timestamp taken from another signature (the verifier: Hash value mismatch)" % (
                    stamped_digest, _field(r"^\s*Computed message digest\s*:\s*(\S+)", timestamp)))
        elif names_an_untrusted_root(reasons):
            timestamp_problems.append("the timestamp does not verify (%s): %s" % ("; ".join(reasons),
                                                                                   UNTRUSTED_TIMESTAMP_ROOT))
        else:
            timestamp_problems.append("the timestamp does not verify: %s" % "; ".join(reasons))
    elif outside and for_reader:
        # The signer's: its certificate had ended, or not begun, when it signed.
        problems.append(
            "the signer's certificate %s was not valid when it signed: its timestamp says %s, and the certificate "
            "is valid from %s to %s, so Windows refuses the signature" % (
                facts["signer"], facts["timestamp_time"], facts["certificate_starts"], facts["certificate_ends"]))
    elif outside:
        timestamp_problems.append(
            "the timestamp's time, %s, is not within the signing certificate's validity (%s to %s), as Windows "
            "requires: the timestamp server's clock is wrong; use another server" % (
                facts["timestamp_time"], facts["certificate_starts"], facts["certificate_ends"]))
    problems += timestamp_problems
    chain = primary.split("Signing certificate chain verified using:", 1)[-1]
    purpose = PURPOSE.search(report)
    if purpose:
        problems.append("the signature's certificate %s is not for signing code (the verifier: unsupported "
                        "certificate purpose %s): sign with a code-signing certificate" % (
                            facts["signer"], purpose.group(1)))
    # Outside the certificate's validity, the chain fails as at the
    # timestamp's time, which is told above.
    elif not outside and (status != 0 or "Signature verification: ok" not in primary):
        reasons = _errors(chain) or ["it does not verify"]
        # The certificate the chain stopped at: the signer's own when the
        # signature lacks the intermediates, an intermediate when its root
        # is not trusted here.
        stopped = chain.split("Error:", 1)[0]
        subjects = re.findall(r"Subject:\s*(.+)$", stopped, re.M)
        issuers = re.findall(r"Issuer\s*:\s*(.+)$", stopped, re.M)
        unknown_issuer = any(UNKNOWN_ISSUER in reason for reason in reasons)
        if unknown_issuer and subjects and subjects[-1].strip() == facts["signer"]:
            problems.append("the signature's certificate does not chain to a trusted root (%s): it is issued by "
                            "%s, which the signature does not carry; add the intermediate certificates with "
                            "chain_file (--chain-file)" % ("; ".join(reasons), facts["issuer"]))
        elif unknown_issuer and issuers or names_an_untrusted_root(reasons, also_unknown_issuer=False):
            root = issuers[-1].strip() if issuers else facts["issuer"]
            problems.append("the signature's certificate chains to %s, a root not trusted here (%s): a public "
                            "authority's root is; a test one needs ca_file (--ca-file)" % (root, "; ".join(reasons)))
        else:
            problems.append("the signature does not verify: %s" % "; ".join(reasons))
    return problems


def described(facts, built, signer_expected=False):
    """The sentence that says what a copy that passed every check is."""
    return ("verified: signed with SHA-256 by %s%s (issued by %s, valid from %s until %s), timestamped %s by %s "
            "(root %s), and byte for byte %s apart from its signature" % (
                facts["signer"], ", the certificate expected" if signer_expected else "", facts["issuer"],
                facts["certificate_starts"], facts["certificate_ends"], facts["timestamp_time"],
                facts["timestamp_authority"], facts["timestamp_root"], built))


def certificate_der(path):
    """The first certificate in |path| (PEM or DER) in DER form, or None
    when it holds none."""
    data = pathlib.Path(path).read_bytes()
    found = re.search(rb"-----BEGIN CERTIFICATE-----(.*?)-----END CERTIFICATE-----", data, re.S)
    if found:
        try:
            data = base64.b64decode(b"".join(found.group(1).split()), validate=True)
        except ValueError:
            return None
    return data if data.startswith(b"\x30") else None


def certificate_hash(path):
    """The SHA-256 of the certificate in |path| (PEM or DER) in DER form, as
    hex; or None when it holds none."""
    data = certificate_der(path)
    return hashlib.sha256(data).hexdigest() if data else None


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


def certificate_problem(path, now=None):
    """Why the certificate in |path| cannot sign a release now (|now|, Unix
    seconds): not a certificate, not yet or no longer valid, or not for
    signing code; or None."""
    status, out, err = processes.run(["openssl", "x509", "-in", str(path), "-inform",
                                      "PEM" if b"-----BEGIN" in pathlib.Path(path).read_bytes() else "DER",
                                      "-noout", "-subject", "-startdate", "-enddate", "-ext", "extendedKeyUsage",
                                      "-nameopt", "compat"])
    if status != 0:
        return "%s is not a certificate: %s" % (path, " ".join(err.split())[:300])
    subject = _field(r"^subject=\s*(.+)$", out)
    starts, ends = _field(r"^notBefore=(.+)$", out), _field(r"^notAfter=(.+)$", out)
    moment = datetime.datetime.utcfromtimestamp(time.time() if now is None else now)
    if _time(starts) and moment < _time(starts):
        return "the certificate %s (%s) is not valid yet: it starts %s" % (path, subject, starts)
    if _time(ends) and moment > _time(ends):
        return ("the certificate %s (%s) expired %s: renew it with your certificate authority" % (path, subject, ends))
    if "Code Signing" not in out:
        return ("the certificate %s (%s) is not for signing code (its extended key usage holds no Code Signing): "
                "sign with a code-signing certificate" % (path, subject))
    return None


def verify(signed, built=None, ca_file=None, tsa_ca_file=None, at_time=None, signer_hash=None, for_reader=False):
    """A Verdict on the signed copy at |signed|: every check above, and,
    with |built|, that it is that program with a signature added. The
    signer's chain is checked against |ca_file| or the system's roots, the
    timestamp's against |tsa_ca_file| or the system's; |at_time| (Unix
    seconds) verifies as on that day; |signer_hash|, the SHA-256 of the
    certificate expected (certificate_hash), refuses any other signer;
    |for_reader| tells a program's reader, not its signer, what is wrong
    with the signature (judge()). A certificate table holding anything but
    the signature a signing tool writes is refused, as Windows refuses it
    where its padding check is on."""
    if not pathlib.Path(signed).is_file():
        return Verdict(["there is no signed copy at %s" % signed], read_facts(""))
    image = pathlib.Path(signed).read_bytes()
    appended = _appended(image)
    if appended:
        return Verdict(["it has %d bytes after its signature, added after signing: it is not the copy that was "
                        "signed" % appended], read_facts(""))
    unreadable = authenticode.unreadable_table(image)
    if unreadable:
        return Verdict([unreadable], read_facts(""))
    extra = authenticode.table_problems(image)
    command = ["osslsigncode", "verify", "-in", str(signed)]
    if signer_hash:
        command += ["-require-leaf-hash", "sha256:" + signer_hash]
    if ca_file:
        command += ["-CAfile", str(ca_file)]
    if tsa_ca_file:
        command += ["-TSA-CAfile", str(tsa_ca_file)]
    if at_time is not None:
        command += ["-time", str(int(at_time))]
    # Ended whole, with whatever it started, should the check be stopped.
    status, out, err = processes.run(command)
    report = out + err
    facts = read_facts(report)
    timestamp_problems = []
    problems = extra + judge(report, status, facts, timestamp_problems, for_reader)
    if built is not None and "No signature found" not in report:
        difference = differs_from_build(pathlib.Path(built).read_bytes(), image)
        if difference:
            problems.append(difference + ": it is not the program that was built and checked")
    return Verdict(problems, facts, timestamp_problems)

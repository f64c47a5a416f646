"""The PKCS#7 SignedData of an Authenticode signature and the RFC 3161
timestamp token inside it, read with asn1crypto and held to an allow-list
of what a signing writes. Every byte of it is either covered by a
signature (the signed attributes, the content they digest, each
certificate under its issuer's signature, the signature value itself
under the signer's key) or is one of the few things a signing writes
around them, and those are rebuilt from what was read and compared byte
for byte: DER, one signer, the digest algorithm a signing names (its
parameters absent or NULL), the certificates exactly the signer's chain,
no CRLs, and as unsigned attributes exactly one RFC 3161 timestamp, whose
token is held to the same rules (one signer, its chain, no unsigned
attributes). Anything else is refused with its own reason (Refused).

A signature as release.py writes it is strict: its certificates, and
its timestamp's, in DER's order of a set and each once. One written
elsewhere (check_signed.py) may give them in the order it was given them,
a certificate of the chain more than once (OpenSSL's timestamp server
adds its own twice), which hides no byte: never one outside the chain.

The checks of the signatures themselves (the digests, each signature
with its certificate's key) are here too, with python3-cryptography; the
chains to a trusted root are certificates.py's.
"""

import dataclasses
import hashlib

from asn1crypto import algos, cms, core, tsp, x509

# More than any signature with its chains and a timestamp: read no further.
MAX_BYTES = 1 << 20
SPC_INDIRECT_DATA = "1.3.6.1.4.1.311.2.1.4"
RFC3161_TIMESTAMP = "1.3.6.1.4.1.311.3.3.1"
NESTED_SIGNATURE = "1.3.6.1.4.1.311.2.4.1"
COUNTERSIGNATURE = "1.2.840.113549.1.9.6"
CONTENT_TYPE = "1.2.840.113549.1.9.3"
MESSAGE_DIGEST = "1.2.840.113549.1.9.4"
TST_INFO = "1.2.840.113549.1.9.16.1.4"
# What an unsigned attribute other than the timestamp is, for a refusal.
UNSIGNED_NAMES = {NESTED_SIGNATURE: "a nested signature", COUNTERSIGNATURE: "a countersignature (the timestamp "
                  "Authenticode had before RFC 3161)"}
DIGESTS = {"md5": hashlib.md5, "sha1": hashlib.sha1, "sha256": hashlib.sha256, "sha384": hashlib.sha384,
           "sha512": hashlib.sha512}
# The signature algorithms a signing writes, each with its parameters:
# RSA's NULL, ECDSA's none.
RSA_ALGORITHMS = ("rsassa_pkcs1v15", "sha1_rsa", "sha256_rsa", "sha384_rsa", "sha512_rsa")
ECDSA_ALGORITHMS = ("sha1_ecdsa", "sha256_ecdsa", "sha384_ecdsa", "sha512_ecdsa")
NULL = b"\x05\x00"


class Refused(Exception):
    """Why bytes are not a signature as a signing writes it."""


# Authenticode's content: the digest of the program, under the signature.
class SpcAttributeTypeAndOptionalValue(core.Sequence):
    _fields = [("type", core.ObjectIdentifier), ("value", core.Any, {"optional": True})]


class DigestInfo(core.Sequence):
    _fields = [("digest_algorithm", algos.DigestAlgorithm), ("digest", core.OctetString)]


class SpcIndirectDataContent(core.Sequence):
    _fields = [("data", SpcAttributeTypeAndOptionalValue), ("message_digest", DigestInfo)]


@dataclasses.dataclass
class Signed:
    """A SignedData with one signer: the signer's certificate, its chain
    from the signer up (each certificate once), the digest algorithm, and
    the bytes its content digests."""
    signed_data: object
    signer_info: object
    signer: object
    chain: list
    digest: str
    content: bytes


@dataclasses.dataclass
class Timestamp:
    """An RFC 3161 timestamp token: its SignedData and its TSTInfo."""
    signed: Signed
    info: object
    token: bytes

    @property
    def time(self):
        return self.info["gen_time"].native


@dataclasses.dataclass
class Signature:
    """An Authenticode signature: its SignedData, the program's digest it
    signs, and its timestamp (or None)."""
    signed: Signed
    image_digest: bytes
    timestamp: Timestamp = None


def _parameters_problem(algorithm, what):
    """Why |algorithm|'s parameters are not those a signing writes (none,
    or NULL), or None."""
    # What follows the algorithm's identifier, whatever asn1crypto would
    # read it as.
    parameters = algorithm.contents[len(algorithm["algorithm"].dump()):]
    if parameters in (b"", NULL):
        return None
    return "%s carries parameters (%d bytes) where a signing writes none or NULL: bytes no signature covers" % (
        what, len(parameters))


def _digest_name(algorithm):
    name = algorithm["algorithm"].native
    return name if name in DIGESTS else algorithm["algorithm"].dotted


def _issued_by(certificate, issuer):
    """Whether |issuer| is the certificate that issued |certificate|: its
    subject the certificate's issuer, and its key the one the certificate
    names, where both say."""
    if certificate.issuer != issuer.subject:
        return False
    wanted, has = certificate.authority_key_identifier, issuer.key_identifier
    return wanted is None or has is None or wanted == has


def _chain(certificates, signer, as_released, what):
    """The chain of |signer| among |certificates|, from the signer up, each
    once; Refused where |certificates| hold one outside it, or (with
    |as_released|) one twice or out of DER's order."""
    chain, current = [signer], signer
    while not current.self_issued:
        issuer = next((candidate for candidate in certificates if _issued_by(current, candidate) and
                       all(candidate.dump() != found.dump() for found in chain)), None)
        if issuer is None:
            break
        chain.append(issuer)
        current = issuer
    in_chain = {certificate.dump() for certificate in chain}
    outside = [certificate for certificate in certificates if certificate.dump() not in in_chain]
    if outside:
        raise Refused("%s carries %d certificate(s) outside its signer's chain (%s): bytes no signature covers" % (
            what, len(outside), "; ".join(certificate.subject.human_friendly for certificate in outside)))
    dumps = [certificate.dump() for certificate in certificates]
    if as_released and len(set(dumps)) != len(dumps):
        raise Refused("%s carries a certificate of its chain more than once, where a release writes each once" % what)
    if as_released and dumps != sorted(dumps):
        raise Refused("%s carries its certificates out of the order a release writes them in (DER's order of a set): "
                      "the same certificates reordered" % what)
    return chain


def _signed(info, content_type, as_released, what):
    """The Signed of the ContentInfo |info|, the allow-list held for its
    SignedData: one digest algorithm, |content_type|, certificates of its
    signer's chain alone, no CRLs, one signer of that digest algorithm."""
    if info["content_type"].native != "signed_data":
        raise Refused("%s holds no SignedData (its content type is %s)" % (what, info["content_type"].dotted))
    signed = info["content"]
    algorithms = list(signed["digest_algorithms"])
    if len(algorithms) != 1:
        raise Refused("%s names %d digest algorithms, where a signing names one: bytes no signature covers" % (
            what, len(algorithms)))
    problem = _parameters_problem(algorithms[0], "%s's digest algorithm" % what)
    if problem:
        raise Refused(problem)
    encapsulated = signed["encap_content_info"]
    if encapsulated["content_type"].dotted != content_type or isinstance(encapsulated["content"], core.Void):
        raise Refused("%s holds %s, not the content a signing writes (%s)" % (
            what, encapsulated["content_type"].dotted, content_type))
    if not isinstance(signed["crls"], core.Void):
        raise Refused("%s carries %d CRL(s), which a signing does not write: bytes no signature covers" % (
            what, len(signed["crls"])))
    infos = list(signed["signer_infos"])
    if len(infos) != 1:
        raise Refused("%s has %d signers, where a signing writes one" % (what, len(infos)))
    signer_info = infos[0]
    if signer_info["sid"].name != "issuer_and_serial_number":
        raise Refused("%s names its signer by its key identifier, where a signing names it by issuer and serial "
                      "number" % what)
    if signer_info["digest_algorithm"]["algorithm"].dotted != algorithms[0]["algorithm"].dotted:
        raise Refused("%s's signer digests with %s, and it names %s" % (
            what, _digest_name(signer_info["digest_algorithm"]), _digest_name(algorithms[0])))
    problem = _parameters_problem(signer_info["digest_algorithm"], "%s's signer's digest algorithm" % what)
    if problem:
        raise Refused(problem)
    algorithm = signer_info["signature_algorithm"]
    name = algorithm["algorithm"].native
    if name not in RSA_ALGORITHMS + ECDSA_ALGORITHMS:
        raise Refused("%s is signed with %s, not RSA or ECDSA as a signing writes" % (
            what, algorithm["algorithm"].dotted))
    parameters = algorithm.contents[len(algorithm["algorithm"].dump()):]
    if parameters != (NULL if name in RSA_ALGORITHMS else b""):
        raise Refused("%s's signature algorithm carries parameters a signing does not write: bytes no signature "
                      "covers" % what)
    if isinstance(signer_info["signed_attrs"], core.Void):
        raise Refused("%s's signer signs no attributes, as Authenticode's do" % what)
    choices = [] if isinstance(signed["certificates"], core.Void) else list(signed["certificates"])
    if any(choice.name != "certificate" for choice in choices):
        raise Refused("%s carries certificates of another kind than X.509" % what)
    certificates = [choice.chosen for choice in choices]
    wanted = signer_info["sid"].chosen
    signer = next((certificate for certificate in certificates if certificate.issuer == wanted["issuer"] and
                   certificate.serial_number == wanted["serial_number"].native), None)
    if signer is None:
        raise Refused("%s does not carry its signer's certificate" % what)
    digest = _digest_name(algorithms[0])
    if digest not in DIGESTS:
        raise Refused("%s digests with %s, which no signing writes" % (what, digest))
    if content_type == SPC_INDIRECT_DATA:
        # Authenticode digests the content's value without its own tag.
        content = encapsulated["content"].contents
    else:
        content = encapsulated["content"].native if isinstance(encapsulated["content"], core.OctetString) else \
            encapsulated["content"].contents
    return Signed(signed, signer_info, signer, _chain(certificates, signer, as_released, what), digest, content)


def _attribute(attributes, oid, what):
    """The one value of the attribute |oid| among |attributes|; Refused
    where it is missing, given twice or with other than one value."""
    found = [attribute for attribute in attributes if attribute["type"].dotted == oid]
    if len(found) != 1 or len(found[0]["values"]) != 1:
        raise Refused("%s signs %s %s attribute(s) of %d value(s), where a signing signs one" % (
            what, len(found), oid, len(found[0]["values"]) if found else 0))
    return found[0]["values"][0]


# How deep a signature nests, and how many items it holds, at the most:
# far beyond any signing's, and a bound on the work of reading one.
MAX_DEPTH = 32
MAX_ITEMS = 50000
# The universal types that DER writes in their primitive form alone.
PRIMITIVE_ONLY = {1, 2, 3, 4, 5, 6, 10, 12, 18, 19, 20, 22, 23, 24, 26, 28, 30}


def _primitive_problem(tag, contents):
    """Why the primitive universal value |tag| with |contents| is not in
    DER's one form for it, or None."""
    if tag == 1 and contents not in (b"\x00", b"\xff"):
        return "a BOOLEAN not written as DER writes it"
    if tag in (2, 10) and (not contents or len(contents) > 1 and (
            contents[0] == 0 and contents[1] < 0x80 or contents[0] == 0xFF and contents[1] >= 0x80)):
        return "an INTEGER not in its shortest form"
    if tag == 5 and contents:
        return "a NULL that holds bytes"
    if tag == 6 and (not contents or contents[-1] & 0x80 or any(
            byte == 0x80 and (at == 0 or not contents[at - 1] & 0x80) for at, byte in enumerate(contents))):
        return "an OBJECT IDENTIFIER not in its shortest form"
    if tag == 3 and (not contents or contents[0] > 7 or (len(contents) == 1 and contents[0]) or
                     (len(contents) > 1 and contents[-1] & ((1 << contents[0]) - 1))):
        return "a BIT STRING whose unused bits are not DER's"
    return None


def _der_problem(data, start=0, end=None, depth=0, counted=None):
    """Why the items in |data|[start:end] are not DER: a length that is not
    the shortest or not definite, a string written in pieces, a primitive
    not in its one form, nesting or items beyond any signature's; or None.
    asn1crypto's parser reads each item where it lies, so that no part of
    |data| is copied more often than it is nested."""
    from asn1crypto.parser import _parse as parse_at, emit
    end = len(data) if end is None else end
    counted = [0] if counted is None else counted
    pointer = start
    while pointer < end:
        try:
            (class_, method, tag, header, contents, trailer), after = parse_at(data, end, pointer)
        except ValueError as error:
            return "item at byte %d: %s" % (pointer, str(error).splitlines()[0][:120])
        counted[0] += 1
        if counted[0] > MAX_ITEMS:
            return "more than %d items, far more than any signature holds" % MAX_ITEMS
        canonical = emit(class_, method, tag, contents)
        if trailer or canonical[:len(canonical) - len(contents)] != header:
            return "the item at byte %d has a length that is not DER's (indefinite, or longer than it needs)" % pointer
        if class_ == 0 and method == 1 and tag in PRIMITIVE_ONLY:
            return "the item at byte %d is a string written in pieces, which DER never does" % pointer
        if class_ == 0 and method == 0:
            problem = _primitive_problem(tag, contents)
            if problem:
                return "%s at byte %d" % (problem, pointer)
        if method == 1:
            if depth >= MAX_DEPTH:
                return "items nested more than %d deep, far deeper than any signature's" % MAX_DEPTH
            problem = _der_problem(data, after - len(contents), after, depth + 1, counted)
            if problem:
                return problem
        pointer = after
    return None


def _read_info(data, what):
    """The ContentInfo in |data|, where |data| is DER."""
    if len(data) > MAX_BYTES:
        raise Refused("%s is %d bytes, more than any signature (%d at most): not read" % (what, len(data), MAX_BYTES))
    problem = _der_problem(data)
    if problem:
        raise Refused("%s is not encoded as a signing encodes it (DER): %s; bytes no signature covers" % (
            what, problem))
    try:
        return cms.ContentInfo.load(data, strict=True)
    except (ValueError, TypeError, KeyError, IndexError, AttributeError, OverflowError, RecursionError) as error:
        raise Refused("%s cannot be read as a PKCS#7 SignedData: %s" % (what, str(error).splitlines()[0][:200]))


def read_timestamp(token, as_released=True):
    """The Timestamp in the DER |token| (a ContentInfo), held to the
    allow-list; Refused with why not."""
    what = "its timestamp"
    info = _read_info(token, what)
    try:
        signed = _signed(info, TST_INFO, as_released, what)
        if not isinstance(signed.signer_info["unsigned_attrs"], core.Void):
            raise Refused("its timestamp's signer carries unsigned attributes (%s): bytes no signature covers" % (
                ", ".join(attribute["type"].dotted for attribute in signed.signer_info["unsigned_attrs"])))
        stamped = tsp.TSTInfo.load(signed.content)
        for field in ("gen_time", "message_imprint", "nonce"):
            stamped[field].native
    except Refused:
        raise
    except (ValueError, TypeError, KeyError, IndexError, AttributeError, OverflowError, RecursionError) as error:
        raise Refused("its timestamp cannot be read: %s" % str(error).splitlines()[0][:200])
    return Timestamp(signed, stamped, token)


def read(data, as_released=True):
    """The Signature in the DER |data| (the PKCS#7 of a certificate table),
    held to the allow-list; Refused with why not. |as_released|: as
    release.py writes one (see the module's text)."""
    what = "its signature"
    info = _read_info(data, what)
    try:
        signed = _signed(info, SPC_INDIRECT_DATA, as_released, what)
        indirect = signed.signed_data["encap_content_info"]["content"].parse(SpcIndirectDataContent)
        indirect["message_digest"]["digest"].native
        if indirect["message_digest"]["digest_algorithm"]["algorithm"].dotted != \
                signed.signer_info["digest_algorithm"]["algorithm"].dotted:
            raise Refused("its signature digests the program with %s and itself with %s" % (
                _digest_name(indirect["message_digest"]["digest_algorithm"]), signed.digest))
        unsigned = signed.signer_info["unsigned_attrs"]
        attributes = [] if isinstance(unsigned, core.Void) else list(unsigned)
    except Refused:
        raise
    except (ValueError, TypeError, KeyError, IndexError, AttributeError, OverflowError, RecursionError) as error:
        raise Refused("its signature cannot be read: %s" % str(error).splitlines()[0][:200])
    nested = [attribute for attribute in attributes if attribute["type"].dotted == NESTED_SIGNATURE]
    if nested:
        digests = []
        for attribute in nested:
            try:
                digests += [_digest_name(value["content"]["digest_algorithms"][0]).upper()
                            for value in attribute["values"]]
            except (ValueError, TypeError, KeyError, IndexError, AttributeError, OverflowError, RecursionError):
                digests.append("unreadable")
        raise Refused("it carries %d nested signature(s) beside its first (%s), and this check judges one "
                      "signature, the first: sign it once, with SHA-256" % (len(digests), ", ".join(digests)))
    others = [attribute["type"].dotted for attribute in attributes if attribute["type"].dotted != RFC3161_TIMESTAMP]
    if others:
        named = [UNSIGNED_NAMES.get(oid, oid) for oid in others]
        raise Refused("its signature carries unauthenticated attributes beside its timestamp (%s): data outside "
                      "what was signed, which no signature covers" % ", ".join(named))
    timestamp = None
    if attributes:
        values = list(attributes[0]["values"])
        if len(attributes) != 1 or len(values) != 1:
            raise Refused("its signature carries %d timestamp attribute(s) of %d value(s), where a signing writes "
                          "one of one: bytes no signature covers" % (len(attributes), sum(
                              len(attribute["values"]) for attribute in attributes)))
        timestamp = read_timestamp(values[0].dump(), as_released)
    return Signature(signed, bytes(indirect["message_digest"]["digest"].native), timestamp)


def hashed(name, data):
    return DIGESTS[name](data).digest()


def _verifies(certificate, signer_info, digest):
    """Whether |signer_info|'s signature of its signed attributes verifies
    with |certificate|'s key."""
    from cryptography import x509 as crypto_x509
    from cryptography.exceptions import InvalidSignature
    from cryptography.hazmat.primitives import hashes
    from cryptography.hazmat.primitives.asymmetric import ec, padding, rsa
    key = crypto_x509.load_der_x509_certificate(certificate.dump()).public_key()
    algorithm = {"md5": hashes.MD5, "sha1": hashes.SHA1, "sha256": hashes.SHA256, "sha384": hashes.SHA384,
                 "sha512": hashes.SHA512}[digest]()
    # What is signed is the attributes' DER as a SET, not as the [0] they
    # are written with.
    attributes = b"\x31" + signer_info["signed_attrs"].dump()[1:]
    value = signer_info["signature"].native
    try:
        if isinstance(key, rsa.RSAPublicKey):
            key.verify(value, attributes, padding.PKCS1v15(), algorithm)
        elif isinstance(key, ec.EllipticCurvePublicKey):
            key.verify(value, attributes, ec.ECDSA(algorithm))
        else:
            return False
    except (InvalidSignature, ValueError):
        return False
    return True


def _signed_problem(signed, what):
    """Why |signed|'s signer did not sign what it holds, or None."""
    if _attribute(signed.signer_info["signed_attrs"], CONTENT_TYPE, what).dotted != \
            signed.signed_data["encap_content_info"]["content_type"].dotted:
        return "%s signs another content type than it holds" % what
    if bytes(_attribute(signed.signer_info["signed_attrs"], MESSAGE_DIGEST, what).native) != \
            hashed(signed.digest, signed.content):
        return "%s's signed digest is not its content's: its content was changed after signing" % what
    if not _verifies(signed.signer, signed.signer_info, signed.digest):
        return "%s's signature value does not verify with its signer's key (%s): it was changed after signing" % (
            what, signed.signer.subject.human_friendly)
    return None


def signature_problem(signature, image_digest):
    """Why |signature| does not sign the program whose digest (with the
    signature's algorithm) is |image_digest|, or None."""
    if signature.image_digest != image_digest:
        return ("its bytes are not those that were signed (the signed digest %s, the file's %s): it was changed after "
                "signing" % (signature.image_digest.hex().upper(), image_digest.hex().upper()))
    try:
        return _signed_problem(signature.signed, "its signature")
    except Refused as refused:
        return str(refused)


def imprint(signature):
    """(the digest's name, what a timestamp of |signature| stamps: the
    digest of its signature value)."""
    return "sha256", hashed("sha256", signature.signed.signer_info["signature"].native)


def timestamp_problem(signature):
    """Why |signature|'s timestamp is not a timestamp of it that its
    authority signed, or None (the authority's chain aside)."""
    timestamp = signature.timestamp
    stamped = timestamp.info["message_imprint"]
    name = stamped["hash_algorithm"]["algorithm"].native
    value = signature.signed.signer_info["signature"].native
    if name not in DIGESTS or bytes(stamped["hashed_message"].native) != hashed(name, value):
        return ("the timestamp is not one of this signature: the digest it stamps (%s) is not this signature's (%s), "
                "as with a timestamp taken from another signature" % (
                    bytes(stamped["hashed_message"].native).hex().upper(),
                    hashed(name, value).hex().upper() if name in DIGESTS else name))
    try:
        problem = _signed_problem(timestamp.signed, "the timestamp")
    except Refused as refused:
        problem = str(refused)
    return problem and problem.replace("it was changed after signing", "it was changed after it was stamped")


def token_problem(timestamp, digest_name, digest, nonce=None):
    """Why |timestamp| (a Timestamp) is not an answer to a request for
    |digest| (|digest_name|) with |nonce|, signed by its authority, or None
    (the authority's chain aside)."""
    stamped = timestamp.info["message_imprint"]
    if stamped["hash_algorithm"]["algorithm"].native != digest_name or \
            bytes(stamped["hashed_message"].native) != digest:
        return "it stamps another digest than the one asked for"
    if nonce is not None and timestamp.info["nonce"].native != nonce:
        return "it answers another request (its nonce is not the one asked with)"
    try:
        return _signed_problem(timestamp.signed, "the timestamp")
    except Refused as refused:
        return str(refused)


def _rewritten(info, chain, unsigned=None):
    """The DER of |info| (a ContentInfo of SignedData as read), its
    certificates |chain| in DER's order, its signer's unsigned attributes
    |unsigned| (an attribute's DER, or none): each part a signature covers
    kept byte for byte, only what holds them written anew."""
    from asn1crypto.parser import emit
    signed = info["content"]
    signer_info = signed["signer_infos"][0]
    signer = b"".join(signer_info[name].dump() for name in ("version", "sid", "digest_algorithm", "signed_attrs",
                                                             "signature_algorithm", "signature"))
    if unsigned is not None:
        signer += emit(2, 1, 1, unsigned)
    body = b"".join(signed[name].dump() for name in ("version", "digest_algorithms", "encap_content_info"))
    body += emit(2, 1, 0, b"".join(sorted(certificate.dump() for certificate in chain)))
    body += emit(0, 1, 17, emit(0, 1, 16, signer))
    return emit(0, 1, 16, info["content_type"].dump() + emit(2, 1, 0, emit(0, 1, 16, body)))


def as_released(data, token=None):
    """The PKCS#7 |data|, as a signing tool wrote it, as release.py writes
    it: its certificates its signer's chain, each once, in DER's order;
    with |token| (an RFC 3161 TimeStampToken's DER), that as its one
    unsigned attribute, its certificates the authority's chain, each once,
    in DER's order. Refused where |data| or |token| break the allow-list
    otherwise."""
    from asn1crypto.parser import emit
    signature = read(data, as_released=False)
    unsigned = None
    if token is not None:
        stamp = read_timestamp(token, as_released=False)
        stamp_bytes = _rewritten(cms.ContentInfo.load(token), stamp.signed.chain)
        unsigned = emit(0, 1, 16, core.ObjectIdentifier(RFC3161_TIMESTAMP).dump() + emit(0, 1, 17, stamp_bytes))
    written = _rewritten(cms.ContentInfo.load(data), signature.signed.chain, unsigned)
    read(written)
    return written

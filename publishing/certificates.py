"""Certificates, read with asn1crypto and trusted through OpenSSL's own
chain check (python3-openssl, in this process): the roots a verification
trusts (the system's, or a file of PEM certificates), a chain checked at a
moment, what a certificate may sign, and how a certificate and a moment
are named in a verdict (as OpenSSL names them: "/CN=...", "Dec 13
17:10:41 2026 GMT").
"""

import datetime
import hashlib
import pathlib

from asn1crypto import pem, x509

# The roots a chain is checked against where no file is given: the
# system's, as Debian keeps them.
SYSTEM_ROOTS = "/etc/ssl/certs/ca-certificates.crt"
# OpenSSL's short names for the attributes of a name, in its one-line form.
SHORT_NAMES = {"common_name": "CN", "country_name": "C", "organization_name": "O",
               "organizational_unit_name": "OU", "locality_name": "L", "state_or_province_name": "ST",
               "email_address": "emailAddress", "serial_number": "serialNumber"}
# OpenSSL's chain errors this project names in its own words.
UNKNOWN_ISSUER = 20
SELF_SIGNED_ROOT = (18, 19)
EXPIRED, NOT_YET_VALID = 10, 9


class NotCertificates(Exception):
    """Why a file given as certificates holds none (a failure of the call,
    not of a program)."""


def name(value):
    """An asn1crypto Name as OpenSSL prints it in one line: "/CN=...",
    each attribute in the name's order."""
    parts = []
    for relative in value.chosen:
        for attribute in relative:
            kind = attribute["type"].native
            parts.append("/%s=%s" % (SHORT_NAMES.get(kind, attribute["type"].dotted), attribute["value"].native))
    return "".join(parts)


def when(moment):
    """|moment| (a datetime in UTC) as OpenSSL prints a certificate's
    validity: "Dec  3 17:10:41 2026 GMT"."""
    return "%s %2d %s %d GMT" % (moment.strftime("%b"), moment.day, moment.strftime("%H:%M:%S"), moment.year)


def fingerprint(certificate):
    """The SHA-256 of |certificate|'s DER, as hex."""
    return hashlib.sha256(certificate.dump()).hexdigest()


def validity(certificate):
    """(from, until) of |certificate|, datetimes in UTC."""
    valid = certificate["tbs_certificate"]["validity"]
    return valid["not_before"].native, valid["not_after"].native


def usages(certificate):
    """The extended key usages |certificate| names, or None where it names none."""
    value = certificate.extended_key_usage_value
    return None if value is None else set(value.native)


def read_file(path):
    """The certificates in the file |path|: PEM (one or more) or one DER;
    NotCertificates where it holds none."""
    try:
        data = pathlib.Path(path).read_bytes()
    except OSError as error:
        raise NotCertificates("cannot read %s: %s" % (path, error.strerror))
    try:
        if pem.detect(data):
            found = [x509.Certificate.load(body) for kind, _, body in pem.unarmor(data, multiple=True)
                     if kind == "CERTIFICATE"]
        else:
            found = [x509.Certificate.load(data, strict=True)]
        for certificate in found:
            certificate.subject.native
    except (ValueError, TypeError, KeyError, IndexError) as error:
        raise NotCertificates("%s holds no certificate in PEM or DER: %s" % (path, str(error).splitlines()[0][:120]))
    if not found:
        raise NotCertificates("%s holds no certificate in PEM (-----BEGIN CERTIFICATE-----)" % path)
    return found


def trusted(path):
    """The roots in |path| (None: the system's) as OpenSSL's store holds
    them, for checked_chain(); NotCertificates where the file holds none."""
    return read_file(path or SYSTEM_ROOTS)


def checked_chain(certificate, others, roots, moment):
    """The chain from |certificate| through |others| (certificates a
    signature carries) to one of |roots| (trusted()), checked by OpenSSL as
    at |moment| (a datetime): (the chain, from the certificate to its
    root, None), or (None, (OpenSSL's error number, the depth, its words,
    the subject of the certificate it stopped at))."""
    from OpenSSL import crypto

    def loaded(value):
        return crypto.load_certificate(crypto.FILETYPE_ASN1, value.dump())
    store = crypto.X509Store()
    for root in roots:
        store.add_cert(loaded(root))
    store.set_time(moment.replace(tzinfo=None))
    context = crypto.X509StoreContext(store, loaded(certificate), chain=[loaded(other) for other in others])
    def read_back(value):
        return x509.Certificate.load(crypto.dump_certificate(crypto.FILETYPE_ASN1, value))
    try:
        chain = context.get_verified_chain()
    except crypto.X509StoreContextError as error:
        number, depth, words = error.errors[:3]
        return None, (number, depth, words, name(read_back(error.certificate).subject))
    return [read_back(link) for link in chain], None


def now():
    return datetime.datetime.now(datetime.timezone.utc)


def problem(path, moment=None):
    """Why the certificate in |path| cannot sign a release at |moment|
    (now, where None): not a certificate, not yet or no longer valid, or
    not for signing code; or None."""
    try:
        certificate = read_file(path)[0]
    except NotCertificates as error:
        return "%s is not a certificate: %s" % (path, error)
    moment = moment or now()
    starts, ends = validity(certificate)
    subject = name(certificate.subject)
    if moment < starts:
        return "the certificate %s (%s) is not valid yet: it starts %s" % (path, subject, when(starts))
    if moment > ends:
        return "the certificate %s (%s) expired %s: renew it with your certificate authority" % (
            path, subject, when(ends))
    if "code_signing" not in (usages(certificate) or set()):
        return ("the certificate %s (%s) is not for signing code (its extended key usage holds no Code Signing): "
                "sign with a code-signing certificate" % (path, subject))
    return None

"""Signed programs changed as someone who holds no key would change them:
in their certificate table and in the parts of their PKCS#7 that no
signature covers, each rewritten with asn1crypto (the PKCS#7's parts read,
and written back with its encoder), as an attacker ships such a copy.
Each function takes the program's bytes and gives the changed program's.
"""

import pathlib
import struct
import sys

from asn1crypto import cms, core
from asn1crypto.parser import emit

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[2] / "publishing"))  # the publisher's tools
import authenticode  # noqa: E402

SEQUENCE, SET, OCTET_STRING = 16, 17, 4
NESTED_SIGNATURE = "1.3.6.1.4.1.311.2.4.1"
COUNTERSIGNATURE = "1.2.840.113549.1.9.6"
SHA1 = core.ObjectIdentifier("1.3.14.3.2.26")
SHA256 = core.ObjectIdentifier("2.16.840.1.101.3.4.2.1")
PAYLOAD = b"a payload no signature covers. " * 8


class Parts:
    """The parts of a PKCS#7 SignedData, each as the DER it was written
    with, to be changed and written back (written())."""

    def __init__(self, data):
        info = cms.ContentInfo.load(data)
        signed = info["content"]
        signer = signed["signer_infos"][0]
        self.content_type = info["content_type"].dump()
        self.version = signed["version"].dump()
        self.digest_algorithms = signed["digest_algorithms"].dump()
        self.encapsulated = signed["encap_content_info"].dump()
        self.certificates = [choice.dump() for choice in signed["certificates"]]
        self.crls = None
        self.signer = [signer[name].dump() for name in ("version", "sid", "digest_algorithm", "signed_attrs",
                                                         "signature_algorithm", "signature")]
        unsigned = signer["unsigned_attrs"]
        self.unsigned = None if isinstance(unsigned, core.Void) else [attribute.dump() for attribute in unsigned]
        self.more_signers = []
        # Each container's header, written by emit() unless changed.
        self.headers = {}

    def _container(self, name, class_, tag, contents):
        written = emit(class_, 1, tag, contents)
        header = self.headers.get(name)
        return written if header is None else header(len(contents)) + contents

    def signer_info(self):
        fields = b"".join(self.signer)
        if self.unsigned is not None:
            fields += self._container("unsigned", 2, 1, b"".join(self.unsigned))
        return emit(0, 1, SEQUENCE, fields)

    def written(self):
        body = self.version + self.digest_algorithms + self.encapsulated
        body += emit(2, 1, 0, b"".join(self.certificates))
        if self.crls is not None:
            body += emit(2, 1, 1, b"".join(self.crls))
        body += emit(0, 1, SET, self.signer_info() + b"".join(self.more_signers))
        signed = emit(0, 1, SEQUENCE, body)
        return self._container("outer", 0, SEQUENCE, self.content_type + emit(2, 1, 0, signed))


def long_form(class_, tag, octets=4):
    """A header of |class_| and |tag|, constructed, whose length takes
    |octets| octets where fewer would do: BER, not DER."""
    return lambda length: bytes([(class_ << 6) | 0x20 | tag, 0x80 | octets]) + length.to_bytes(octets, "big")


def attribute(oid, values):
    return emit(0, 1, SEQUENCE, core.ObjectIdentifier(oid).dump() + emit(0, 1, SET, b"".join(values)))


def attribute_values(data):
    """The values of an attribute's DER, each as DER."""
    return [value.dump() for value in cms.CMSAttribute.load(data)["values"]]


def with_pkcs7(program, pkcs7):
    """|program| with |pkcs7| attached in place of its signature."""
    return authenticode.attached(program[:authenticode.table(program)[0]], pkcs7)


def changed(program, change):
    """|program| whose PKCS#7's Parts |change|(parts) changed, written back."""
    parts = Parts(authenticode.signature_of(program))
    change(parts)
    return with_pkcs7(program, parts.written())


def timestamp_changed(program, change):
    """|program| whose timestamp token's Parts |change|(parts) changed."""
    def rewrite(parts):
        token = Parts(attribute_values(parts.unsigned[0])[0])
        change(token)
        parts.unsigned[0] = attribute("1.3.6.1.4.1.311.3.3.1", [token.written()])
    return changed(program, rewrite)


def with_certificate_table(program, entry, table_size=None):
    """|program| whose certificate table is |entry| (bytes), the directory
    saying |table_size| bytes (the entry's own, where None)."""
    start = authenticode.table(program)[0]
    data = bytearray(program[:start] + entry)
    fields = authenticode.header_fields(program)
    struct.pack_into("<II", data, fields[1], start, len(entry) if table_size is None else table_size)
    return bytes(data)


def entry(pkcs7, after=b"", length=None):
    """A WIN_CERTIFICATE of |pkcs7| followed by |after| in the entry, its
    length |length| (the entry's own, where None)."""
    content = pkcs7 + after
    return authenticode.ENTRY_HEADER.pack(length or authenticode.ENTRY_HEADER.size + len(content),
                                          authenticode.REVISION_2, authenticode.TYPE_PKCS_SIGNED_DATA) + content


def deeply_nested(depth):
    """Items nested |depth| deep, as a value."""
    # Each level's header from the inside out, joined once: wrapping the
    # bytes level by level copies them each time.
    size, headers = 2, []
    for _ in range(depth):
        header = bytes([0x20 | SEQUENCE]) + length_octets(size)
        headers.append(header)
        size += len(header)
    return b"".join(reversed(headers)) + b"\x05\x00"


def length_octets(size):
    """A DER length."""
    if size < 0x80:
        return bytes([size])
    octets = size.to_bytes((size.bit_length() + 7) // 8, "big")
    return bytes([0x80 | len(octets)]) + octets


# The changes, each a function of the program's bytes (and what the lab
# made: |extra|, certificates' DER and another program's bytes).
def nested_signature_junk(program, extra):
    return changed(program, lambda parts: parts.unsigned.append(attribute(NESTED_SIGNATURE, [
        emit(0, 0, OCTET_STRING, PAYLOAD)])))


def countersignature_junk(program, extra):
    return changed(program, lambda parts: parts.unsigned.append(attribute(COUNTERSIGNATURE, [
        emit(0, 0, OCTET_STRING, PAYLOAD)])))


def second_timestamp_attribute(program, extra):
    return changed(program, lambda parts: parts.unsigned.append(parts.unsigned[0]))


def second_timestamp_value(program, extra):
    def change(parts):
        value = attribute_values(parts.unsigned[0])[0]
        parts.unsigned[0] = attribute("1.3.6.1.4.1.311.3.3.1", [value, value])
    return changed(program, change)


def timestamp_signer_attribute(program, extra):
    def change(token):
        token.unsigned = [attribute("1.2.3.4.5", [emit(0, 0, OCTET_STRING, PAYLOAD)])]
    return timestamp_changed(program, change)


def certificate_added(name):
    def add(program, extra):
        return changed(program, lambda parts: parts.certificates.append(extra[name]))
    return add


def certificates_reordered(program, extra):
    return changed(program, lambda parts: parts.certificates.reverse())


def second_digest_algorithm(program, extra):
    def change(parts):
        parts.digest_algorithms = emit(0, 1, SET, emit(0, 1, SEQUENCE, SHA1.dump()) + emit(0, 1, SEQUENCE,
                                                                                          SHA256.dump()))
    return changed(program, change)


def digest_parameters(program, extra):
    def change(parts):
        parts.digest_algorithms = emit(0, 1, SET, emit(0, 1, SEQUENCE, SHA256.dump() + emit(0, 0, OCTET_STRING,
                                                                                            PAYLOAD)))
    return changed(program, change)


def ber_outer(program, extra):
    def change(parts):
        parts.headers["outer"] = long_form(0, SEQUENCE)
    return changed(program, change)


def ber_unsigned(program, extra):
    def change(parts):
        parts.headers["unsigned"] = long_form(2, 1)
    return changed(program, change)


def ber_signature_value(program, extra):
    def change(parts):
        value = cms.SignerInfo.load(parts.signer_info())["signature"].native
        parts.signer[5] = b"\x04\x84" + len(value).to_bytes(4, "big") + value
    return changed(program, change)


def nesting(program, extra):
    return changed(program, lambda parts: parts.unsigned.append(attribute("1.2.3.4.6", [deeply_nested(
        200000)])))


def crl_added(program, extra):
    def change(parts):
        parts.crls = [emit(0, 1, SEQUENCE, emit(0, 0, OCTET_STRING, PAYLOAD))]
    return changed(program, change)


def second_signer(program, extra):
    return changed(program, lambda parts: parts.more_signers.append(parts.signer_info()))


def intermediate_dropped(program, extra):
    return changed(program, lambda parts: parts.certificates.remove(extra["intermediate"]))


def signature_value_corrupted(program, extra):
    def change(parts):
        value = bytearray(cms.SignerInfo.load(parts.signer_info())["signature"].native)
        value[len(value) // 2] ^= 0x01
        parts.signer[5] = core.OctetString(bytes(value)).dump()
    return changed(program, change)


def timestamp_of_another(program, extra):
    other = Parts(authenticode.signature_of(extra["another program"]))
    return changed(program, lambda parts: parts.unsigned.__setitem__(0, other.unsigned[0]))


def blob_added(program, extra):
    return changed(program, lambda parts: parts.unsigned.append(attribute("1.3.6.1.4.1.42921.1.2.1", [
        emit(0, 0, OCTET_STRING, PAYLOAD)])))


# The certificate table's family.
def table_bytes_after(program, extra):
    return with_certificate_table(program, entry(authenticode.signature_of(program), b"\x41" * 1024))


def table_second_entry(program, extra):
    pkcs7 = authenticode.signature_of(program)
    first = authenticode.table_of(pkcs7)
    return with_certificate_table(program, first + authenticode.table_of(emit(0, 0, OCTET_STRING, PAYLOAD)))


def appended(program, extra):
    return program + b"\0" * 8


def huge_table(program, extra):
    import os
    return with_certificate_table(program, entry(os.urandom(200 << 20)))

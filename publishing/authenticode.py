"""The signature of a Windows program as Authenticode lays it out, read
byte by byte: the certificate table at the end of the image (named by the
security data directory), its WIN_CERTIFICATE entries, and in the first
of them the PKCS#7 SignedData, of which a few parts are read (its signer's
certificate, its unauthenticated attributes).

A signing tool writes the table in one way only: one entry, revision 2.0,
type PKCS#7, holding the DER of the SignedData and zeros up to the next 8
bytes, the table's length the entry's. Nothing in the table is covered by
the signature, so anything else there (bytes after the PKCS#7, a second
entry, an attribute added outside the signed ones) is bytes nobody
signed: Windows refuses such a table where its padding check is on
(CVE-2013-3900), and so do these tools.
"""

import hashlib
import struct

# Where the optional header keeps the checksum, and which data directory
# holds the signature: the two fields that signing changes in the image.
CHECKSUM_OFFSET = 64
SECURITY_DIRECTORY = 4
# Authenticode pads the image, and each entry of the table, to this.
ALIGNMENT = 8
# A WIN_CERTIFICATE: its length, revision and type, then its content.
ENTRY_HEADER = struct.Struct("<IHH")
REVISION_2 = 0x0200
TYPE_PKCS_SIGNED_DATA = 0x0002
# The unauthenticated attributes a signature may carry: the RFC 3161
# timestamp (Microsoft's OID) and the older countersignature; a nested
# signature, which the verifier's own report names.
RFC3161_TIMESTAMP = "1.3.6.1.4.1.311.3.3.1"
COUNTERSIGNATURE = "1.2.840.113549.1.9.6"
NESTED_SIGNATURE = "1.3.6.1.4.1.311.2.4.1"
KNOWN_UNAUTHENTICATED = {RFC3161_TIMESTAMP: "an RFC 3161 timestamp", COUNTERSIGNATURE: "a countersignature",
                         NESTED_SIGNATURE: "a nested signature"}


class NotAuthenticode(Exception):
    """Why bytes are not a signature as Authenticode lays one out."""


def padded(length):
    return -(-length // ALIGNMENT) * ALIGNMENT


def header_fields(image):
    """(offset of the checksum, offset of the security directory's entry)
    in |image|'s bytes, or None when they are not a PE image's."""
    if len(image) < 0x40 or image[:2] != b"MZ":
        return None
    (pe_header,) = struct.unpack_from("<I", image, 0x3C)
    optional = pe_header + 24
    if len(image) < optional + 2 or image[pe_header:pe_header + 4] != b"PE\0\0":
        return None
    (magic,) = struct.unpack_from("<H", image, optional)
    directories = optional + (96 if magic == 0x10B else 112)
    if len(image) < directories + 8 * (SECURITY_DIRECTORY + 1):
        return None
    return optional + CHECKSUM_OFFSET, directories + 8 * SECURITY_DIRECTORY


def table(image):
    """(offset, size) of |image|'s certificate table, or None where it has
    none."""
    fields = header_fields(image)
    if fields is None:
        return None
    offset, size = struct.unpack_from("<II", image, fields[1])
    return (offset, size) if offset and size else None


# DER, as much as the table's checks read of it.

def der_item(data, at):
    """(tag, start of the content, end of the content) of the DER item at
    |at| in |data|; NotAuthenticode where it is not one."""
    if at + 2 > len(data):
        raise NotAuthenticode("a DER item runs past its end")
    tag, first = data[at], data[at + 1]
    if first < 0x80:
        start, length = at + 2, first
    else:
        count = first & 0x7F
        if count == 0 or count > 4 or at + 2 + count > len(data):
            raise NotAuthenticode("a DER length that is not one")
        start, length = at + 2 + count, int.from_bytes(data[at + 2:at + 2 + count], "big")
    if start + length > len(data):
        raise NotAuthenticode("a DER item runs past its end")
    return tag, start, start + length


def der_children(data, start, end):
    """Each item (tag, item's start, content's start, end) inside |data|[start:end]."""
    found, at = [], start
    while at < end:
        tag, content, stop = der_item(data, at)
        found.append((tag, at, content, stop))
        at = stop
    if at != end:
        raise NotAuthenticode("a DER item runs past its container")
    return found


def oid_text(content):
    """A DER OBJECT IDENTIFIER's content as dotted numbers."""
    numbers, value = [], 0
    for byte in content:
        value = (value << 7) | (byte & 0x7F)
        if not byte & 0x80:
            numbers.append(value)
            value = 0
    first = min(numbers[0] // 40, 2) if numbers else 0
    return ".".join(str(number) for number in [first, numbers[0] - 40 * first] + numbers[1:]) if numbers else ""


def signed_data(pkcs7):
    """The children of the SignedData in the ContentInfo |pkcs7|."""
    tag, start, end = der_item(pkcs7, 0)
    if tag != 0x30 or end != len(pkcs7):
        raise NotAuthenticode("the PKCS#7 is not one DER sequence")
    info = der_children(pkcs7, start, end)
    if len(info) != 2 or info[1][0] != 0xA0:
        raise NotAuthenticode("the PKCS#7 holds no SignedData")
    inner = der_children(pkcs7, info[1][2], info[1][3])
    if len(inner) != 1 or inner[0][0] != 0x30:
        raise NotAuthenticode("the PKCS#7 holds no SignedData")
    return der_children(pkcs7, inner[0][2], inner[0][3])


def signer_info(pkcs7):
    """The children of the first SignerInfo of |pkcs7|."""
    infos = [child for child in signed_data(pkcs7) if child[0] == 0x31][-1:]
    signers = der_children(pkcs7, infos[0][2], infos[0][3]) if infos else []
    if not signers:
        raise NotAuthenticode("the PKCS#7 has no signer")
    return der_children(pkcs7, signers[0][2], signers[0][3])


def unauthenticated_attributes(pkcs7):
    """The OIDs of the first signer's unauthenticated attributes, in order."""
    found = []
    for tag, _, start, end in signer_info(pkcs7):
        if tag == 0xA1:
            for _, _, attribute_start, attribute_end in der_children(pkcs7, start, end):
                oid = der_children(pkcs7, attribute_start, attribute_end)[0]
                found.append(oid_text(pkcs7[oid[2]:oid[3]]))
    return found


def der_encoded(tag, content):
    """The DER item of |tag| holding |content|."""
    length = len(content)
    size = bytes([length]) if length < 0x80 else bytes([0x80 | ((length.bit_length() + 7) // 8)]) + \
        length.to_bytes((length.bit_length() + 7) // 8, "big")
    return bytes([tag]) + size + content


def with_known_attributes(pkcs7):
    """|pkcs7| re-encoded without its first signer's unauthenticated
    attributes other than KNOWN_UNAUTHENTICATED: what a signing tool
    would have written; |pkcs7| itself where it carries no other."""
    def whole(item):
        return pkcs7[item[1]:item[3]]

    info = der_children(pkcs7, *der_item(pkcs7, 0)[1:])
    inner = der_children(pkcs7, info[1][2], info[1][3])[0]
    data = der_children(pkcs7, inner[2], inner[3])
    infos = [child for child in data if child[0] == 0x31][-1]
    signers = der_children(pkcs7, infos[2], infos[3])
    fields, kept_fields, changed = der_children(pkcs7, signers[0][2], signers[0][3]), [], False
    for field in fields:
        if field[0] != 0xA1:
            kept_fields.append(whole(field))
            continue
        attributes = der_children(pkcs7, field[2], field[3])
        kept = [whole(attribute) for attribute in attributes if oid_text(pkcs7[slice(*der_children(
            pkcs7, attribute[2], attribute[3])[0][2:4])]) in KNOWN_UNAUTHENTICATED]
        changed = len(kept) != len(attributes)
        if kept:
            kept_fields.append(der_encoded(0xA1, b"".join(kept)))
    if not changed:
        return pkcs7
    signer = der_encoded(0x30, b"".join(kept_fields))
    signer_set = der_encoded(0x31, signer + b"".join(whole(other) for other in signers[1:]))
    signed = der_encoded(0x30, b"".join(signer_set if child is infos else whole(child) for child in data))
    return der_encoded(0x30, whole(info[0]) + der_encoded(0xA0, signed))


def signer_certificate(pkcs7):
    """The DER of the certificate of |pkcs7|'s first signer: the one its
    issuer and serial number name; None where it carries none."""
    issuer_and_serial = signer_info(pkcs7)[1]
    wanted = [pkcs7[item[1]:item[3]] for item in der_children(pkcs7, issuer_and_serial[2], issuer_and_serial[3])]
    for tag, _, start, end in signed_data(pkcs7):
        if tag != 0xA0:
            continue
        for certificate in der_children(pkcs7, start, end):
            tbs = der_children(pkcs7, certificate[2], certificate[3])[0]
            fields = der_children(pkcs7, tbs[2], tbs[3])
            fields = fields[1:] if fields and fields[0][0] == 0xA0 else fields
            serial, issuer = fields[0], fields[2]
            if [pkcs7[issuer[1]:issuer[3]], pkcs7[serial[1]:serial[3]]] == wanted:
                return pkcs7[certificate[1]:certificate[3]]
    return None


def signer_fingerprint(image):
    """The SHA-256 of the certificate that signed |image| (bytes), as hex;
    None where it carries none."""
    certificate = signer_certificate(pkcs7_of(image))
    return hashlib.sha256(certificate).hexdigest() if certificate else None


# The table.

def pkcs7_of(image):
    """The DER of the PKCS#7 in |image|'s (bytes) first certificate entry,
    exactly as long as its own length says; NotAuthenticode where there is
    none."""
    where = table(image)
    if where is None:
        raise NotAuthenticode("it carries no signature")
    offset, size = where
    if offset + size > len(image) or size < ENTRY_HEADER.size:
        raise NotAuthenticode("its certificate table runs past the end of the file")
    length, revision, kind = ENTRY_HEADER.unpack_from(image, offset)
    if kind != TYPE_PKCS_SIGNED_DATA or length < ENTRY_HEADER.size or length > size:
        raise NotAuthenticode("its certificate table's first entry is not a PKCS#7 signature (type 0x%04x, "
                              "%d bytes)" % (kind, length))
    content = image[offset + ENTRY_HEADER.size:offset + length]
    _, _, end = der_item(content, 0)
    return content[:end]


def table_of(pkcs7):
    """The certificate table a signing tool writes for |pkcs7|: one entry,
    its content padded with zeros to ALIGNMENT."""
    length = ENTRY_HEADER.size + padded(len(pkcs7))
    return ENTRY_HEADER.pack(length, REVISION_2, TYPE_PKCS_SIGNED_DATA) + pkcs7.ljust(padded(len(pkcs7)), b"\0")


def unreadable_table(image):
    """Why no signature can be read out of |image|'s (bytes) certificate
    table, in a sentence; None where one can, or there is no table."""
    if table(image) is None:
        return None
    try:
        unauthenticated_attributes(pkcs7_of(image))
        return None
    except (NotAuthenticode, IndexError) as error:
        return "its certificate table is not one a signing tool writes: %s" % (
            error if isinstance(error, NotAuthenticode) else "a part of its PKCS#7 is missing")


def table_problems(image):
    """What |image|'s (bytes) certificate table holds beyond a signing
    tool's one entry for its PKCS#7, each a sentence; [] where it holds
    nothing else (or has no table)."""
    where = table(image)
    if where is None:
        return []
    offset, size = where
    unreadable = unreadable_table(image)
    if unreadable:
        return [unreadable]
    pkcs7 = pkcs7_of(image)
    unknown = [oid for oid in unauthenticated_attributes(pkcs7) if oid not in KNOWN_UNAUTHENTICATED]
    problems = []
    length, revision, _ = ENTRY_HEADER.unpack_from(image, offset)
    entry = len(table_of(pkcs7))
    after = image[offset + ENTRY_HEADER.size + len(pkcs7):offset + length]
    if revision != REVISION_2:
        problems.append("its certificate entry has revision 0x%04x, where a signing tool writes 0x0200" % revision)
    if length != entry or any(after):
        pad = entry - ENTRY_HEADER.size - len(pkcs7)
        problems.append("its signature's entry holds %d bytes after the signature, where a signing tool writes %s: "
                        "bytes no signature covers" % (len(after), "only the %d zeros that pad it to %d bytes" % (
                            pad, ALIGNMENT) if pad else "none"))
    if size > padded(length):
        problems.append("its certificate table holds %d bytes after the signature's entry: bytes no signature "
                        "covers" % (size - padded(length)))
    if unknown:
        problems.append("its signature carries unauthenticated attributes beside its timestamp (%s): data outside "
                        "what was signed, which no signature covers" % ", ".join(unknown))
    return problems


def attached(built, pkcs7):
    """|built| (bytes) with |pkcs7| attached as a signing tool attaches a
    signature: the image padded to ALIGNMENT, the table of that PKCS#7
    alone appended (table_of), its directory entry and the checksum set;
    None where |built| is no Windows program."""
    import pefile
    fields = header_fields(built)
    if fields is None:
        return None
    start = padded(len(built))
    moved = bytearray(built.ljust(start, b"\0") + table_of(pkcs7))
    struct.pack_into("<II", moved, fields[1], start, len(moved) - start)
    struct.pack_into("<I", moved, fields[0], 0)
    struct.pack_into("<I", moved, fields[0], pefile.PE(data=bytes(moved), fast_load=True).generate_checksum())
    return bytes(moved)


def with_signature_of(signed, built):
    """|built| (bytes) with the signature of |signed| (bytes) attached
    (attached()). Nothing of |signed|'s table but the PKCS#7 itself is
    taken, so bytes there that no signature covers make the result differ
    from |signed|; so do unauthenticated attributes of its signer other
    than its timestamp. None when |signed| carries no signature, or none
    that can be read, or either is no Windows program."""
    try:
        return attached(built, with_known_attributes(pkcs7_of(signed)))
    except (NotAuthenticode, IndexError):
        return None

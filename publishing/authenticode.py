"""The signature of a Windows program as Authenticode lays it out in the
file: the certificate table at the end of the image (named by the security
data directory) with its one WIN_CERTIFICATE entry, which holds the PKCS#7
that signed_data.py reads; the program's digest, which that signature
signs; and a PKCS#7 attached to a program as a signing tool attaches one.

A signing tool writes the table in one way only: one entry, revision 2.0,
type PKCS#7, holding the DER of the PKCS#7 and the zeros that pad the
entry to 8 bytes, the table exactly that entry, at the end of the file.
Nothing in the table is covered by the signature, so anything else there
(bytes after the PKCS#7, a second entry, bytes after the table) is bytes
nobody signed: Windows refuses such a table where its padding check is on
(CVE-2013-3900), and so do these tools, each with its own reason.
"""

import hashlib
import struct

from asn1crypto import parser

import signed_data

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
# The largest table read: the largest signature, its header and padding.
MAX_TABLE = signed_data.MAX_BYTES + ENTRY_HEADER.size + ALIGNMENT


class NotAuthenticode(Exception):
    """Why a certificate table is not one a signing tool writes."""


class Appended(NotAuthenticode):
    """Bytes after the certificate table: added after signing."""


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


def table_of(pkcs7):
    """The certificate table a signing tool writes for |pkcs7|: one entry,
    its content padded with zeros to ALIGNMENT."""
    length = padded(ENTRY_HEADER.size + len(pkcs7))
    return ENTRY_HEADER.pack(length, REVISION_2, TYPE_PKCS_SIGNED_DATA) + pkcs7.ljust(
        length - ENTRY_HEADER.size, b"\0")


def signature_of(image):
    """The PKCS#7 in |image|'s (bytes) certificate table, exactly as long as
    its DER says; None where it has no table; NotAuthenticode (Appended for
    bytes after it) where the table is not the one a signing tool writes
    for it."""
    where = table(image)
    if where is None:
        return None
    offset, size = where
    if offset + size > len(image):
        raise NotAuthenticode("its certificate table runs past the end of the file (%d bytes from byte %d; the file "
                              "is %d bytes): it is cut short" % (size, offset, len(image)))
    declared = ENTRY_HEADER.unpack_from(image, offset)[0] if offset + ENTRY_HEADER.size <= len(image) else 0
    if size >= ENTRY_HEADER.size and declared > size:
        raise NotAuthenticode("its signature's entry says it is %d bytes, past its certificate table's %d (as the "
                              "security directory names it)" % (declared, size))
    if offset + size < len(image):
        raise Appended("it has %d bytes after its signature, added after signing: it is not the copy that was "
                       "signed" % (len(image) - offset - size))
    if size > MAX_TABLE:
        raise NotAuthenticode("its certificate table is %d bytes, more than any signature (%d at most): bytes no "
                              "signature covers" % (size, MAX_TABLE))
    if offset % ALIGNMENT:
        raise NotAuthenticode("its certificate table starts at byte %d, not on the 8 bytes' boundary a signing tool "
                              "puts it on" % offset)
    if size < ENTRY_HEADER.size:
        raise NotAuthenticode("its certificate table is %d bytes, too short for an entry" % size)
    length, revision, kind = ENTRY_HEADER.unpack_from(image, offset)
    if kind != TYPE_PKCS_SIGNED_DATA:
        raise NotAuthenticode("its certificate table's entry is not a PKCS#7 signature (type 0x%04x)" % kind)
    if revision != REVISION_2:
        raise NotAuthenticode("its certificate entry has revision 0x%04x, where a signing tool writes 0x0200" %
                              revision)
    content = image[offset + ENTRY_HEADER.size:offset + length]
    try:
        _, _, _, header, contents, trailer = parser.parse(content, strict=False)
    except ValueError as error:
        raise NotAuthenticode("its signature's entry holds no DER item: %s" % str(error).splitlines()[0][:160])
    pkcs7 = content[:len(header) + len(contents) + len(trailer)]
    after = content[len(pkcs7):]
    pad = padded(ENTRY_HEADER.size + len(pkcs7)) - ENTRY_HEADER.size - len(pkcs7)
    if any(after):
        raise NotAuthenticode("its signature's entry holds %d bytes after the signature that are not zeros: bytes "
                              "no signature covers" % len(after))
    if len(after) < pad:
        raise NotAuthenticode("its signature's entry is %d bytes, not padded to a multiple of 8 as a signing tool "
                              "writes it" % length)
    if len(after) > pad:
        raise NotAuthenticode("its signature's entry holds %d bytes after the signature, where a signing tool "
                              "writes only the %d zeros that pad it to 8 bytes: bytes no signature covers" % (
                                  len(after), pad))
    if size > length:
        following = ENTRY_HEADER.unpack_from(image, offset + length) if size - length >= ENTRY_HEADER.size else None
        second = following and following[2] in (1, 2, 0x0EF1) and following[1] in (0x0100, REVISION_2)
        raise NotAuthenticode("its certificate table holds %d bytes after the signature's entry%s: bytes no "
                              "signature covers" % (size - length, " (a second certificate entry)" if second else ""))
    return pkcs7


def digest(image, name):
    """The digest, with the algorithm |name| ("sha256"), that an Authenticode
    signature of |image| (bytes) signs: every byte before its certificate
    table but the checksum and the security directory's entry."""
    checksum, security = header_fields(image)
    where = table(image)
    end = where[0] if where else len(image)
    hasher = signed_data.DIGESTS[name]()
    view = memoryview(image)
    for start, stop in ((0, checksum), (checksum + 4, security), (security + 8, end)):
        hasher.update(view[start:stop])
    return hasher.digest()


def checksum(image):
    """The checksum of the optional header for |image| (bytes, its own
    checksum field zero): the ones' complement sum of its 16-bit words,
    plus its length, as Windows and pefile reckon it. A sum of 16-bit words
    folded as ones' complement is the number the bytes make, little-endian,
    modulo 0xFFFF (2**16 is 1 there), so Python's own arithmetic sums a
    program of any size at once, not word by word."""
    total = int.from_bytes(image, "little") % 0xFFFF
    if total == 0 and any(image):
        total = 0xFFFF
    return (total + len(image)) & 0xFFFFFFFF


def attached(built, pkcs7):
    """|built| (bytes) with |pkcs7| attached as a signing tool attaches a
    signature: the image padded to ALIGNMENT, the table of that PKCS#7
    alone appended (table_of), its directory entry and the checksum set;
    None where |built| is no Windows program."""
    fields = header_fields(built)
    if fields is None:
        return None
    start = padded(len(built))
    moved = bytearray(built)
    moved += bytes(start - len(built)) + table_of(pkcs7)
    struct.pack_into("<II", moved, fields[1], start, len(moved) - start)
    struct.pack_into("<I", moved, fields[0], 0)
    struct.pack_into("<I", moved, fields[0], checksum(moved))
    return bytes(moved)


def with_signature_of(signed, built):
    """|built| (bytes) with the signature of |signed| (bytes) attached
    (attached()): of |signed|'s table, only the PKCS#7 itself is taken.
    None where |signed| carries no signature, or none that can be read,
    or either is no Windows program."""
    try:
        pkcs7 = signature_of(signed)
    except NotAuthenticode:
        return None
    return attached(built, pkcs7) if pkcs7 is not None else None


def certificate_of_signer(image):
    """The SHA-256 of the certificate that signed |image| (bytes), as hex;
    None where it carries no signature that can be read."""
    try:
        pkcs7 = signature_of(image)
        return hashlib.sha256(signed_data.read(pkcs7, as_released=False).signed.signer.dump()).hexdigest() \
            if pkcs7 else None
    except (NotAuthenticode, signed_data.Refused):
        return None

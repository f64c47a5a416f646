"""authenticode.py at its edges: the certificate table a signing tool
writes read back for every length of a signature, and each other table,
the one bytes no signature covers could hide in, refused for its own
reason; a signature attached as a signing tool attaches one.
"""

import struct
import unittest

from asn1crypto.parser import emit

import authenticode

# A Windows program's headers and nothing else: a DOS header that points at
# the PE header, a file header with no section, an optional header (PE32)
# with its 16 data directories.
PE_HEADER = 0x40
OPTIONAL = PE_HEADER + 24


def program(size=512):
    image = bytearray(size)
    image[:2] = b"MZ"
    struct.pack_into("<I", image, 0x3C, PE_HEADER)
    image[PE_HEADER:PE_HEADER + 4] = b"PE\0\0"
    struct.pack_into("<HHIIIHH", image, PE_HEADER + 4, 0x14C, 0, 0, 0, 0, 0xE0, 0x0102)
    struct.pack_into("<H", image, OPTIONAL, 0x10B)
    struct.pack_into("<I", image, OPTIONAL + 92, 16)
    return bytes(image)


def pkcs7(size):
    """A DER item of |size| bytes in all, as a signature's PKCS#7 is one."""
    length = size
    while len(emit(0, 1, 16, emit(0, 0, 4, b"\x5a" * length))) > size:
        length -= 1
    return emit(0, 1, 16, emit(0, 0, 4, b"\x5a" * length))


def with_table(image, table, offset=None, size=None):
    """|image| with |table| after it (padded to 8), the security directory
    naming it, or |offset| and |size|."""
    start = authenticode.padded(len(image))
    data = bytearray(image.ljust(start, b"\0") + table)
    struct.pack_into("<II", data, authenticode.header_fields(image)[1], start if offset is None else offset,
                     len(table) if size is None else size)
    return bytes(data)


def entry(content, length=None, revision=authenticode.REVISION_2, kind=authenticode.TYPE_PKCS_SIGNED_DATA):
    return authenticode.ENTRY_HEADER.pack(length or authenticode.ENTRY_HEADER.size + len(content), revision,
                                          kind) + content


class Table(unittest.TestCase):
    def test_a_signing_tools_table_is_read_back_for_every_length(self):
        for size in range(300, 308):
            with self.subTest(size=size):
                signature = pkcs7(size)
                self.assertEqual(len(signature), size)
                self.assertEqual(authenticode.signature_of(with_table(program(), authenticode.table_of(signature))),
                                 signature)

    def test_an_image_without_a_table_carries_none(self):
        self.assertIsNone(authenticode.signature_of(program()))

    def test_each_other_table_is_refused_for_its_own_reason(self):
        signature = pkcs7(301)  # 8 + 301 is padded with 3 zeros
        good = authenticode.table_of(signature)
        cases = [
            ("bytes after the table", with_table(program(), good) + b"\0" * 8, authenticode.Appended,
             "it has 8 bytes after its signature, added after signing"),
            ("a table cut short", with_table(program(), good)[:-5], authenticode.NotAuthenticode,
             "its certificate table runs past the end of the file"),
            ("a table larger than any signature's, just past the bound",
             with_table(program(), entry(pkcs7(300)) + b"\0" * (authenticode.MAX_TABLE - 308 + 8)),
             authenticode.NotAuthenticode, "is %d bytes, more than any signature" % (authenticode.MAX_TABLE + 8)),
            ("a table not on 8 bytes' boundary", with_table(program(516), good, offset=516)[:516] + good,
             authenticode.NotAuthenticode, "starts at byte 516, not on the 8 bytes' boundary"),
            ("a table too short for an entry", with_table(program(), b"\0" * 6),
             authenticode.NotAuthenticode, "too short for an entry"),
            ("an entry of another type", with_table(program(), entry(signature + b"\0" * 3, kind=1)),
             authenticode.NotAuthenticode, "is not a PKCS#7 signature (type 0x0001)"),
            ("an entry of another revision", with_table(program(), entry(signature + b"\0" * 3, revision=0x0100)),
             authenticode.NotAuthenticode, "revision 0x0100, where a signing tool writes 0x0200"),
            ("an entry longer than the table", with_table(program(), good, size=len(good) - 8),
             authenticode.NotAuthenticode, "says it is %d bytes, past its certificate table's %d" % (
                 len(good), len(good) - 8)),
            ("an entry holding no DER", with_table(program(), entry(b"\x30\x84\xff\xff\xff\xff\0\0")),
             authenticode.NotAuthenticode, "holds no DER item"),
            ("bytes that are not zeros after the PKCS#7", with_table(program(), entry(signature + b"\0\0\x01")),
             authenticode.NotAuthenticode, "holds 3 bytes after the signature that are not zeros"),
            ("an entry not padded", with_table(program(), entry(signature)), authenticode.NotAuthenticode,
             "its signature's entry is 309 bytes, not padded to a multiple of 8"),
            ("zeros past the padding, just past it", with_table(program(), entry(signature + b"\0" * 11)),
             authenticode.NotAuthenticode, "holds 11 bytes after the signature, where a signing tool writes only the "
             "3 zeros that pad it"),
            ("a second certificate entry", with_table(program(), good + authenticode.table_of(pkcs7(40))),
             authenticode.NotAuthenticode, "holds 48 bytes after the signature's entry (a second certificate entry)"),
            ("bytes after the entry that are no entry", with_table(program(), good + b"\x41" * 16),
             authenticode.NotAuthenticode, "holds 16 bytes after the signature's entry: bytes no signature covers"),
        ]
        for label, image, kind, said in cases:
            with self.subTest(label):
                with self.assertRaises(kind) as refused:
                    authenticode.signature_of(image)
                self.assertIn(said, str(refused.exception))

    def test_a_table_just_within_the_bound_is_read(self):
        signature = pkcs7(authenticode.MAX_TABLE - authenticode.ENTRY_HEADER.size)
        self.assertEqual(authenticode.signature_of(with_table(program(), entry(signature))), signature)


class Checksum(unittest.TestCase):
    def test_the_checksum_is_windows_for_every_length_modulo_4(self):
        # As pefile reckons it word by word, which takes a minute for a
        # program of hundreds of megabytes.
        import os
        import pefile
        for extra in range(4):
            with self.subTest(extra=extra):
                image = program(512) + os.urandom(4093 + extra)
                self.assertEqual(authenticode.checksum(image),
                                 pefile.PE(data=image, fast_load=True).generate_checksum())


class Attached(unittest.TestCase):
    def test_a_signature_is_attached_as_a_signing_tool_attaches_one_to_any_length(self):
        # The image padded to 8, the table the signing tool's, the checksum
        # set: read back as the signature attached, every other byte kept.
        for size in range(512, 520):
            with self.subTest(size=size):
                image = program(size)
                signed = authenticode.attached(image, pkcs7(301))
                self.assertEqual(authenticode.signature_of(signed), pkcs7(301))
                self.assertEqual(signed[:size][:OPTIONAL + 64] + signed[size:][:0], image[:OPTIONAL + 64])
                self.assertEqual(signed[size:authenticode.padded(size)], b"\0" * (authenticode.padded(size) - size))
                self.assertEqual(authenticode.with_signature_of(signed, image), signed)


if __name__ == "__main__":
    unittest.main()

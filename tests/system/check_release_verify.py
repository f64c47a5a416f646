#!/usr/bin/env python3
"""A release verified by anyone (publishing/verify.py), as an analyst who
trusts nothing would try it, in a clone of the sources a release is made
from:

- the program and its diagnostic build are "identical" to their rebuild,
  the verdict naming the commit and the branch that holds it, the
  signer and its certificate's SHA-256, the timestamp's authority and
  time, and the program's SHA-256;
- bytes put where no signature reaches, by someone who holds no key: in
  the certificate table (after the PKCS#7, a second entry, after the
  table, 200 MiB of it), and in the PKCS#7 outside what was signed (an
  attribute of a signature's name holding a payload, a second timestamp,
  a second value of it, an attribute in the timestamp's own signer, a
  blob, a certificate outside the chain, the certificates reordered, a
  payload in the digest algorithms or their parameters, lengths that are
  not DER's, deep nesting, a CRL, a second signer, the intermediate
  dropped, the signature value corrupted, a timestamp of another
  signature): each refused for its own reason, exit 1, never called
  identical, check_signed.py refusing them too;
- programs changed and signed again (a byte of code, a package, the
  version text, the record's toolchain, another key, no record, a package
  and its record changed together by another signer, a record naming a
  commit this clone lacks or one on no branch, a header pefile cannot
  read, a resource tree that loops, an icon group cut short, a record
  whose texts no build takes, a certificate that had ended when it
  signed): each refused or named for its own reason;
- a copy timestamped again by someone else is identical and says whose
  timestamp it carries and its own SHA-256; a certificate expired since it
  signed is said to be; a commit on no branch is not built, and with
  --any-commit is built in a sandbox that writes nothing outside its
  folder and reaches no network;
- what keeps this machine from verifying is never a verdict (exit 3, its
  cause and the way out, no traceback): a tool or a Python module
  missing, roots that are no certificates, a clone git refuses, sources
  without .git, a temporary folder too small, a commit the clone lacks;
  and what is no failure at all verifies: compiler and linker flags and
  CMake's variables in the environment, a TMPDIR with ";", "$", a quote
  or a line end, a relative one, a clone made with core.autocrlf=true;
- the program is opened once; the clone is only read (its index not
  rewritten); a verification stopped while it rebuilds leaves nothing;
- the page's recipe with standard tools alone, run as written, agrees
  with verify.py, and the page names each case it cannot see;
- the statement's subjects are the shipped files; the report, its
  statement and the record name no path of the publisher's machine;
  changes not committed refuse the release, and one allowed anyway
  verifies as unverifiable.

    check_release_verify.py SOURCE_DIR WORK_DIR
"""

import hashlib
import json
import os
import pathlib
import re
import shutil
import signal
import socket
import subprocess
import sys
import time

import built_once
import check_release_file
import check_release_options
import pefile
import signing_lab
import tampered
from findings import Case, Findings, run_cases

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[2] / "publishing"))  # the publisher's tools
import authenticode  # noqa: E402
import build_record  # noqa: E402
import signature  # noqa: E402
import signed_data  # noqa: E402
import timestamp_servers  # noqa: E402

PASSWORD = "verify-test-password"
# Where the sources are, as the release file's [source] names it.
REPOSITORY = "https://example.org/launcher.git"
NAME = "Lanterne"
RECORD_KEY = (build_record.RESOURCE_TYPE, build_record.RESOURCE_NAME)


def span(program_bytes, where):
    """(file offset, size) of the section named |where| (".text"), or of
    the resource (type, name) |where|, in an image."""
    image = pefile.PE(data=program_bytes)
    if isinstance(where, str):
        section = next(section for section in image.sections if section.Name.rstrip(b"\0") == where.encode())
        return section.PointerToRawData, section.SizeOfRawData
    for kind in image.DIRECTORY_ENTRY_RESOURCE.entries:
        for named in kind.directory.entries:
            key = (str(kind.name) if kind.name is not None else kind.id,
                   str(named.name) if named.name is not None else named.id)
            if key == where:
                data = named.directory.entries[0].data.struct
                return image.get_offset_from_rva(data.OffsetToData), data.Size
    raise KeyError(where)


def replaced(program_bytes, where, old, new):
    """|program_bytes| with |old| made |new| (of its length) inside |where|."""
    assert len(old) == len(new)
    offset, size = span(program_bytes, where)
    inside = program_bytes[offset:offset + size]
    assert old in inside, (where, old)
    return program_bytes[:offset] + inside.replace(old, new) + program_bytes[offset + size:]


def code_byte_changed(program_bytes):
    offset, size = span(program_bytes, ".text")
    middle = offset + size // 2
    return program_bytes[:middle] + bytes([program_bytes[middle] ^ 0x01]) + program_bytes[middle + 1:]


def huge_optional_header(program_bytes):
    """The optional header's size field set past the file's end."""
    data = bytearray(program_bytes)
    (pe_header,) = authenticode.struct.unpack_from("<I", data, 0x3C)
    authenticode.struct.pack_into("<H", data, pe_header + 20, 0xFFF0)
    return bytes(data)


def looping_resources(program_bytes):
    """The resource tree's first type pointing back at the tree's root."""
    image = pefile.PE(data=program_bytes)
    root = image.get_offset_from_rva(image.OPTIONAL_HEADER.DATA_DIRECTORY[2].VirtualAddress)
    data = bytearray(program_bytes)
    named, numbered = authenticode.struct.unpack_from("<HH", data, root + 12)
    entry = root + 16
    authenticode.struct.pack_into("<I", data, entry + 4, 0x80000000)
    return bytes(data)


def icon_group_cut(program_bytes):
    """The first icon group saying it holds far more images than it does."""
    image = pefile.PE(data=program_bytes)
    for kind in image.DIRECTORY_ENTRY_RESOURCE.entries:
        if kind.id == 14:
            data = kind.directory.entries[0].directory.entries[0].data.struct
            offset = image.get_offset_from_rva(data.OffsetToData)
            changed = bytearray(program_bytes)
            authenticode.struct.pack_into("<H", changed, offset + 4, 0x7FFF)
            return bytes(changed)
    raise KeyError("icon group")


def recipe(page):
    """The shell lines of the page's recipe with standard tools alone."""
    text = page.read_text(encoding="utf-8").split("## With standard tools alone", 1)[1]
    return text.split("```sh\n", 1)[1].split("```", 1)[0]


def recipe_blind_spots(page):
    """The cases the page says its recipe cannot see: its bold names."""
    text = page.read_text(encoding="utf-8").split("## With standard tools alone", 1)[1].split("\n## ", 1)[0]
    section = text.split("cannot see", 1)[1] if "cannot see" in text else ""
    return set(re.findall(r"^- \*\*(.+?)\*\*", section, re.M))


class Lab:
    """A release of the title, its keys and servers, and how verify.py and
    the other tools are run on the copies made of it."""

    def __init__(self, work, checkout, tsa_url, other_tsa_url, signing_cases_only=False):
        self.work, self.checkout, self.tsa_url, self.other_tsa_url = work, checkout, tsa_url, other_tsa_url
        # Only the cases that sign or read signatures with osslsigncode.
        self.signing_cases_only = signing_cases_only
        self.title = work / "title"
        (self.title / "packages").mkdir(parents=True)
        (self.title / "packages" / "S1.PKG").write_bytes(bytes(range(256)) * 24)
        (self.title / "packages" / "S2.PKG").write_bytes(b"le second paquet du titre\r\n")
        (self.title / "title.ico").write_bytes(check_release_options.icon((0x20, 0x70, 0xC0, 0xFF)))
        self.chain = signing_lab.make_chain(self.title / "pki", days=1)
        self.password = signing_lab.private_file(self.title / "pki" / "password", PASSWORD)
        self.p12 = self.title / "pki" / "publisher.p12"
        signing_lab.must(signing_lab.run(["openssl", "pkcs12", "-export", "-inkey", self.chain["leaf_key"], "-in",
                                          self.chain["leaf"], "-out", self.p12, "-passout",
                                          "file:%s" % self.password]), "a PKCS#12 file")
        (work / "other").mkdir()
        self.other_key, self.other = signing_lab.make_certificate(work / "other", "other", 1,
                                                                  subject="Launcher other publisher")
        self.other_p12 = work / "other" / "other.p12"
        signing_lab.must(signing_lab.run(["openssl", "pkcs12", "-export", "-inkey", self.other_key, "-in",
                                          self.other, "-out", self.other_p12, "-passout",
                                          "file:%s" % self.password]), "another PKCS#12 file")
        # A self-signed certificate that carries a payload in an extension.
        self.payload_key, self.payload_certificate = work / "other" / "payload.key", work / "other" / "payload.pem"
        signing_lab.must(signing_lab.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout",
                                          self.payload_key, "-out", self.payload_certificate, "-days", "2", "-subj",
                                          "/CN=Payload", "-addext", "1.2.3.4.5=ASN1:UTF8String:%s" % ("x" * 400)]),
                         "a certificate with a payload")
        self.temporary = work / "tmp"
        self.temporary.mkdir()
        self.timestamps = work / "tsa" / "tsa-root.pem"
        # Python as a reader's machine has it, writing byte-code caches: none
        # may appear in the clone.
        self.env = dict({name: value for name, value in os.environ.items() if name != "PYTHONDONTWRITEBYTECODE"},
                        TMPDIR=str(self.temporary))
        self.sections = {
            "title": {"packages": "packages", "icon": "title.ico", "output_name": NAME, "version": "1.4.0.2",
                      "product_name": "Lanterne", "company_name": "Atelier Lanterne",
                      "copyright": "Copyright 2026 Atelier Lanterne"},
            "signing": {"pkcs12": "pki/publisher.p12", "password_file": "pki/password",
                        "chain_file": "pki/intermediate.pem", "timestamps": [tsa_url], "ca_file": "pki/root.pem",
                        "tsa_ca_file": str(self.timestamps)},
            "output": {"folder": "shipped"},
            "source": {"repository": REPOSITORY},
        }
        self.release_file = check_release_file.release_file(self.title / "lanterne.toml", self.sections)
        self.shipped = self.title / "shipped"
        self.program = self.shipped / (NAME + ".exe")
        self.diagnostic = self.shipped / (NAME + "-diagnostic.exe")
        self.trust = ["--signer-cert", self.chain["leaf"], "--ca-file", self.chain["root"], "--tsa-ca-file",
                      self.timestamps]
        self.copies = work / "copies"
        self.copies.mkdir()

    def run(self, command, env=None, **options):
        return subprocess.run([str(part) for part in command], env=dict(self.env, **(env or {})), capture_output=True,
                              text=True, cwd=self.work, **options)

    def verify(self, program, arguments=None, env=None, checkout=None):
        arguments = self.trust if arguments is None else arguments
        return self.run([sys.executable, (checkout or self.checkout) / "publishing" / "verify.py", program] +
                        list(arguments), env)

    def release(self, release_file=None, env=None):
        return self.run([sys.executable, self.checkout / "publishing" / "release.py",
                         release_file or self.release_file], env)

    def copy(self, name, data):
        path = self.copies / name
        path.write_bytes(data)
        return path

    def resigned(self, data, name, key=None, chain_file="intermediate"):
        """|data|, a program, signed again and timestamped as |name|: with
        the publisher's PKCS#12 file, or |key|'s, as sign.sh signs."""
        unsigned = self.copy("unsigned-" + name, data)
        signed = self.copies / name
        roots = self.chain["root"] if key is None else self.other
        done = self.run([self.checkout / "publishing" / "sign.sh", "--cert", key or self.p12, "--password-file",
                         self.password, "--timestamp", self.tsa_url, "--ca-file", roots, "--tsa-ca-file",
                         self.timestamps] + (["--chain-file", self.chain[chain_file]] if chain_file else []) +
                        [unsigned, signed])
        signing_lab.must(done, "sign %s again" % name)
        return signed

    def signed_by_hand(self, data, name, key, certificate, timestamp=True):
        """|data| signed with osslsigncode itself, as someone signs a program
        sign.sh would not sign (its image check refuses it), its signature
        then written as a release writes one, so that nothing but what the
        case changed tells it from one."""
        unsigned = self.copy("unsigned-" + name, data)
        signed = self.copies / name
        signing_lab.must(self.run(["osslsigncode", "sign", "-certs", certificate, "-key", key, "-h", "sha256"] +
                                  (["-ts", self.tsa_url] if timestamp else []) + ["-in", unsigned, "-out", signed]),
                         "sign %s by hand" % name)
        pkcs7 = tampered.Parts(authenticode.signature_of(signed.read_bytes()))
        token = tampered.attribute_values(pkcs7.unsigned[0])[0] if pkcs7.unsigned else None
        pkcs7.unsigned = None
        signed.write_bytes(tampered.with_pkcs7(signed.read_bytes(), signed_data.as_released(pkcs7.written(), token)))
        return signed


def judged(lab, expect, what, path, arguments, status, said, env=None, check_signed=None):
    """verify.py on |path| exits |status| saying /|said|/, and never calls
    a refused copy identical; with |check_signed|, check_signed.py refuses
    it too, saying /|check_signed|/."""
    done = lab.verify(path, arguments, env)
    words = done.stderr + done.stdout
    expect(done.returncode == status and re.search(said, words, re.M),
           "%s: exit %s saying /%s/; got %s:\n%s" % (what, status, said, done.returncode, words[-2000:]))
    expect(status == 0 or "identical" not in words, "%s is not called identical" % what)
    expect("Traceback" not in words, "%s: no traceback" % what)
    left = sorted(entry.name for entry in lab.temporary.iterdir())
    expect(not left, "%s: the verification leaves nothing in the temporary folder: %s" % (what, left))
    if check_signed:
        done = lab.run([sys.executable, lab.checkout / "publishing" / "check_signed.py", lab.stripped, path,
                        "--ca-file", lab.chain["root"], "--tsa-ca-file", lab.timestamps])
        expect(done.returncode == 1 and re.search(check_signed, done.stdout) and "verified:" not in done.stdout,
               "%s: check_signed.py refuses it saying /%s/: %s" % (what, check_signed, done.stdout + done.stderr))
    return done


def the_release(lab, expect):
    # What a published release says of the machine it was made on, and of
    # what it shipped.
    published = [lab.shipped / (NAME + ".release.txt"), lab.shipped / (NAME + ".intoto.json")]
    texts = {path.name: path.read_text(encoding="utf-8") for path in published if path.exists()}
    texts["the record"] = lab.carried.decode()
    for what, text in texts.items():
        paths = [str(path) for path in (lab.work, lab.title, lab.checkout, pathlib.Path.home()) if str(path) in text]
        expect(text and not paths and "/tmp/" not in text,
               "%s names no path of the publisher's machine: %s" % (what, paths or text[:200]))
    statement = json.loads(texts.get(NAME + ".intoto.json", "{}"))
    shipped_digests = [{"name": path.name, "digest": {"sha256": hashlib.sha256(path.read_bytes()).hexdigest()}}
                       for path in (lab.program, lab.diagnostic)]
    expect(statement.get("subject") == shipped_digests and
           statement.get("predicateType") == "https://slsa.dev/provenance/v1",
           "the statement has the shipped program and its diagnostic build, by their SHA-256, as subjects: %s"
           % statement.get("subject"))
    expect(lab.record.get("commit") == lab.commit and lab.record.get("uncommitted") == [],
           "the record names the clone's commit, nothing uncommitted: %s" % lab.record.get("commit"))
    sources = {"name": "sources", "uri": "git+" + REPOSITORY, "digest": {"gitCommit": lab.commit}}
    expect(lab.record.get("repository") == REPOSITORY and sources in statement.get("predicate", {}).get(
        "buildDefinition", {}).get("resolvedDependencies", []),
           "the record and the statement name the sources' repository as [source] gives it: %s" % (
               lab.record.get("repository")))
    fingerprint = signature.certificate_hash(lab.chain["leaf"])
    judged(lab, expect, "the release", lab.program, None, 0,
           r"^%s\.exe: identical: byte for byte the program that commit %s \(on main\) builds .*; signed by "
           r"/CN=Launcher test publisher \(certificate SHA-256 %s\), the signer given; timestamped [A-Z][a-z]{2} .* "
           r"GMT by /CN=Launcher test timestamps \(root /CN=Launcher test timestamp root\); its SHA-256 %s\. "
           r"Identical proves its code" % (NAME, lab.commit, fingerprint, hashlib.sha256(
               lab.program.read_bytes()).hexdigest()))
    judged(lab, expect, "its diagnostic build", lab.diagnostic, None, 0,
           r"^%s-diagnostic\.exe: identical: byte for byte the diagnostic build that commit" % NAME)


# Copies changed where no signature reaches, by someone who holds no key:
# (what, the change, what verify.py says, what check_signed.py says or None).
UNSIGNED_BYTES = "bytes no signature covers"
TAMPERED = [
    ("bytes added in its signature's entry", tampered.table_bytes_after,
     r"its signature's entry holds 1024 bytes after the signature that are not zeros: " + UNSIGNED_BYTES,
     UNSIGNED_BYTES),
    ("a second certificate entry", tampered.table_second_entry,
     r"holds \d+ bytes after the signature's entry \(a second certificate entry\)", UNSIGNED_BYTES),
    ("bytes appended after the table", tampered.appended, r"it has 8 bytes after its signature, added after signing",
     None),
    ("200 MiB of random bytes as its signature", tampered.huge_table,
     r"its certificate table is \d+ bytes, more than any signature", None),
    ("junk as a nested signature", tampered.nested_signature_junk,
     r"it carries 1 nested signature\(s\) beside its first \(unreadable\)", "nested signature"),
    ("junk as a countersignature", tampered.countersignature_junk,
     r"unauthenticated attributes beside its timestamp \(a countersignature", "no signature covers"),
    ("a second timestamp attribute", tampered.second_timestamp_attribute,
     r"carries 2 timestamp attribute\(s\) of 2 value\(s\), where a signing writes one of one", UNSIGNED_BYTES),
    ("a second value in its timestamp", tampered.second_timestamp_value,
     r"carries 1 timestamp attribute\(s\) of 2 value\(s\)", UNSIGNED_BYTES),
    ("an attribute in the timestamp's own signer", tampered.timestamp_signer_attribute,
     r"its timestamp's signer carries unsigned attributes \(1\.2\.3\.4\.5\)", UNSIGNED_BYTES),
    ("an unauthenticated blob", tampered.blob_added,
     r"unauthenticated attributes beside its timestamp \(1\.3\.6\.1\.4\.1\.42921\.1\.2\.1\)", "no signature covers"),
    ("a self-signed certificate with a payload added", tampered.certificate_added("payload"),
     r"carries 1 certificate\(s\) outside its signer's chain \(Common Name: Payload\)", UNSIGNED_BYTES),
    ("another publisher's certificate added", tampered.certificate_added("other"),
     r"carries 1 certificate\(s\) outside its signer's chain \(Common Name: Launcher other publisher\)",
     UNSIGNED_BYTES),
    ("the certificates reordered", tampered.certificates_reordered,
     r"carries its certificates out of the order a release writes them in", None),
    ("a second digest algorithm", tampered.second_digest_algorithm,
     r"its signature names 2 digest algorithms, where a signing names one", UNSIGNED_BYTES),
    ("a payload in the digest algorithm's parameters", tampered.digest_parameters,
     r"its signature's digest algorithm carries parameters \(\d+ bytes\) where a signing writes none or NULL",
     UNSIGNED_BYTES),
    ("a length not DER's on the outer sequence", tampered.ber_outer,
     r"not encoded as a signing encodes it \(DER\): the item at byte 0 has a length that is not DER's",
     UNSIGNED_BYTES),
    ("a length not DER's on the unsigned attributes", tampered.ber_unsigned,
     r"not encoded as a signing encodes it \(DER\): the item at byte \d+ has a length that is not DER's",
     UNSIGNED_BYTES),
    ("a length not DER's on the signature value", tampered.ber_signature_value,
     r"not encoded as a signing encodes it \(DER\): the item at byte \d+ has a length that is not DER's",
     UNSIGNED_BYTES),
    ("800 KB of nesting", tampered.nesting, r"items nested more than 32 deep", UNSIGNED_BYTES),
    ("a CRL added", tampered.crl_added, r"carries 1 CRL\(s\), which a signing does not write", UNSIGNED_BYTES),
    ("a second signer", tampered.second_signer, r"its signature has 2 signers, where a signing writes one",
     "2 signers"),
    ("the intermediate certificate dropped", tampered.intermediate_dropped,
     r"does not chain to a trusted root \(unable to get local issuer certificate\): it is issued by /CN=Launcher "
     r"test intermediate, which the signature does not carry", "add the intermediate"),
    ("the signature value corrupted", tampered.signature_value_corrupted,
     r"its signature's signature value does not verify with its signer's key", "does not verify with its signer"),
    ("a timestamp of another signature", tampered.timestamp_of_another,
     r"the timestamp is not one of this signature: the digest it stamps \([0-9A-F]{64}\) is not this signature's",
     None),
]


def copies_changed_where_no_signature_reaches(lab, expect):
    extra = {"payload": der(lab.payload_certificate), "other": der(lab.other),
             "intermediate": der(lab.chain["intermediate"]), "another program": lab.diagnostic.read_bytes()}
    program = lab.program.read_bytes()
    for what, change, said, check_signed in TAMPERED:
        if lab.signing_cases_only and change is tampered.huge_table:
            continue
        path = lab.copy(re.sub(r"\W+", "-", what) + ".exe", change(program, extra))
        if lab.signing_cases_only:
            # Made for the recipe, whose osslsigncode is this column's; the
            # verifier's own verdicts run no osslsigncode.
            lab.tampered[what] = path
            continue
        started = time.monotonic()
        judged(lab, expect, what, path, None, 1, said, check_signed=check_signed)
        took = time.monotonic() - started
        expect(took < 60, "%s: judged within a minute (%.1f s)" % (what, took))
        if change is tampered.huge_table:
            path.unlink()
        else:
            lab.tampered[what] = path


def der(path):
    return signing_lab.must(subprocess.run(["openssl", "x509", "-in", str(path), "-outform", "DER"],
                                           capture_output=True), "a certificate's DER").stdout


def copies_signed_again(lab, expect):
    # Changed, then signed again (by the publisher's key where only the
    # rebuild can see the change; by another's, under a root the reader
    # is given, where the change is the signer's word).
    plain = lab.stripped.read_bytes()
    version = "1.4.0.2".encode("utf-16-le")
    cmake_version = lab.record["toolchain"]["packages"]["cmake"]
    other_version = cmake_version[:-1] + ("0" if cmake_version[-1] != "0" else "1")
    trojan_package = bytes(range(255, -1, -1)) * 24
    trojan = lab.resigned(replaced(replaced(plain, ("PKG", "S1"), bytes(range(256)), bytes(range(255, -1, -1))),
                                   RECORD_KEY, lab.record["files"]["S1.PKG"].encode(),
                                   hashlib.sha256(trojan_package).hexdigest().encode()),
                          "trojan.exe", lab.other_p12, None)
    trusting_other = ["--ca-file", lab.other, "--tsa-ca-file", lab.timestamps]
    expired_key, expired = signing_lab.make_certificate(lab.work / "other", "expired", -5,
                                                        subject="Launcher expired publisher", not_before_days=10)
    diagnostic_plain = lab.run(["osslsigncode", "remove-signature", "-in", lab.diagnostic, "-out",
                                lab.copies / "diagnostic-unsigned.exe"])
    diagnostic_bytes = (lab.copies / "diagnostic-unsigned.exe").read_bytes()
    bare = check_release_file.rebuilt(lab.checkout, lab.sections["title"], lab.title, lab.work / "bare") / \
        lab.program.name
    cases = [
        ("a package and its record changed together, signed by another", trojan, trusting_other, 0,
         r"^trojan\.exe: identical: .*signed by /CN=Launcher other publisher \(certificate SHA-256 %s\), a signer not "
         r"checked: give --signer-cert .*its packages, icon and texts are the signer's word" %
         signature.certificate_hash(lab.other)),
        ("the same, checked against the publisher's certificate", trojan, ["--signer-cert", lab.chain["leaf"]] +
         trusting_other, 1, r"signed by /CN=Launcher other publisher .*not by the certificate expected"),
        ("a certificate that had expired when it signed",
         lab.signed_by_hand(plain, "expired.exe", expired_key, expired), ["--ca-file", expired, "--tsa-ca-file",
                                                                           lab.timestamps], 1,
         r"the signer's certificate /CN=Launcher expired publisher was not valid when it signed"),
        ("no timestamp", lab.signed_by_hand(plain, "untimed.exe", lab.chain["leaf_key"], lab.chain["leaf"],
                                            timestamp=False), None, 1, r"no timestamp: the signature would end"),
        ("a byte changed in the code", lab.resigned(code_byte_changed(plain), "code.exe"), None, 1,
         r"differs from its rebuild[^\n]*\n(  .*\n)*  section \.text: 1 byte differs"),
        ("a package swapped", lab.resigned(replaced(plain, ("PKG", "S1"), bytes(range(256)),
                                                    bytes(range(255, -1, -1))), "package.exe"), None, 1,
         r"the package S1\.PKG it carries \(SHA-256 [0-9a-f]{64}\) is not the one its record names"),
        ("the version text changed", lab.resigned(replaced(plain, (16, 1), version, "1.4.0.3".encode("utf-16-le")),
                                                  "version.exe"), None, 1,
         r"differs from its rebuild[^\n]*\n(  .*\n)*  resource RT_VERSION 1 \(language 0x040c\): "),
        ("the record naming a commit this clone lacks",
         lab.resigned(replaced(plain, RECORD_KEY, lab.commit.encode(), b"f" * 40), "commit.exe"), None, 3,
         r"could not verify here: its record names commit f{40}, which this clone \(.*\) does not hold: fetch it"),
        ("the record naming another toolchain",
         lab.resigned(replaced(plain, RECORD_KEY, ('"cmake": "%s"' % cmake_version).encode(),
                               ('"cmake": "%s"' % other_version).encode()), "toolchain.exe"), None, 1,
         r"(?s)toolchain: package cmake: the record has %s, here %s\n.*rebuilding.*resource BUILD RECORD "
         r"\(language 0x040c\).*toolchain here differs from the record's" % (re.escape(other_version),
                                                                             re.escape(cmake_version))),
        ("a program signed by another key", lab.resigned(plain, "other.exe", lab.other_p12, None), None, 1,
         r"its signature does not verify: signed by /CN=Launcher other publisher .*not by the certificate expected"),
        ("a program with no record", lab.resigned(bare.read_bytes(), "bare.exe"), None, 1,
         r"carries no build record \(no resource BUILD/RECORD\)"),
        ("a header pefile cannot read", lab.signed_by_hand(huge_optional_header(plain), "header.exe", lab.other_key,
                                                            lab.other), trusting_other, 1,
         r"not verified: header\.exe (is not a Windows program that can be read|has a resource tree that cannot be "
         r"read whole)"),
        ("a resource tree that loops", lab.signed_by_hand(looping_resources(plain), "loop.exe", lab.other_key,
                                                           lab.other), trusting_other, 1,
         r"not verified: loop\.exe has a resource tree that cannot be read whole \(a directory of \d+ entries at "
         r"level 0 was read as \d+"),
        ("an icon group cut short", lab.signed_by_hand(icon_group_cut(plain), "icon.exe", lab.other_key, lab.other),
         trusting_other, 1, r"not verified: its icon group cannot be read"),
        ("a diagnostic build's record without its program's name",
         lab.signed_by_hand(replaced(diagnostic_bytes, RECORD_KEY, b'"output_name"', b'"outpvt_name"'),
                            "nameless.exe", lab.other_key, lab.other), trusting_other, 1,
         r"its build record's title lacks output_name; names outpvt_name, which no build takes"),
    ]
    assert diagnostic_plain.returncode == 0
    for what, path, arguments, status, said in cases:
        judged(lab, expect, what, path, arguments, status, said)
    lab.tampered["a byte changed in the code"] = lab.copies / "code.exe"


def a_commit_on_no_branch(lab, expect):
    # A record naming a commit the clone holds on no branch, as a pull
    # request's: not built; built with --any-commit, in a sandbox where its
    # build files write nothing outside its folder and reach no network.
    # Outside its folder: where the system is, read-only to the sandbox,
    # whatever folder the test runs in.
    escaped = pathlib.Path("/etc/launcher-escaped-by-the-build")
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(4)
    listener.setblocking(False)
    lists = lab.checkout / "CMakeLists.txt"
    git = ["git", "-C", lab.checkout, "-c", "user.name=t", "-c", "user.email=t@t"]
    signing_lab.must(lab.run(git + ["checkout", "-q", "--detach"]), "detach")
    lists.write_text('file(DOWNLOAD "http://127.0.0.1:%d/" "${CMAKE_BINARY_DIR}/fetched" TIMEOUT 5)\n'
                     'file(WRITE "%s" "written outside the rebuild\'s folder")\n' % (
                         listener.getsockname()[1], escaped) + lists.read_text())
    signing_lab.must(lab.run(git + ["commit", "-q", "--no-gpg-sign", "-am", "a pull request's change"]), "commit")
    orphan = lab.run(git + ["rev-parse", "HEAD"]).stdout.strip()
    signing_lab.must(lab.run(git + ["checkout", "-q", "main"]), "back to main")
    program = lab.resigned(replaced(lab.stripped.read_bytes(), RECORD_KEY, lab.commit.encode(), orphan.encode()),
                           "orphan.exe")
    judged(lab, expect, "a commit on no branch", program, None, 1,
           r"its record names commit %s, which is on no branch or tag of this clone \(as a pull request's or a fork's "
           r"commit is\): it is not the project's, and its build files are not run; --any-commit" % orphan)
    judged(lab, expect, "a commit on no branch, --any-commit", program, lab.trust + ["--any-commit"], 1,
           r"(?s)its rebuild failed: configuring failed:.*Read-only file system.*%s" % escaped)
    try:
        connection = listener.accept()
        connection[0].close()
        reached = True
    except BlockingIOError:
        reached = False
    listener.close()
    wrote = escaped.exists()
    escaped.unlink(missing_ok=True)
    expect(not wrote and not reached, "the commit's build files, run in the sandbox, wrote nothing outside "
           "its folder (%s) and reached no network (%s)" % (wrote, reached))


def timestamps_and_time(lab, expect):
    # Timestamped again by someone else: identical, and the verdict says
    # whose timestamp and its own SHA-256, not the release's.
    parts = tampered.Parts(authenticode.signature_of(lab.program.read_bytes()))
    parts.unsigned = None
    untimed = parts.written()
    token, why, _ = timestamp_servers.stamp(untimed, lab.other_tsa_url, 10, str(lab.work / "other-tsa" / "tsa.pem"))
    expect(token is not None, "another server timestamps the signature: %s" % why)
    if token is None:
        return
    again = lab.copy("timestamped-again.exe", tampered.with_pkcs7(lab.program.read_bytes(), signed_data.as_released(
        untimed, token)))
    roots = lab.work / "both-timestamp-roots.pem"
    roots.write_text(lab.timestamps.read_text() + (lab.work / "other-tsa" / "tsa.pem").read_text())
    digest = hashlib.sha256(again.read_bytes()).hexdigest()
    expect(digest != hashlib.sha256(lab.program.read_bytes()).hexdigest(), "the copy timestamped again differs")
    judged(lab, expect, "a copy timestamped again by another server", again, ["--signer-cert", lab.chain["leaf"],
                                                                              "--ca-file", lab.chain["root"],
                                                                              "--tsa-ca-file", roots], 0,
           r"identical: .*timestamped .* by /CN=Launcher test timestamps \(root /CN=Launcher test timestamps\); its "
           r"SHA-256 %s\." % digest)
    # Two days on, the one-day certificate has ended: the timestamp keeps
    # the signature, and the verdict says so.
    done = lab.run(["faketime", "-f", "+2d", sys.executable, lab.checkout / "publishing" / "verify.py", lab.program] +
                   lab.trust)
    expect(done.returncode == 0 and "the signer's certificate has expired since (" in done.stdout,
           "two days on, identical, the certificate said to have expired since: %s" % (done.stdout +
                                                                                    done.stderr)[-1500:])


def what_is_no_failure(lab, expect):
    # What is in the reader's environment does not reach the rebuild; any
    # TMPDIR will do.
    flags = {"CXXFLAGS": "-O0 -DLAUNCHER_SOMETHING", "CFLAGS": "-O0", "LDFLAGS": "-Wl,--no-insert-timestamp -s",
             "CPPFLAGS": "-DX=1", "CMAKE_CXX_COMPILER_LAUNCHER": "env", "CMAKE_BUILD_TYPE": "Debug",
             "CMAKE_GENERATOR": "Unix Makefiles"}
    judged(lab, expect, "compiler and linker flags and CMake's variables in the environment", lab.program, None, 0,
           r"identical")
    done = lab.verify(lab.program, None, flags)
    expect(done.returncode == 0 and "identical" in done.stdout, "with %s in the environment: identical: %s" % (
        ", ".join(flags), (done.stdout + done.stderr)[-1500:]))
    for odd in ("tmp;x", "tmp $x", 'tmp"x', "tmp\nx"):
        folder = lab.work / odd
        folder.mkdir()
        done = lab.verify(lab.program, None, {"TMPDIR": str(folder)})
        expect(done.returncode == 0 and "identical" in done.stdout and not list(folder.iterdir()),
               "a TMPDIR named %r: identical, nothing left: %s" % (odd, (done.stdout + done.stderr)[-1500:]))
    done = lab.verify(lab.program, None, {"TMPDIR": "tmp"})
    expect(done.returncode == 0 and "identical" in done.stdout, "a relative TMPDIR: identical: %s" % (
        done.stdout + done.stderr)[-1500:])


def what_keeps_this_machine_from_verifying(lab, expect):
    others = lab.work / "another user's clone"
    signing_lab.must(lab.run(["cp", "-a", lab.checkout, others]), "copy the clone")
    signing_lab.must(lab.run(["chown", "-R", "nobody", others]), "give the copy to another user")
    no_git = lab.work / "no git"
    shutil.copytree(lab.checkout, no_git, ignore=shutil.ignore_patterns(".git"))
    small = lab.work / "small-tmp"
    small.mkdir()
    not_pem = lab.copy("roots.txt", b"not a certificate\n")
    shadow = lab.work / "no-asn1crypto"
    shadow.mkdir()
    (shadow / "asn1crypto.py").write_text("raise ImportError('no module named asn1crypto')\n")

    def without(tool):
        folder = lab.work / ("without-" + tool)
        folder.mkdir()
        for bin_dir in ("/usr/local/bin", "/usr/bin", "/bin"):
            for entry in pathlib.Path(bin_dir).iterdir():
                if entry.name != tool and not (folder / entry.name).exists():
                    (folder / entry.name).symlink_to(entry)
        return {"PATH": str(folder)}

    # One with room for the rebuild, that fills while it builds (a wrapper
    # of cmake, in the sandbox, writes it full); and one read-only.
    filling, read_only = lab.work / "filling-tmp", lab.work / "read-only-tmp"
    fills, _ = signing_lab.recording_shims(lab.work / "fills", ["cmake"], shim="#!/bin/sh\n[ \"$1\" = --build ] && "
                                           "dd if=/dev/zero of=\"$HOME/fill\" bs=1M >/dev/null 2>&1\n"
                                           "exec {real} \"$@\"\n")
    filling.mkdir()
    read_only.mkdir()
    signing_lab.must(lab.run(["mount", "-t", "tmpfs", "-o", "size=16m", "tmpfs", small]), "mount a small tmpfs")
    signing_lab.must(lab.run(["mount", "-t", "tmpfs", "-o", "size=160m", "tmpfs", filling]), "mount a tmpfs")
    signing_lab.must(lab.run(["mount", "-t", "tmpfs", "-o", "size=1m,ro", "tmpfs", read_only]), "mount it read-only")
    try:
        not_here = [
            ("a clone git refuses", others, {}, None, r"could not verify here: git refuses the clone at .*detected "
             r"dubious ownership.*safe\.directory"),
            ("sources without .git", no_git, {}, None, r"could not verify here: .* is not a git clone"),
            ("a temporary folder too small", lab.checkout, {"TMPDIR": str(small)}, None,
             r"could not verify here: the temporary folder: no space left for the rebuild"),
            ("a temporary folder that fills while it rebuilds", lab.checkout,
             {"TMPDIR": str(filling), "PATH": "%s:%s" % (fills, os.environ["PATH"])}, None,
             r"could not verify here: the temporary folder filled or turned read-only while it rebuilt: no space "
             r"left"),
            ("a temporary folder that is read-only", lab.checkout, {"TMPDIR": str(read_only)}, None,
             r"could not verify here: cannot make a temporary folder: %s is on a read-only file system" %
             re.escape(str(read_only))),
            ("roots that are no certificate", lab.checkout, {}, ["--ca-file", not_pem],
             r"could not verify here: .*roots\.txt holds no certificate.*give a file of PEM certificates"),
            ("a Python module missing", lab.checkout, {"PYTHONPATH": str(shadow)}, None,
             r"could not verify here: the Python module asn1crypto is not installed: apt-get install "
             r"python3-asn1crypto"),
        ] + [("%s missing" % tool, lab.checkout, without(tool), None,
              r"could not verify here: %s is not installed: apt-get install %s" % (re.escape(tool), re.escape(package)))
             for tool, package in (("cmake", "cmake"), ("ninja", "ninja-build"),
                                   ("i686-w64-mingw32-g++-win32", "g++-mingw-w64-i686-win32"),
                                   ("i686-w64-mingw32-windres", "binutils-mingw-w64-i686"), ("bwrap", "bubblewrap"))]
        for what, clone, changes, arguments, said in not_here:
            done = lab.verify(lab.program, lab.trust[:2] + (arguments or lab.trust[2:]), changes, checkout=clone)
            expect(done.returncode == 3 and re.search(said, done.stderr) and "Traceback" not in done.stderr and
                   "not verified" not in done.stdout,
                   "%s: exit 3 saying /%s/; got %s: %s" % (what, said, done.returncode,
                                                            (done.stdout + done.stderr)[-1500:]))
        expect(not list(small.iterdir()) and not [path for path in filling.iterdir() if path.name != "fill"],
               "nothing left in a temporary folder refused: %s" % (list(small.iterdir()) + list(filling.iterdir())))
    finally:
        for folder in (small, filling, read_only):
            signing_lab.run(["umount", "-l", folder])


def read_once_and_the_clone_only_read(lab, expect):
    # The program is opened once; the clone's index is not rewritten.
    index = lab.checkout / ".git" / "index"
    before = (index.read_bytes(), index.stat().st_mtime_ns)
    trace = lab.work / "opens.txt"
    done = lab.run(["strace", "-f", "-e", "trace=open,openat,openat2", "-o", trace, sys.executable,
                    lab.checkout / "publishing" / "verify.py", lab.program] + lab.trust)
    opened = [line for line in trace.read_text().splitlines() if '"%s"' % lab.program in line and
              "= -1" not in line]
    expect(done.returncode == 0 and len(opened) == 1, "the program is opened once, and verified identical: %d "
           "opens %s; %s" % (len(opened), opened, (done.stdout + done.stderr)[-500:]))
    expect((index.read_bytes(), index.stat().st_mtime_ns) == before, "the clone's index is as it was")
    status = signing_lab.run(["git", "-C", lab.checkout, "status", "--porcelain", "--ignored"]).stdout
    expect(status.strip() == "", "the clone is as it was after every verification: %s" % status)
    # Stopped while it rebuilds: nothing left.
    started = subprocess.Popen([sys.executable, str(lab.checkout / "publishing" / "verify.py"), str(lab.program)] +
                               [str(part) for part in lab.trust], env=lab.env, stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE, text=True)
    said = ""
    while "rebuilding" not in said and started.poll() is None:
        said += started.stderr.readline()
    started.send_signal(signal.SIGINT)
    out, err = started.communicate(timeout=60)
    left = sorted(entry.name for entry in lab.temporary.iterdir())
    expect(started.returncode in (130, 0) and not left, "a verification stopped while it rebuilds leaves nothing: "
           "exit %s, left %s, said %s" % (started.returncode, left, (said + err)[-500:]))
    # A clone checked out with Windows' line ends where git may: the
    # page's command runs as it stands, and the rebuild is identical.
    crlf = lab.work / "crlf clone"
    signing_lab.must(lab.run(["git", "clone", "-q", "-c", "core.autocrlf=true", lab.checkout, crlf]), "clone with CRLF")
    done = lab.run([crlf / "publishing" / "verify.py", lab.program] + lab.trust)
    expect(done.returncode == 0 and "identical" in done.stdout and "(on origin/main)" in done.stdout,
           "a clone with core.autocrlf=true verifies the release as identical, on its remote's branch: %s" % (
               done.stdout + done.stderr)[-1500:])


def the_recipe_with_standard_tools(lab, expect):
    # The page's recipe, as written, the system trusting the test's roots
    # as it trusts a public one's: it agrees with verify.py, and each case
    # it cannot see is named on the page.
    roots = lab.work / "test-roots.pem"
    roots.write_text(pathlib.Path(lab.chain["root"]).read_text() + lab.timestamps.read_text())
    page = lab.checkout / "docs" / "verifying.md"
    blind = set()
    # The release's rebuild is made for real; a copy whose record,
    # packages and icon are the release's gets that build's program
    # (built_once.py), every other step of the recipe running as written.
    env = built_once.environment(lab.work / "recipe-builds", lab.env)
    for what, path in [("the release", lab.program)] + sorted(lab.tampered.items()):
        lines = recipe(page).replace('program="/path/to/Vek2demo Launcher.exe"', 'program="%s"' % path)
        done = subprocess.run(signing_lab.as_if_the_system_trusted(roots, lab.work, [
            "bash", "-c", lines]), env=env, capture_output=True, text=True, cwd=lab.checkout)
        said_same = done.returncode == 0 and "the same: the program is its rebuild" in done.stdout
        verdict = lab.verify(path)
        if said_same and verdict.returncode != 0:
            blind.add(what)
        expect(said_same == (verdict.returncode == 0) or what in recipe_blind_spots(page),
               "the recipe on %s says %s, verify.py exit %d, and the page does not name the case: %s" % (
                   what, "the same" if said_same else "not the same", verdict.returncode,
                   (done.stdout + done.stderr)[-800:]))
    expect(blind == recipe_blind_spots(page), "the page names exactly the cases the recipe cannot see: it names %s; "
           "it cannot see %s" % (sorted(recipe_blind_spots(page)), sorted(blind)))


def changes_not_committed(lab, expect):
    # Changes not committed, in files the build reads and elsewhere (a
    # comment, so that the compiled objects stay the same).
    flags = lab.checkout / "cmake" / "flags.cmake"
    flags.write_text(flags.read_text() + "# not committed\n")
    (lab.checkout / "launcher" / "extra.cc").write_text("// not committed\n")
    (lab.checkout / "tests" / "README.md").write_text((lab.checkout / "tests" / "README.md").read_text() + "\n")
    refused = lab.release()
    expect(refused.returncode == 1 and "changes that are not committed, in files the build reads: "
           "cmake/flags.cmake, launcher/extra.cc:" in refused.stderr and "tests/README.md" not in refused.stderr,
           "a release from a clone with changes to the build's files is refused, naming them: %s" % (
               refused.stderr[-1000:]))
    allowed = check_release_file.release_file(lab.title / "lanterne.toml", dict(
        lab.sections, source={"allow_uncommitted": True}))
    made = lab.release(allowed)
    report = (lab.shipped / (NAME + ".release.txt")).read_text() if made.returncode == 0 else made.stderr
    expect("not committed:" in report and "cmake/flags.cmake, launcher/extra.cc: this release cannot be "
           "verified" in report, "a release allowed to be made anyway says it cannot be verified: %s" % (
               report[-1500:]))
    judged(lab, expect, "a release allowed with changes not committed", lab.program, None, 1,
           r"built from sources with changes that were not committed")


CASES = [
    Case("the release", the_release),
    Case("copies changed where no signature reaches", copies_changed_where_no_signature_reaches),
    Case("copies signed again", copies_signed_again),
    Case("a commit on no branch", a_commit_on_no_branch),
    Case("timestamps and time", timestamps_and_time),
    Case("what is no failure", what_is_no_failure),
    Case("what keeps this machine from verifying", what_keeps_this_machine_from_verifying),
    Case("read once, the clone only read", read_once_and_the_clone_only_read),
    Case("the recipe with standard tools", the_recipe_with_standard_tools),
    # Last: it changes the clone.
    Case("changes not committed", changes_not_committed),
]


# What a column with another osslsigncode runs: the cases that sign, and
# the recipe, which reads signatures with osslsigncode (the changed copies
# are made for it, not judged again: verify.py runs no osslsigncode).
SIGNING_CASES = ("the release", "copies changed where no signature reaches", "copies signed again",
                 "timestamps and time", "the recipe with standard tools")


def main():
    """check_release_verify.py SOURCE_DIR WORK_DIR [--signing-cases]"""
    work, checkout = check_release_file.fresh_copy(sys.argv[1:3])
    signing_cases_only = sys.argv[3:] == ["--signing-cases"]
    cases = [case for case in CASES if case.name in SIGNING_CASES] if signing_cases_only else CASES
    findings = Findings()
    with signing_lab.timestamp_server(work / "tsa", chained=True) as tsa_url, \
            signing_lab.timestamp_server(work / "other-tsa") as other_tsa_url:
        lab = Lab(work, checkout, tsa_url, other_tsa_url, signing_cases_only)
        done = lab.release()
        if done.returncode != 0:
            findings.add("the release is made: %s" % (done.stdout + done.stderr)[-3000:])
            return findings.report("")
        lab.commit = signing_lab.run(["git", "-C", checkout, "rev-parse", "HEAD"]).stdout.strip()
        _, lab.carried, lab.record = build_record.read(lab.program)
        lab.stripped = work / "unsigned.exe"
        signing_lab.must(lab.run(["osslsigncode", "remove-signature", "-in", lab.program, "-out", lab.stripped]),
                         "take the signature off")
        lab.tampered = {}
        run_cases(cases, lab, findings)
    if signing_cases_only:
        return findings.report("with %s: a release is signed, timestamped and identical to its rebuild, copies "
                               "signed again are refused for their own reasons, and the page's recipe agrees with "
                               "verify.py or names the case" % signing_lab.run(["osslsigncode", "--version"]).stdout.
                               partition(",")[0])
    return findings.report("verified: a release is identical to its rebuild, every byte outside what was signed and "
                           "each changed program is refused for its own reason, a failure of the machine is never a "
                           "verdict, and a clone with changes not committed does not release")


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/env python3
"""publishing/check_signed.py on copies signed elsewhere: each signed with
osslsigncode directly, not through sign.sh, as a copy from a signing
service would come, from a chain of three levels and a timestamp server of
the test's own on 127.0.0.1. The copy signed as a release passes, and what
it says of the signer and the timestamp is what they are; each other fails,
exit status 1 (3 where only its timestamp is at fault), naming what is
wrong; --signer-cert passes the certificate it was signed with, as a file
or a fingerprint, and refuses another.

    check_signed_copies.py SOURCE_DIR BUILT.exe WORK_DIR
"""

import pathlib
import shutil
import sys

import pefile

import signing_lab
from findings import Findings

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[2] / "publishing"))  # the publisher's tools
import pe_image  # noqa: E402


def changed_copy(built, folder, name, where):
    """A copy of |built| with one byte changed at |where|: "package" (in
    PKG/S1), "code" (in .text) or "version" (in the version block)."""
    image = pefile.PE(str(built))
    data = bytearray(built.read_bytes())
    if where == "code":
        offset = next(s for s in image.sections if s.Name.rstrip(b"\0") == b".text").PointerToRawData + 0x40
    else:
        wanted = "PKG" if where == "package" else 16  # RT_VERSION
        offset = None
        for kind in image.DIRECTORY_ENTRY_RESOURCE.entries:
            if (str(kind.name) if kind.name is not None else kind.id) == wanted:
                entry = kind.directory.entries[0].directory.entries[0].data.struct
                offset = image.get_offset_from_rva(entry.OffsetToData) + entry.Size // 2
    data[offset] ^= 0x01
    copy = folder / name
    copy.write_bytes(bytes(data))
    return copy


def main():
    source, built, work = (pathlib.Path(arg).resolve() for arg in sys.argv[1:4])
    check = [sys.executable, source / "publishing" / "check_signed.py"]
    shutil.rmtree(work, ignore_errors=True)
    work.mkdir(parents=True)
    findings = Findings()
    expect = findings.expect
    chain = signing_lab.make_chain(work / "pki", days=30)
    key = ["-certs", chain["leaf"], "-key", chain["leaf_key"]]

    with signing_lab.timestamp_server(work / "tsa", chained=True) as tsa_url, \
            signing_lab.timestamp_server(work / "tsa-behind", clock="-400d") as behind_url:
        tsa_root = work / "tsa" / "tsa-root.pem"

        def signed(name, *options, program=built):
            out = work / (name + ".exe")
            signing_lab.must(signing_lab.run(["osslsigncode", "sign", *options, "-in", program, "-out", out]),
                             "sign %s" % name)
            return out

        as_released = ["-ac", chain["intermediate"], "-h", "sha256", "-ts", tsa_url]
        good = signed("as-released", *key, *as_released)
        trusted = ["--ca-file", chain["root"], "--tsa-ca-file", tsa_root]
        tampered = work / "changed-after-signing.exe"
        data = bytearray(good.read_bytes())
        text = next(s for s in pefile.PE(str(good)).sections if s.Name.rstrip(b"\0") == b".text")
        data[text.PointerToRawData + 0x40] ^= 0x01
        tampered.write_bytes(bytes(data))
        appended = work / "bytes-appended.exe"
        appended.write_bytes(good.read_bytes() + b"\0" * 8)
        server_only_key, server_only = signing_lab.make_certificate(work, "server-only", 30, usage="serverAuth",
                                                                    subject="Launcher test web server")
        leaf_fingerprint = signing_lab.run(["openssl", "x509", "-in", chain["leaf"], "-noout", "-fingerprint",
                                            "-sha256"]).stdout.strip().split("=", 1)[1]
        # (what, the copy, the options, what check_signed.py must say, None: it passes; the exit status)
        cases = [
            ("signed as a release", good, trusted, None, 0),
            ("signed by the certificate expected, as a file", good, trusted + ["--signer-cert", chain["leaf"]],
             None, 0),
            ("signed by the certificate expected, as a fingerprint", good,
             trusted + ["--signer-cert", leaf_fingerprint], None, 0),
            ("signed by another certificate than expected", good,
             trusted + ["--signer-cert", chain["intermediate"]],
             "signed by /CN=Launcher test publisher (issued by /CN=Launcher test intermediate), not by the "
             "certificate expected", 1),
            ("not signed", built, trusted, "not signed", 1),
            ("no timestamp", signed("untimed", *key, "-ac", chain["intermediate"], "-h", "sha256"), trusted,
             "no timestamp", 3),
            ("signed with SHA-1", signed("sha1", *key, "-ac", chain["intermediate"], "-h", "sha1"),
             trusted, "signed with SHA1, not SHA-256", 1),
            ("signed with MD5", signed("md5", *key, "-ac", chain["intermediate"], "-h", "md5"),
             trusted, "signed with MD5, not SHA-256", 1),
            ("signed twice, SHA-256 nested in SHA-1",
             signed("nested", *key, "-ac", chain["intermediate"], "-h", "sha256", "-nest",
                    program=signed("sha1-first", *key, "-ac", chain["intermediate"], "-h", "sha1")),
             trusted, "carries 1 nested signature(s) beside its first (SHA256)", 1),
            ("bytes appended after the signature", appended, trusted, "has 8 bytes after its signature", 1),
            ("signed with a certificate for web servers",
             signed("server-only", "-certs", server_only, "-key", server_only_key, "-h", "sha256", "-ts", tsa_url),
             ["--ca-file", server_only, "--tsa-ca-file", tsa_root],
             "/CN=Launcher test web server is not for signing code (its extended key usage holds no Code "
             "Signing)", 1),
            ("timestamped by a server whose clock is a year behind", signed("behind", *key, *as_released[:-1],
                                                                             behind_url),
             ["--ca-file", chain["root"], "--tsa-ca-file", work / "tsa-behind" / "tsa.pem"],
             "is not within the signing certificate's validity", 3),
            ("without the intermediate", signed("leaf-only", *key, "-h", "sha256", "-ts", tsa_url), trusted,
             "add the intermediate certificates", 1),
            ("its root not trusted", good, ["--tsa-ca-file", tsa_root],
             "chains to /CN=Launcher test root, a root not trusted here", 1),
            ("its timestamp's authority not trusted", good, ["--ca-file", chain["root"]],
             "the timestamp does not verify", 3),
            ("a byte changed after signing", tampered, trusted, "its bytes are not those that were signed", 1),
        ] + [
            # Signed properly, but not the program that was built and checked.
            ("a byte changed in the %s before signing" % where,
             signed("changed-" + where, *key, *as_released,
                    program=changed_copy(built, work, "built-changed-%s.exe" % where, where)),
             trusted, "differs from the build at byte", 1)
            for where in ("package", "code", "version")
        ]
        for what, copy, options, message, status in cases:
            done = signing_lab.run(check + [built, copy] + options)
            said = done.stdout + done.stderr
            if message is None:
                expect(done.returncode == 0 and "verified" in said, "%s: passes; got %d %r" % (
                    what, done.returncode, said))
            else:
                expect(done.returncode == status and message in said, "%s: exit %d saying %r; got %d %r" % (
                    what, status, message, done.returncode, said))

        # What it says of the release is what the certificates are.
        done = signing_lab.run(check + [built, good] + trusted)
        starts, ends = (signing_lab.run(["openssl", "x509", "-in", chain["leaf"], "-noout", option]).stdout
                        .strip().split("=", 1)[1] for option in ("-startdate", "-enddate"))
        told = " ".join(done.stdout.split())
        for fact in ("valid from %s until %s" % (" ".join(starts.split()), " ".join(ends.split())),
                     "by /CN=Launcher test timestamps (root /CN=Launcher test timestamp root)",
                     "signed with SHA-256 by /CN=Launcher test publisher (issued by /CN=Launcher test intermediate"):
            expect(fact in told, "the verified copy's facts: %r in %r" % (fact, told))

    # The changed copies really are changed where they say: the package's
    # bytes differ, and the version block still reads.
    changed = pefile.PE(str(work / "built-changed-package.exe"))
    expect(pe_image.carried_packages(work / "built-changed-package.exe") != pe_image.carried_packages(built),
           "the package copy carries a changed package")
    expect(pe_image.version_block(changed) is not None, "the changed copies are still programs")
    usage = signing_lab.run(check)
    expect(usage.returncode == 2 and "usage" in usage.stderr, "no arguments: the usage, exit 2")
    return findings.report("check_signed.py passes the release and names each of %d faults" % (len(cases) - 1))


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/env python3
"""A release verified by anyone (publishing/verify.py), and programs that
were changed after it, each signed again with a test key so that only the
comparison with a rebuild can see the change. In a clone of the sources
that a release is made from:

- the program and its diagnostic build are "identical" to their rebuild,
  the verdict naming the signer and its certificate's SHA-256; so is a
  package changed with the record's digest of it and signed by someone
  else, whose verdict says the signer was not checked, and which
  --signer-cert refuses;
- a byte changed in the code, a package swapped, the version text
  changed, the record naming another toolchain, a program signed by
  another key, one without a record, bytes added to the certificate table
  or as an unauthenticated attribute (which check_signed.py refuses too),
  a timestamp taken from another signature, none at all, and a
  certificate that had expired when it signed are each refused for their
  own reason, checked by its message (exit 1);
- what keeps this machine from verifying is never a verdict (exit 3, its
  cause and the way out, no traceback): the record naming a commit the
  clone lacks, a clone git refuses, sources without .git, a temporary
  folder whose path holds ";", one too small, a tool missing;
- a clone checked out with core.autocrlf=true runs the page's command,
  and rebuilds identically;
- the page's recipe with standard tools alone, run as written, gives the
  shipped file's SHA-256 for the program and another for a copy with
  bytes added to its certificate table, as verify.py's verdicts say;
- a verification stopped while it rebuilds leaves nothing behind, and
  none writes anywhere but in its temporary folder, not even byte-code
  caches in the clone;
- the statement's subjects are the shipped files, by their SHA-256;
- the report, its statement and the record name no path of the
  publisher's machine;
- changes not committed to files the build reads refuse the release,
  naming them (a change elsewhere does not); a release file that allows
  them makes a release that says, and verifies as, unverifiable.

    check_release_verify.py SOURCE_DIR WORK_DIR
"""

import hashlib
import json
import os
import pathlib
import re
import shutil
import signal
import subprocess
import sys
import time

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[2] / "publishing"))  # the publisher's tools
import authenticode
import build_record
import check_release_file
import check_release_options
import pefile
import signature
import signing_lab
from findings import Findings

PASSWORD = "verify-test-password"
NAME = "Lanterne"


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


def with_table_grown(program_bytes, extra):
    """|program_bytes| with |extra| appended inside its certificate table's
    entry, its length and the security directory grown to match, not
    signed again: the technique behind CVE-2013-3900."""
    grown = bytearray(program_bytes + extra)
    fields = authenticode.header_fields(program_bytes)
    offset, size = authenticode.table(program_bytes)
    authenticode.struct.pack_into("<II", grown, fields[1], offset, size + len(extra))
    length = authenticode.ENTRY_HEADER.unpack_from(grown, offset)[0]
    authenticode.struct.pack_into("<I", grown, offset, length + len(extra))
    return bytes(grown)


def with_timestamp_of(program_bytes, other_bytes):
    """|program_bytes| whose signature's unauthenticated attributes (its
    timestamp) are those of |other_bytes|' signature: a timestamp grafted
    from another signature."""
    def parts(pkcs7):
        info = authenticode.der_children(pkcs7, *authenticode.der_item(pkcs7, 0)[1:])
        data = authenticode.der_children(pkcs7, *authenticode.der_children(pkcs7, info[1][2], info[1][3])[0][2:4])
        infos = [child for child in data if child[0] == 0x31][-1]
        signer = authenticode.der_children(pkcs7, infos[2], infos[3])[0]
        return info, data, infos, authenticode.der_children(pkcs7, signer[2], signer[3])

    ours, theirs = authenticode.pkcs7_of(program_bytes), authenticode.pkcs7_of(other_bytes)
    info, data, infos, fields = parts(ours)
    stamp = next(theirs[field[1]:field[3]] for field in parts(theirs)[3] if field[0] == 0xA1)
    signer = authenticode.der_encoded(0x30, b"".join(stamp if field[0] == 0xA1 else ours[field[1]:field[3]]
                                                     for field in fields))
    signed = authenticode.der_encoded(0x30, b"".join(authenticode.der_encoded(0x31, signer) if child is infos
                                                     else ours[child[1]:child[3]] for child in data))
    pkcs7 = authenticode.der_encoded(0x30, ours[info[0][1]:info[0][3]] + authenticode.der_encoded(0xA0, signed))
    return authenticode.attached(program_bytes[:authenticode.table(program_bytes)[0]], pkcs7)


def recipe(page):
    """The shell lines of the page's recipe with standard tools alone."""
    text = page.read_text(encoding="utf-8").split("## With standard tools alone", 1)[1]
    return text.split("```sh\n", 1)[1].split("```", 1)[0]


def main():
    work, checkout = check_release_file.fresh_copy(sys.argv[1:3])
    findings = Findings()
    expect = findings.expect
    verify = [sys.executable, str(checkout / "publishing" / "verify.py")]
    sign = [str(checkout / "publishing" / "sign.sh")]

    title = work / "title"
    (title / "packages").mkdir(parents=True)
    (title / "packages" / "S1.PKG").write_bytes(bytes(range(256)) * 24)
    (title / "packages" / "S2.PKG").write_bytes(b"le second paquet du titre\r\n")
    (title / "title.ico").write_bytes(check_release_options.icon((0x20, 0x70, 0xC0, 0xFF)))
    chain = signing_lab.make_chain(title / "pki", days=1)
    password = signing_lab.private_file(title / "pki" / "password", PASSWORD)
    p12 = title / "pki" / "publisher.p12"
    signing_lab.must(signing_lab.run(["openssl", "pkcs12", "-export", "-inkey", chain["leaf_key"], "-in",
                                      chain["leaf"], "-out", p12, "-passout", "file:%s" % password]), "a PKCS#12 file")
    (work / "other").mkdir()
    other_key, other = signing_lab.make_certificate(work / "other", "other", 1, subject="Launcher other publisher")
    other_p12 = work / "other" / "other.p12"
    signing_lab.must(signing_lab.run(["openssl", "pkcs12", "-export", "-inkey", other_key, "-in", other, "-out",
                                      other_p12, "-passout", "file:%s" % password]), "another PKCS#12 file")
    temporary = work / "tmp"
    temporary.mkdir()
    # Python as a reader's machine has it, writing byte-code caches: none
    # may appear in the clone.
    env = dict({name: value for name, value in os.environ.items() if name != "PYTHONDONTWRITEBYTECODE"},
               TMPDIR=str(temporary), **check_release_file.compiler_cache(work))

    def run(command):
        return subprocess.run([str(part) for part in command], env=env, capture_output=True, text=True, cwd=work)

    with signing_lab.timestamp_server(work / "tsa", chained=True) as tsa_url:
        timestamps = work / "tsa" / "tsa-root.pem"
        sections = {
            "title": {"packages": "packages", "icon": "title.ico", "output_name": NAME, "version": "1.4.0.2",
                      "product_name": "Lanterne", "company_name": "Atelier Lanterne",
                      "copyright": "Copyright 2026 Atelier Lanterne"},
            "signing": {"pkcs12": "pki/publisher.p12", "password_file": "pki/password",
                        "chain_file": "pki/intermediate.pem", "timestamps": [tsa_url], "ca_file": "pki/root.pem",
                        "tsa_ca_file": str(timestamps)},
            "output": {"folder": "shipped"},
        }
        release_file = check_release_file.release_file(title / "lanterne.toml", sections)
        done = run([sys.executable, checkout / "publishing" / "release.py", release_file])
        if done.returncode != 0:
            findings.add("the release is made: %s" % (done.stdout + done.stderr)[-3000:])
            return findings.report("")
        shipped = title / "shipped"
        program, diagnostic = shipped / (NAME + ".exe"), shipped / (NAME + "-diagnostic.exe")
        trust = ["--signer-cert", chain["leaf"], "--ca-file", chain["root"], "--tsa-ca-file", timestamps]

        # What a published release says of the machine it was made on.
        published = [shipped / (NAME + ".release.txt"), shipped / (NAME + ".intoto.json")]
        texts = {path.name: path.read_text(encoding="utf-8") for path in published if path.exists()}
        _, carried, record = build_record.read(program) if program.exists() else (None, b"", {})
        texts["the record"] = carried.decode()
        for what, text in texts.items():
            paths = [str(path) for path in (work, title, checkout, pathlib.Path.home()) if str(path) in text]
            expect(text and not paths and "/tmp/" not in text,
                   "%s names no path of the publisher's machine: %s" % (what, paths or text[:200]))
        statement = json.loads(texts.get(NAME + ".intoto.json", "{}"))
        shipped_digests = [{"name": path.name, "digest": {"sha256": hashlib.sha256(path.read_bytes()).hexdigest()}}
                           for path in (program, diagnostic) if path.exists()]
        expect(statement.get("subject") == shipped_digests and
               statement.get("predicateType") == "https://slsa.dev/provenance/v1",
               "the statement has the shipped program and its diagnostic build, by their SHA-256, as subjects: %s"
               % statement.get("subject"))
        commit = signing_lab.run(["git", "-C", checkout, "rev-parse", "HEAD"]).stdout.strip()
        expect(record.get("commit") == commit and record.get("uncommitted") == [],
               "the record names the clone's commit, nothing uncommitted: %s" % record.get("commit"))

        def resigned(data, name, key=p12, roots=chain["root"], chain_file=chain["intermediate"]):
            """|data|, a program, signed again and timestamped as |name|."""
            unsigned, signed = work / "resign" / ("unsigned-" + name), work / "resign" / name
            unsigned.parent.mkdir(exist_ok=True)
            unsigned.write_bytes(data)
            done = run(sign + ["--cert", key, "--password-file", password, "--timestamp", tsa_url, "--ca-file", roots,
                               "--tsa-ca-file", timestamps] + (["--chain-file", chain_file] if chain_file else []) +
                       [unsigned, signed])
            signing_lab.must(done, "sign %s again" % name)
            return signed

        stripped = work / "unsigned.exe"
        signing_lab.must(run(["osslsigncode", "remove-signature", "-in", program, "-out", stripped]),
                         "take the signature off")
        plain = stripped.read_bytes()
        version = "1.4.0.2".encode("utf-16-le")
        cmake_version = record.get("toolchain", {}).get("packages", {}).get("cmake", "3")
        other_version = cmake_version[:-1] + ("0" if cmake_version[-1] != "0" else "1")
        record_key = (build_record.RESOURCE_TYPE, build_record.RESOURCE_NAME)
        # (what, program, arguments, exit status, what its words must say).
        fingerprint = signature.certificate_hash(chain["leaf"])
        shipped_bytes = program.read_bytes()
        # A package and the record's digest of it changed together, and
        # signed by someone else under a root the reader trusts.
        trojan_package = bytes(range(255, -1, -1)) * 24
        trojan = resigned(replaced(replaced(plain, ("PKG", "S1"), bytes(range(256)), bytes(range(255, -1, -1))),
                                   record_key, record["files"]["S1.PKG"].encode(),
                                   hashlib.sha256(trojan_package).hexdigest().encode()),
                          "trojan.exe", other_p12, other, None)
        trusting_other = ["--ca-file", other, "--tsa-ca-file", timestamps]
        # A certificate that had ended five days before it signed.
        expired_key, expired = signing_lab.make_certificate(work / "other", "expired", -5,
                                                            subject="Launcher expired publisher", not_before_days=10)
        signing_lab.must(run(["osslsigncode", "sign", "-certs", expired, "-key", expired_key, "-h", "sha256", "-ts",
                              tsa_url, "-in", stripped, "-out", work / "resign" / "expired.exe"]),
                         "sign with an expired certificate")
        signing_lab.must(run(["osslsigncode", "sign", "-pkcs12", p12, "-readpass", password, "-ac",
                              chain["intermediate"], "-h", "sha256", "-in", stripped, "-out",
                              work / "resign" / "untimed.exe"]), "sign without a timestamp")
        signing_lab.must(run(["osslsigncode", "add", "-addUnauthenticatedBlob", "-in", program, "-out",
                              work / "resign" / "blob.exe"]), "add an unauthenticated blob")
        (work / "resign" / "padded.exe").write_bytes(with_table_grown(shipped_bytes, b"\x41" * 1024))
        (work / "resign" / "grafted.exe").write_bytes(with_timestamp_of(shipped_bytes, diagnostic.read_bytes()))
        cases = [
            ("the release", program, trust, 0,
             r"^%s\.exe: identical: byte for byte the program that commit %s builds .*; signed by /CN=Launcher test "
             r"publisher \(certificate SHA-256 %s\), the signer given\. Identical proves its code" % (
                 NAME, commit, fingerprint)),
            ("its diagnostic build", diagnostic, trust, 0,
             r"^%s-diagnostic\.exe: identical: byte for byte the diagnostic build that commit" % NAME),
            ("a package and its record changed together, signed by another", trojan, trusting_other, 0,
             r"^trojan\.exe: identical: .*signed by /CN=Launcher other publisher \(certificate SHA-256 %s\), a "
             r"signer not checked: give --signer-cert .*its packages, icon and texts are the signer's word" %
             signature.certificate_hash(other)),
            ("the same, checked against the publisher's certificate", trojan, ["--signer-cert", chain["leaf"]] +
             trusting_other, 1, r"signed by /CN=Launcher other publisher .*not by the certificate expected"),
            ("bytes added in its certificate table", work / "resign" / "padded.exe", trust, 1,
             r"holds bytes no signature covers.*its signature's entry holds 10\d\d bytes after the signature"),
            ("an unauthenticated blob added to its signature", work / "resign" / "blob.exe", trust, 1,
             r"unauthenticated attributes beside its timestamp \(1\.3\.6\.1\.4\.1\.42921\.1\.2\.1\)"),
            ("a timestamp grafted from another signature", work / "resign" / "grafted.exe", trust, 1,
             r"the timestamp is not one of this signature: the digest it stamps \([0-9A-F]{64}\) is not this "
             r"signature's"),
            ("no timestamp", work / "resign" / "untimed.exe", trust, 1, r"no timestamp: the signature would end"),
            ("a certificate that had expired when it signed", work / "resign" / "expired.exe",
             ["--ca-file", expired, "--tsa-ca-file", timestamps], 1,
             r"the signer's certificate /CN=Launcher expired publisher was not valid when it signed"),
            ("a byte changed in the code", resigned(code_byte_changed(plain), "code.exe"), trust, 1,
             r"differs from its rebuild[^\n]*\n(  .*\n)*  section \.text: 1 byte differs"),
            ("a package swapped", resigned(replaced(plain, ("PKG", "S1"), bytes(range(256)), bytes(range(255, -1, -1))),
                                           "package.exe"), trust, 1,
             r"the package S1\.PKG it carries \(SHA-256 [0-9a-f]{64}\) is not the one its record names"),
            ("the version text changed", resigned(replaced(plain, (16, 1), version, "1.4.0.3".encode("utf-16-le")),
                                                  "version.exe"), trust, 1,
             r"differs from its rebuild[^\n]*\n(  .*\n)*  resource RT_VERSION 1 \(language 0x040c\): "),
            ("the record naming another commit", resigned(replaced(plain, record_key, commit.encode(), b"f" * 40),
                                                          "commit.exe"), trust, 3,
             r"could not verify here: its record names commit f{40}, which this clone \(.*\) does not hold: fetch "
             r"it"),
            ("the record naming another toolchain",
             resigned(replaced(plain, record_key, ('"cmake": "%s"' % cmake_version).encode(),
                               ('"cmake": "%s"' % other_version).encode()), "toolchain.exe"), trust, 1,
             r"(?s)toolchain: package cmake: the record has %s, here %s\n.*rebuilding.*resource BUILD RECORD "
             r"\(language 0x040c\).*toolchain here differs from the record's" % (re.escape(other_version),
                                                                                 re.escape(cmake_version))),
            ("a program signed by another key", resigned(plain, "other.exe", other_p12, other, None), trust, 1,
             r"its signature does not verify: signed by /CN=Launcher other publisher .*not by the certificate "
             r"expected"),
        ]
        # A program built without a record: the title's own build.
        bare = check_release_file.rebuilt(checkout, sections["title"], title, work / "bare") / program.name
        cases.append(("a program with no record", resigned(bare.read_bytes(), "bare.exe"), trust, 1,
                      r"carries no build record \(no resource BUILD/RECORD\)"))
        for what, path, arguments, status, said in cases:
            done = run(verify + [path] + arguments)
            words = done.stderr + done.stdout
            expect(done.returncode == status and re.search(said, words, re.M),
                   "%s: exit %s saying /%s/; got %s:\n%s" % (what, status, said, done.returncode, words[-2000:]))
            expect(status == 0 or "identical" not in words, "%s is not called identical" % what)
            expect("Traceback" not in words, "%s: no traceback" % what)
            left = sorted(entry.name for entry in temporary.iterdir())
            expect(not left, "%s: the verification leaves nothing in the temporary folder: %s" % (what, left))

        # Stopped while it rebuilds: nothing left.
        started = subprocess.Popen([str(part) for part in verify + [program] + trust], env=env,
                                   stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        said = ""
        while "rebuilding" not in said and started.poll() is None:
            said += started.stderr.readline()
        started.send_signal(signal.SIGINT)
        out, err = started.communicate(timeout=60)
        time.sleep(0.2)
        left = sorted(entry.name for entry in temporary.iterdir())
        expect(started.returncode in (130, 0) and not left, "a verification stopped while it rebuilds leaves "
               "nothing: exit %s, left %s, said %s" % (started.returncode, left, (said + err)[-500:]))
        status = signing_lab.run(["git", "-C", checkout, "status", "--porcelain", "--ignored"]).stdout
        expect(status.strip() == "", "the clone is as it was after every verification: %s" % status)

        # The release's own check refuses what no signature covers, as
        # Windows does with its padding check on.
        for name in ("padded.exe", "blob.exe"):
            done = run([sys.executable, checkout / "publishing" / "check_signed.py", stripped,
                        work / "resign" / name, "--ca-file", chain["root"], "--tsa-ca-file", timestamps])
            expect(done.returncode == 1 and "no signature covers" in done.stdout and "verified:" not in done.stdout,
                   "check_signed.py refuses %s: %s" % (name, done.stdout + done.stderr))

        # What keeps this machine from verifying: never a verdict.
        others = work / "another user's clone"
        signing_lab.must(run(["cp", "-a", checkout, others]), "copy the clone")
        signing_lab.must(run(["chown", "-R", "nobody", others]), "give the copy to another user")
        no_git = work / "no git"
        shutil.copytree(checkout, no_git, ignore=shutil.ignore_patterns(".git"))
        odd_temporary = work / "tmp;x"
        odd_temporary.mkdir()
        tools = work / "no cmake"
        tools.mkdir()
        for tool in ("git", "osslsigncode"):
            (tools / tool).symlink_to(shutil.which(tool))
        small = work / "small-tmp"
        small.mkdir()
        signing_lab.must(run(["mount", "-t", "tmpfs", "-o", "size=16m", "tmpfs", small]), "mount a small tmpfs")
        try:
            not_here = [
                ("a clone git refuses", others, {}, r"could not verify here: git refuses the clone at .*detected "
                 r"dubious ownership.*safe\.directory"),
                ("sources without .git", no_git, {}, r"could not verify here: .* is not a git clone"),
                ("a temporary folder whose path holds ';'", checkout, {"TMPDIR": str(odd_temporary)},
                 r"could not verify here: the temporary folder: .*holds ';'"),
                ("a temporary folder too small", checkout, {"TMPDIR": str(small)},
                 r"could not verify here: the temporary folder: no space left for the rebuild"),
                ("a tool missing", checkout, {"PATH": str(tools)}, r"could not verify here: cmake is not installed"),
            ]
            for what, clone, changes, said in not_here:
                done = subprocess.run([sys.executable, clone / "publishing" / "verify.py", program] + trust,
                                      env=dict(env, **changes), capture_output=True, text=True, cwd=work)
                expect(done.returncode == 3 and re.search(said, done.stderr) and "Traceback" not in done.stderr and
                       "not verified" not in done.stdout,
                       "%s: exit 3 saying /%s/; got %s: %s" % (what, said, done.returncode,
                                                                (done.stdout + done.stderr)[-1500:]))
            expect(not list(odd_temporary.iterdir()) and not list(small.iterdir()),
                   "nothing written in a temporary folder refused: %s" % list(odd_temporary.iterdir()))
        finally:
            signing_lab.run(["umount", "-l", small])

        # A clone checked out with Windows' line ends where git may: the
        # page's command runs as it stands, and the rebuild is identical.
        crlf = work / "crlf clone"
        signing_lab.must(run(["git", "clone", "-q", "-c", "core.autocrlf=true", checkout, crlf]), "clone with CRLF")
        done = run([crlf / "publishing" / "verify.py", program] + trust)
        expect(done.returncode == 0 and "identical" in done.stdout,
               "a clone with core.autocrlf=true verifies the release as identical: %s" % (done.stdout +
                                                                                       done.stderr)[-1500:])

        # The page's recipe with standard tools alone, as written, the
        # system trusting the test's roots as it trusts a public one's.
        roots = work / "test-roots.pem"
        roots.write_text(pathlib.Path(chain["root"]).read_text() + timestamps.read_text())
        # (what, the program, what the recipe's last lines say: the same
        # SHA-256 twice, two others, or the signature refused by the rebuild).
        recipes = [("the release", program, "the same"),
                   ("bytes added in its certificate table", work / "resign" / "padded.exe", "others"),
                   ("a byte changed in the code", work / "resign" / "code.exe", "Signature mismatch")]
        for what, path, answer in recipes:
            lines = recipe(checkout / "docs" / "verifying.md").replace(
                'program="/path/to/Vek2demo Launcher.exe"', 'program="%s"' % path)
            done = subprocess.run(signing_lab.as_if_the_system_trusted(roots, work, [
                "bash", "-euo", "pipefail", "-c", lines]), env=env, capture_output=True, text=True, cwd=checkout)
            digests = [line.split()[0] for line in done.stdout.splitlines()[-2:] if "  " in line]
            verdict = run(verify + [path] + trust)
            if answer == "Signature mismatch":
                said = done.returncode != 0 and answer in done.stdout + done.stderr
            else:
                said = done.returncode == 0 and len(digests) == 2 and digests[0] == hashlib.sha256(
                    path.read_bytes()).hexdigest() and (digests[0] == digests[1]) == (answer == "the same")
            expect(said and verdict.returncode == (0 if answer == "the same" else 1),
                   "the recipe with standard tools on %s says %s, and verify.py agrees (exit %s): %s" % (
                       what, answer, verdict.returncode, (done.stdout + done.stderr)[-1500:]))

        # Changes not committed, in files the build reads and elsewhere (a
        # comment, so that the compiled objects stay the same).
        flags = checkout / "cmake" / "flags.cmake"
        flags.write_text(flags.read_text() + "# not committed\n")
        (checkout / "launcher" / "extra.cc").write_text("// not committed\n")
        (checkout / "tests" / "README.md").write_text((checkout / "tests" / "README.md").read_text() + "\n")
        refused = run([sys.executable, checkout / "publishing" / "release.py", release_file])
        expect(refused.returncode == 1 and "changes that are not committed, in files the build reads: "
               "cmake/flags.cmake, launcher/extra.cc:" in refused.stderr and "tests/README.md" not in refused.stderr,
               "a release from a clone with changes to the build's files is refused, naming them: %s" % (
                   refused.stderr[-1000:]))
        allowed = check_release_file.release_file(title / "lanterne.toml", dict(
            sections, source={"allow_uncommitted": True}))
        made = run([sys.executable, checkout / "publishing" / "release.py", allowed])
        report = (shipped / (NAME + ".release.txt")).read_text() if made.returncode == 0 else made.stderr
        expect("not committed:" in report and "cmake/flags.cmake, launcher/extra.cc: this release cannot be "
               "verified" in report, "a release allowed to be made anyway says it cannot be verified: %s" % (
                   report[-1500:]))
        done = run(verify + [program] + trust)
        expect(done.returncode == 1 and "built from sources with changes that were not committed" in done.stdout,
               "such a release verifies as unverifiable: %s" % (done.stdout + done.stderr)[-1000:])
    return findings.report("verified: a release is identical to its rebuild, each changed program is refused for "
                           "its own reason, and a clone with changes not committed does not release")


if __name__ == "__main__":
    sys.exit(main())

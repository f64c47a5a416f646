#!/usr/bin/env python3
"""A release verified by anyone (publishing/verify.py), and programs that
were changed after it, each signed again with a test key so that only the
comparison with a rebuild can see the change. In a clone of the sources
that a release is made from:

- the program and its diagnostic build are "identical" to their rebuild;
- a byte changed in the code, a package swapped, the version text
  changed, the record naming another commit, the record naming another
  toolchain, a program signed by another key and one without a record
  are each refused for their own reason, checked by its message;
- a verification stopped while it rebuilds leaves nothing behind, and
  none writes anywhere but in its temporary folder;
- the report, its statement and the record name no path of the
  publisher's machine;
- changes not committed to files the build reads refuse the release,
  naming them (a change elsewhere does not); a release file that allows
  them makes a release that says, and verifies as, unverifiable.

    check_release_verify.py SOURCE_DIR WORK_DIR
"""

import json
import os
import pathlib
import re
import signal
import subprocess
import sys
import time

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[2] / "publishing"))  # the publisher's tools
import build_record
import check_release_file
import check_release_options
import pefile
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
    env = dict(os.environ, TMPDIR=str(temporary), **check_release_file.compiler_cache(work))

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
        expect([subject["name"] for subject in statement.get("subject", [])] == [program.name, diagnostic.name] and
               statement.get("predicateType") == "https://slsa.dev/provenance/v1",
               "the statement has the program and its diagnostic build as subjects: %s" % statement.get("subject"))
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
        cases = [
            ("the release", program, trust, 0, r"^%s\.exe: identical: byte for byte what commit %s builds" % (
                NAME, commit)),
            ("its diagnostic build", diagnostic, trust, 0, r"^%s-diagnostic\.exe: identical" % NAME),
            ("a byte changed in the code", resigned(code_byte_changed(plain), "code.exe"), trust, 1,
             r"differs from its rebuild[^\n]*\n(  .*\n)*  section \.text: 1 byte differs"),
            ("a package swapped", resigned(replaced(plain, ("PKG", "S1"), bytes(range(256)), bytes(range(255, -1, -1))),
                                           "package.exe"), trust, 1,
             r"the package S1\.PKG it carries \(SHA-256 [0-9a-f]{64}\) is not the one its record names"),
            ("the version text changed", resigned(replaced(plain, (16, 1), version, "1.4.0.3".encode("utf-16-le")),
                                                  "version.exe"), trust, 1,
             r"differs from its rebuild[^\n]*\n(  .*\n)*  resource RT_VERSION 1 \(language 0x040c\): "),
            ("the record naming another commit", resigned(replaced(plain, record_key, commit.encode(), b"f" * 40),
                                                          "commit.exe"), trust, 1,
             r"its record names commit f{40}, which this clone \(.*\) does not hold: fetch it"),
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

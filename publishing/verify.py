#!/usr/bin/python3
"""Verifies a signed program that a release made (NAME.exe, or its
NAME-diagnostic.exe), from the program alone and this clone of the
project:

    publishing/verify.py NAME.exe [--signer-cert CERT.pem | --signer-cert SHA256]
                         [--ca-file ROOTS.pem] [--tsa-ca-file ROOTS.pem]

It reads the build record the program carries; checks its signature and
timestamp, and names the signer (with --signer-cert, refuses any other);
finds the recorded commit in this clone; checks that the packages the
program carries are those the record names; compares this machine's
toolchain with the record's, and names each difference; takes the packages
and icon out of the program, and the texts out of its record, and rebuilds
it from the commit's sources, with the record this machine writes (so a
toolchain other than the recorded one never rebuilds it "identical");
puts the program's own signature on the rebuild; and says whether that
is the program, byte for byte, or where they differ: a header field, a
section, a resource by type and name.

It writes nothing but in a temporary folder of its own, which goes with it
however it ends; the clone is only read.

Exit status: 0 identical; 1 not; 2 the command was wrong.
"""

import argparse
import hashlib
import os
import pathlib
import sys
import tarfile

import build_record
import check_image
import pe_image
import processes
import progress
import signature
import temporary_folder
import title_build


class NotVerified(Exception):
    """Why the program is not what the record says it is built from."""


def arguments(argv):
    parser = argparse.ArgumentParser(prog="verify.py", description=__doc__.split("\n\n")[0])
    parser.add_argument("program", type=pathlib.Path, help="the signed program (NAME.exe or NAME-diagnostic.exe)")
    parser.add_argument("--signer-cert", help="the certificate it must be signed with: a file, or its SHA-256 "
                                              "fingerprint, as the publisher gives it")
    parser.add_argument("--ca-file", type=pathlib.Path,
                        help="roots to trust for the signer in place of the system's (a test certificate's)")
    parser.add_argument("--tsa-ca-file", type=pathlib.Path,
                        help="roots to trust for the timestamp in place of the system's (a private authority's)")
    return parser.parse_args(argv)


def say(line):
    print("verify.py: %s" % line, file=sys.stderr)


def signed_by(program, args, expected):
    """The signer's name, once the signature and timestamp verify (and the
    signer is |expected|, where given); NotVerified otherwise."""
    verdict = signature.verify(program, None, args.ca_file, args.tsa_ca_file, signer_hash=expected)
    if verdict.problems:
        raise NotVerified("its signature does not verify: %s" % "; ".join(verdict.problems))
    facts = verdict.facts
    return "%s (issued by %s), timestamped %s by %s" % (facts["signer"], facts["issuer"], facts["timestamp_time"],
                                                        facts["timestamp_authority"])


def commit_sources(record, folder):
    """The sources of the recorded commit, from this clone, in |folder|."""
    commit = record["commit"]
    if record["uncommitted"] or commit is None:
        raise NotVerified("it was built from sources with changes that were not committed (%s), as its release "
                          "file allowed: no one can rebuild it, and it cannot be verified" % (
                              ", ".join(record["uncommitted"]) or "no git clone"))
    if build_record.git(title_build.SOURCE_DIR, "cat-file", "-e", commit + "^{commit}") is None:
        raise NotVerified("its record names commit %s, which this clone (%s) does not hold: fetch it (git fetch "
                          "origin %s) and verify again" % (commit, title_build.SOURCE_DIR, commit))
    archive = folder.with_suffix(".tar")
    if build_record.git(title_build.SOURCE_DIR, "archive", "--format=tar", "-o", str(archive), commit) is None:
        raise NotVerified("git cannot write out the sources of commit %s" % commit)
    with tarfile.open(archive) as sources:
        sources.extractall(folder)
    archive.unlink()
    return folder


def carried_inputs(image, record, tools, folder):
    """The packages and icon |image| carries, written in |folder| for the
    rebuild, the packages checked against the record |record|; and the
    record this machine's build of them writes, with the toolchain |tools|:
    ([title] as the rebuild is given it, the record's file)."""
    packages = folder / "packages"
    packages.mkdir(parents=True)
    carried = {name + ".PKG": content for name, content in pe_image.packages(image).items()}
    for name in build_record.PACKAGES:
        if name not in carried:
            raise NotVerified("it carries no package %s" % name)
        digest = hashlib.sha256(carried[name]).hexdigest()
        if digest != record["files"].get(name):
            raise NotVerified("the package %s it carries (SHA-256 %s) is not the one its record names (%s): it "
                              "was changed after the build" % (name, digest, record["files"].get(name)))
        (packages / name).write_bytes(carried[name])
    icon = pe_image.icon_file(image)
    if icon is None:
        raise NotVerified("it carries no icon")
    (folder / "icon.ico").write_bytes(icon)
    # The icon's digest is of the publisher's file, which the program holds
    # only as images: its images are compared with the rebuild's instead.
    (folder / "build-record.json").write_bytes(build_record.make(dict(record, toolchain=tools)))
    title = dict(record["title"], packages=str(packages), icon=str(folder / "icon.ico"))
    return title, folder / "build-record.json"


def verify(program, args, expected, work):
    """The verdict on |program|, a sentence; NotVerified when it is not
    what its record says it is built from."""
    try:
        image, _, record = build_record.read(program)
    except build_record.RecordError as error:
        raise NotVerified(str(error))
    progress.tell("signed by %s" % signed_by(program, args, expected))
    sources = commit_sources(record, work / "sources")
    diagnostic = check_image.is_diagnostic(image)
    here = build_record.facts(title_build.SOURCE_DIR)["toolchain"]
    title, record_file = carried_inputs(image, record, here, work / "inputs")
    image.close()
    # The rebuild records the toolchain here: it can be the program only
    # where that is the recorded one.
    differences = build_record.toolchain_differences(record["toolchain"], here)
    for difference in differences:
        progress.tell("toolchain: %s" % difference)
    progress.tell("rebuilding %sfrom commit %s%s" % ("the diagnostic build " if diagnostic else "", record["commit"],
                                           ", with the toolchain here" if differences else ""))
    try:
        rebuilt, _ = title_build.build(title, {}, work / "build", record_file, diagnostic=diagnostic,
                                       sources=sources)
    except title_build.BuildError as error:
        raise NotVerified("its rebuild failed: %s" % error)
    shipped = program.read_bytes()
    moved = signature.with_signature_of(shipped, rebuilt.read_bytes())
    if moved == shipped:
        return ("identical: byte for byte what commit %s builds from the packages, icon and texts it carries, "
                "with its signature moved onto the rebuild" % record["commit"])
    found = pe_image.differences(shipped, moved) if moved else ["the rebuild is not a Windows program"]
    why = " The toolchain here differs from the record's (said above), which may be all that differs: rebuild " \
          "with the recorded one (docs/verifying.md)." if differences else ""
    raise NotVerified("it differs from its rebuild, its signature moved over:\n%s%s" % (
        "\n".join("  " + line for line in found), why))


def main(argv):
    args = arguments(argv)
    expected, wrong = signature.call_problem(("git", "osslsigncode", "cmake"), {
        "program": args.program, "CA file": args.ca_file, "timestamp CA file": args.tsa_ca_file}, args.signer_cert)
    if wrong:
        print("verify.py: %s" % wrong, file=sys.stderr)
        return 2
    progress.told_by(say)
    processes.stop_on_signals()
    program = args.program.resolve()
    try:
        with temporary_folder.temporary_folder() as work:
            # What the build's children leave in a temporary folder goes too.
            (work / "tmp").mkdir()
            os.environ["TMPDIR"] = str(work / "tmp")
            verdict = verify(program, args, expected, work)
    except NotVerified as error:
        print("%s: not verified: %s" % (program.name, error))
        return 1
    except temporary_folder.TemporaryFolderError as error:
        print("verify.py: %s" % error, file=sys.stderr)
        return 1
    except (KeyboardInterrupt, processes.Interrupted):
        print("verify.py: stopped; nothing is left of the rebuild", file=sys.stderr)
        return 130
    print("%s: %s" % (program.name, verdict))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))

#!/usr/bin/python3
"""Verifies a signed program that a release made (NAME.exe, or its
NAME-diagnostic.exe), from the program alone and this clone of the
project:

    publishing/verify.py NAME.exe [--signer-cert CERT.pem | --signer-cert SHA256]
                         [--ca-file ROOTS.pem] [--tsa-ca-file ROOTS.pem]

It first makes sure it can verify here: its tools installed, this clone
one that git reads, a temporary folder with room for the rebuild. Then it
reads the build record the program carries; checks that its certificate
table holds nothing but its signature; checks its signature and
timestamp, and names the signer (with --signer-cert, refuses any other);
finds the recorded commit in this clone; checks that the packages the
program carries are those the record names; compares this machine's
toolchain with the record's, and names each difference; takes the
packages and icon out of the program, and the texts out of its record,
and rebuilds it from the commit's sources, with the record this machine
writes (so a toolchain other than the recorded one never rebuilds it
"identical"); attaches the program's own signature to the rebuild as a
signing tool attaches one; and says whether that is the program, byte
for byte, every byte of its certificate table included, or where they
differ. "Identical" proves the code is the commit's; the packages, icon
and texts are the signer's word, and the verdict names the signer.

It writes nothing but in a temporary folder of its own, which goes with it
when it ends, and which the next run removes when it was killed; the
clone is only read.

Exit status: 0 identical; 1 not what it claims; 2 the command was wrong;
3 it could not be verified here (this machine's failure, not the
program's), with the cause and the way out.
"""

import sys

# The clone is only read: no byte-code caches in it.
sys.dont_write_bytecode = True

import argparse  # noqa: E402
import hashlib  # noqa: E402
import os  # noqa: E402
import pathlib  # noqa: E402
import tarfile  # noqa: E402

import authenticode  # noqa: E402
import build_record  # noqa: E402
import check_image  # noqa: E402
import disk  # noqa: E402
import pe_image  # noqa: E402
import processes  # noqa: E402
import progress  # noqa: E402
import signature  # noqa: E402
import temporary_folder  # noqa: E402
import title_build  # noqa: E402

IDENTICAL, NOT_VERIFIED, WRONG_CALL, NOT_HERE = 0, 1, 2, 3
TOOLS = ("git", "osslsigncode", "cmake")


class NotVerified(Exception):
    """Why the program is not what the record says it is built from."""


class CannotVerifyHere(Exception):
    """Why this machine cannot verify the program, and the way out: no
    verdict on the program."""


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


def git(*arguments):
    """What git printed in this clone: (exit status, out, what it said)."""
    return processes.run(["git", "-C", str(title_build.SOURCE_DIR)] + list(arguments))


def clone_problem():
    """Why git cannot read this clone, in git's own words and with the way
    out; or None."""
    status, out, said = git("rev-parse", "--show-toplevel")
    words = " ".join(said.split())
    if status == 0 and pathlib.Path(out.strip()).resolve() == title_build.SOURCE_DIR:
        return None
    refused = build_record.refused_clone(title_build.SOURCE_DIR, words)
    if refused:
        return refused
    if status == 0 or "not a git repository" in words:
        return ("%s is not a git clone (a copy of the sources without their history): verify from a clone of this "
                "project (git clone)" % title_build.SOURCE_DIR)
    return "git cannot read the clone at %s: %s" % (title_build.SOURCE_DIR, words or "exit status %s" % status)


def room_problem(work, program):
    """Why the temporary folder |work| cannot hold the rebuild of |program|;
    or None."""
    # The rebuild's sources are written out in it: the clone's own path
    # reaches no build.
    problem = title_build.folder_problem(None, temporary_folder.base()) or disk.room_problem(
        work, title_build.room_needed(program.stat().st_size), "the rebuild")
    return "the temporary folder: %s" % problem if problem else None


def signer_named(facts, fingerprint, expected):
    """Who signed, in the verdict's words: the certificate's subject and
    SHA-256, and whether it is the one given."""
    who = "signed by %s (certificate SHA-256 %s)" % (facts["signer"], fingerprint)
    if expected:
        return who + ", the signer given"
    return who + ", a signer not checked: give --signer-cert with the publisher's certificate to check it"


def checked_signer(program, shipped, args, expected):
    """The signer, in the verdict's words, once the certificate table holds
    the signature alone and the signature and timestamp verify (and the
    signer is |expected|, where given); NotVerified otherwise."""
    extra = authenticode.table_problems(shipped)
    if extra:
        raise NotVerified("it holds bytes no signature covers, which no rebuild can give: %s" % "; ".join(extra))
    verdict = signature.verify(program, None, args.ca_file, args.tsa_ca_file, signer_hash=expected,
                               for_reader=True)
    if verdict.problems:
        raise NotVerified("its signature does not verify: %s" % "; ".join(verdict.problems))
    facts = verdict.facts
    progress.tell("signed by %s (issued by %s), timestamped %s by %s" % (
        facts["signer"], facts["issuer"], facts["timestamp_time"], facts["timestamp_authority"]))
    return signer_named(facts, authenticode.signer_fingerprint(shipped), expected)


def commit_sources(record, folder):
    """The sources of the recorded commit, from this clone, in |folder|."""
    commit = record["commit"]
    if record["uncommitted"] or commit is None:
        raise NotVerified("it was built from sources with changes that were not committed (%s), as its release "
                          "file allowed: no one can rebuild it, and it cannot be verified" % (
                              ", ".join(record["uncommitted"]) or "no git clone"))
    status, _, _ = git("cat-file", "-e", commit + "^{commit}")
    if status != 0:
        raise CannotVerifyHere("its record names commit %s, which this clone (%s) does not hold: fetch it (git "
                               "fetch origin %s) and verify again" % (commit, title_build.SOURCE_DIR, commit))
    archive = folder.with_suffix(".tar")
    status, _, said = git("archive", "--format=tar", "-o", str(archive), commit)
    if status != 0:
        raise CannotVerifyHere("git cannot write out the sources of commit %s: %s" % (commit, " ".join(
            said.split()) or disk.full_or_read_only(folder.parent) or "exit status %s" % status))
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
    shipped = program.read_bytes()
    try:
        image, _, record = build_record.read(program)
    except build_record.RecordError as error:
        raise NotVerified(str(error))
    signer = checked_signer(program, shipped, args, expected)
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
    what = "the diagnostic build" if diagnostic else "the program"
    progress.tell("rebuilding %s from commit %s%s" % (what, record["commit"], ", with the toolchain here" if
                                                      differences else ""))
    try:
        rebuilt, _ = title_build.build(title, {}, work / "build", record_file, diagnostic=diagnostic,
                                       sources=sources)
    except title_build.BuildError as error:
        full = disk.full_or_read_only(work)
        if full:
            raise CannotVerifyHere("the temporary folder filled or turned read-only while it rebuilt: %s" % full)
        raise NotVerified("its rebuild failed: %s" % error)
    moved = authenticode.with_signature_of(shipped, rebuilt.read_bytes())
    if moved == shipped:
        return ("identical: byte for byte %s that commit %s builds from the packages, icon and texts it carries, "
                "with its signature attached to the rebuild; %s. Identical proves its code is commit %s's; its "
                "packages, icon and texts are the signer's word" % (what, record["commit"], signer,
                                                                    record["commit"][:12]))
    found = pe_image.differences(shipped, moved) if moved else ["the rebuild is not a Windows program"]
    why = " The toolchain here differs from the record's (said above), which may be all that differs: rebuild " \
          "with the recorded one (docs/verifying.md)." if differences else ""
    raise NotVerified("it differs from its rebuild, its signature attached:\n%s%s" % (
        "\n".join("  " + line for line in found), why))


def main(argv):
    args = arguments(argv)
    expected, wrong = signature.call_problem({"program": args.program, "CA file": args.ca_file,
                                              "timestamp CA file": args.tsa_ca_file}, args.signer_cert)
    if wrong:
        print("verify.py: %s" % wrong, file=sys.stderr)
        return WRONG_CALL
    progress.told_by(say)
    processes.stop_on_signals()
    program = args.program.resolve()
    try:
        missing = signature.tools_missing(TOOLS)
        if missing:
            raise CannotVerifyHere(missing)
        problem = clone_problem()
        if problem:
            raise CannotVerifyHere(problem)
        with temporary_folder.temporary_folder() as work:
            problem = room_problem(work, program)
            if problem:
                raise CannotVerifyHere(problem)
            # What the build's children leave in a temporary folder goes too.
            (work / "tmp").mkdir()
            os.environ["TMPDIR"] = str(work / "tmp")
            verdict = verify(program, args, expected, work)
    except NotVerified as error:
        print("%s: not verified: %s" % (program.name, error))
        return NOT_VERIFIED
    except (CannotVerifyHere, temporary_folder.TemporaryFolderError) as error:
        print("verify.py: could not verify here: %s" % error, file=sys.stderr)
        return NOT_HERE
    except OSError as error:
        # A disk that filled or turned read-only under the rebuild.
        print("verify.py: could not verify here: %s" % disk.problem(error, error.filename or
                                                                     temporary_folder.base()), file=sys.stderr)
        return NOT_HERE
    except (KeyboardInterrupt, processes.Interrupted):
        print("verify.py: stopped; nothing is left of the rebuild", file=sys.stderr)
        return 130
    print("%s: %s" % (program.name, verdict))
    return IDENTICAL


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))

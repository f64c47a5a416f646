#!/usr/bin/python3
"""Verifies a signed program that a release made (NAME.exe, or its
NAME-diagnostic.exe), from the program alone and this clone of the
project:

    publishing/verify.py NAME.exe [--signer-cert CERT.pem | --signer-cert SHA256]
                         [--ca-file ROOTS.pem] [--tsa-ca-file ROOTS.pem] [--any-commit]

It first makes sure it can verify here: the Python modules and tools it
needs, this clone one that git reads, a temporary folder with room for the
rebuild, roots that are certificates. It reads the program once, and
checks and compares that copy alone. Its certificate table and signature
must hold nothing but what a signing writes (every byte accounted for),
its signature and timestamp must verify (the signer named; with
--signer-cert, no other); then it reads the build record the program
carries, finds the recorded commit on a branch or tag of this clone's
remotes (a commit that is on none is not the project's, and is not built
unless --any-commit says so), checks that the packages the program
carries are those the record names, compares this machine's toolchain
with the record's and names each difference, and rebuilds the program from
the commit's sources with the packages and icon it carries and the texts
of its record, in a sandbox (bubblewrap: no network, nothing writable but
its work folder, a clean environment), with the record this machine writes
(so a toolchain other than the recorded one never rebuilds it
"identical"). It attaches the program's own signature to the rebuild as a
signing tool attaches one, and says whether that is the program, byte for
byte, every byte of its certificate table included, or where they differ.
"Identical" proves the code is the commit's; the packages, icon and texts
are the signer's word, and the verdict names the signer, the timestamp's
authority and time, the commit and the ref that holds it, and the
program's SHA-256.

It writes nothing but in a temporary folder of its own, which goes with it
when it ends, and which the next run removes when it was killed; the
clone is only read (git --no-optional-locks). Nothing it starts runs
without a time bound, and nothing it reads is fetched.

Exit status: 0 identical; 1 not what it claims; 2 the command was wrong;
3 it could not be verified here (this machine's failure, not the
program's), with the cause and the way out.
"""

import sys

# The clone is only read: no byte-code caches in it.
sys.dont_write_bytecode = True

import argparse  # noqa: E402
import hashlib  # noqa: E402
import importlib  # noqa: E402
import os  # noqa: E402
import pathlib  # noqa: E402
import shutil  # noqa: E402

IDENTICAL, NOT_VERIFIED, WRONG_CALL, NOT_HERE = 0, 1, 2, 3
# The Python modules the verifier reads a program with, and their Debian
# packages.
MODULES = (("pefile", "python3-pefile"), ("asn1crypto", "python3-asn1crypto"),
           ("cryptography", "python3-cryptography"), ("OpenSSL", "python3-openssl"))
# The tools it starts, and their Debian packages.
TOOLS = (("git", "git"), ("cmake", "cmake"), ("ninja", "ninja-build"),
         ("i686-w64-mingw32-g++-win32", "g++-mingw-w64-i686-win32"),
         ("i686-w64-mingw32-windres", "binutils-mingw-w64-i686"), ("bwrap", "bubblewrap"))
# How long git may take to answer, and each step of the rebuild.
GIT_SECONDS = 300
BUILD_SECONDS = 3600
# Where the sandbox sees the work folder: one path, whatever TMPDIR holds,
# below a /run of the sandbox's own (the system's folders, /tmp among
# them, it sees read-only).
INSIDE = pathlib.Path("/run/verify")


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
    parser.add_argument("--any-commit", action="store_true",
                        help="rebuild a record's commit that is on no branch or tag of this clone's remotes (a pull "
                             "request's, a fork's): its build files then run, in the sandbox")
    return parser.parse_args(argv)


def say(line):
    print("verify.py: %s" % line, file=sys.stderr)


def machine_problem():
    """The first Python module or tool this machine lacks, in a sentence
    with the way out; or None."""
    for module, package in MODULES:
        try:
            importlib.import_module(module)
        except ImportError:
            return "the Python module %s is not installed: apt-get install %s (scripts/setup.sh installs it)" % (
                module, package)
    for tool, package in TOOLS:
        if not shutil.which(tool):
            return "%s is not installed: apt-get install %s (scripts/setup.sh installs it)" % (tool, package)
    return None


def git(*arguments):
    """What git printed in this clone, which it only reads: (exit status,
    out, what it said); the status None when it took too long."""
    return processes.run(["git", "--no-optional-locks", "-C", str(title_build.SOURCE_DIR)] + list(arguments),
                         timeout=GIT_SECONDS)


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


def room_problem(work, size):
    """Why the temporary folder |work| cannot hold the rebuild of a program
    of |size| bytes; or None."""
    problem = disk.room_problem(work, title_build.room_needed(size), "the rebuild")
    return "the temporary folder: %s" % problem if problem else None


def checked_signer(shipped, args, expected):
    """What the verdict says of the signature, once the certificate table
    and the signature hold nothing but what a release writes, and the
    signature and its timestamp verify (the signer |expected|, where
    given); NotVerified otherwise."""
    verdict = signature.verify(shipped, None, args.ca_file, args.tsa_ca_file, signer_hash=expected,
                               for_reader=True)
    if verdict.problems:
        raise NotVerified("its signature does not verify: %s" % "; ".join(verdict.problems))
    facts = verdict.facts
    progress.tell("signed by %s (issued by %s), timestamped %s by %s" % (
        facts["signer"], facts["issuer"], facts["timestamp_time"], facts["timestamp_authority"]))
    who = "signed by %s (certificate SHA-256 %s), %s" % (
        facts["signer"], facts["signer_sha256"], "the signer given" if expected else
        "a signer not checked: give --signer-cert with the publisher's certificate to check it")
    who += "; timestamped %s by %s (root %s)" % (facts["timestamp_time"], facts["timestamp_authority"],
                                                 facts["timestamp_root"])
    if facts["expired_since"]:
        who += "; the signer's certificate has expired since (%s), and the timestamp keeps the signature valid" % (
            facts["expired_since"])
    return who


def holding_ref(commit, any_commit):
    """The ref of this clone's remotes (or, in a clone that has none, its
    branches) that holds |commit|, a branch's or a tag's; NotVerified
    where none does, unless |any_commit|."""
    status, remotes, _ = git("remote")
    places = ["refs/remotes/", "refs/tags/"] if remotes.strip() else ["refs/heads/", "refs/tags/"]
    status, out, said = git("for-each-ref", "--contains", commit, "--format=%(refname)", *places)
    if status != 0:
        raise CannotVerifyHere("git cannot list the refs that hold commit %s: %s" % (commit, " ".join(said.split())))
    refs = [ref for ref in out.split() if not ref.endswith("/HEAD")]
    if refs:
        ref = sorted(refs, key=lambda name: (not name.startswith(("refs/remotes/", "refs/heads/")), name))[0]
        return ref.split("/", 2)[2]
    if any_commit:
        return None
    raise NotVerified("its record names commit %s, which is on no branch or tag of %s (as a pull request's or a "
                      "fork's commit is): it is not the project's, and its build files are not run; --any-commit "
                      "rebuilds it all the same, in the sandbox" % (
                          commit, "this clone's remotes" if remotes.strip() else "this clone"))


def commit_sources(record, folder, any_commit, sandbox):
    """The sources of the recorded commit, from this clone, written out in
    |folder| inside |sandbox|, and the ref that holds the commit (None: on
    none, --any-commit)."""
    commit = record["commit"]
    if record["uncommitted"] or commit is None:
        raise NotVerified("it was built from sources with changes that were not committed (%s), as its release "
                          "file allowed: no one can rebuild it, and it cannot be verified" % (
                              ", ".join(record["uncommitted"]) or "no git clone"))
    status, _, _ = git("cat-file", "-e", commit + "^{commit}")
    if status != 0:
        raise CannotVerifyHere("its record names commit %s, which this clone (%s) does not hold: fetch it (git "
                               "fetch origin %s) and verify again" % (commit, title_build.SOURCE_DIR, commit))
    ref = holding_ref(commit, any_commit)
    archive = folder.with_suffix(".tar")
    status, _, said = git("archive", "--format=tar", "-o", str(archive), commit)
    if status != 0:
        raise CannotVerifyHere("git cannot write out the sources of commit %s: %s" % (commit, " ".join(
            said.split()) or disk.full_or_read_only(folder.parent) or "exit status %s" % status))
    # Written out where the rebuild runs: whatever the commit's archive
    # holds, it writes nowhere but in the work folder.
    folder.mkdir()
    status, _, said = processes.run(sandbox.wrapped(["tar", "-x", "--no-same-owner", "-f", str(sandbox.inside(
        archive)), "-C", str(sandbox.inside(folder))], folder), cwd=folder,
        env=title_build.clean_environment(), timeout=GIT_SECONDS)
    if status != 0:
        raise CannotVerifyHere("the sources of commit %s cannot be written out: %s" % (commit, " ".join(
            said.split()) or disk.full_or_read_only(folder.parent) or "exit status %s" % status))
    archive.unlink()
    return folder, ref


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
    try:
        icon = pe_image.icon_file(image)
    except (struct.error, AttributeError, IndexError, ValueError) as error:
        raise NotVerified("its icon group cannot be read: %s" % error)
    if icon is None:
        raise NotVerified("it carries no icon")
    (folder / "icon.ico").write_bytes(icon)
    # The icon's digest is of the publisher's file, which the program holds
    # only as images: its images are compared with the rebuild's instead.
    (folder / "build-record.json").write_bytes(build_record.make(dict(record, toolchain=tools)))
    return dict(record["title"], packages=str(packages), icon=str(folder / "icon.ico")), folder / "build-record.json"


class Sandbox:
    """The rebuild's: bubblewrap, without network, the system read-only,
    and the work folder |work|, the one place it may write, seen at INSIDE;
    the clean environment with its home and temporary folder there."""

    def __init__(self, work):
        self.work = pathlib.Path(work)

    def inside(self, path):
        return INSIDE / pathlib.Path(path).relative_to(self.work)

    def wrapped(self, command, cwd):
        return ["bwrap", "--die-with-parent", "--new-session", "--unshare-all", "--ro-bind", "/", "/", "--dev", "/dev",
                "--proc", "/proc", "--tmpfs", str(INSIDE.parent), "--bind", str(self.work), str(INSIDE),
                "--setenv", "HOME", str(INSIDE), "--setenv", "TMPDIR", str(INSIDE / "tmp"),
                "--chdir", str(self.inside(cwd)), "--"] + command


def sandbox_problem(work):
    """Why the sandbox cannot start here, in bubblewrap's words, with the
    way out; or None."""
    status, _, said = processes.run(Sandbox(work).wrapped(["true"], work), timeout=GIT_SECONDS)
    if status == 0:
        return None
    return ("the sandbox the rebuild runs in cannot start (bubblewrap: %s): it needs user namespaces, which this "
            "machine or its container refuses; verify where they are allowed" % (
                " ".join(said.split())[:300] or "exit status %s" % status))


def verify(program, args, expected, work):
    """The verdict on |program|, a sentence; NotVerified when it is not
    what its record says it is built from."""
    # Read once: everything below is checked on, and compared with, this.
    shipped = program.read_bytes()
    problem = room_problem(work, len(shipped))
    if problem:
        raise CannotVerifyHere(problem)
    signer = checked_signer(shipped, args, expected)
    try:
        image, _, record = build_record.read(program, shipped)
    except build_record.RecordError as error:
        raise NotVerified(str(error))
    sandbox = Sandbox(work)
    problem = sandbox_problem(work)
    if problem:
        raise CannotVerifyHere(problem)
    sources, ref = commit_sources(record, work / "sources", args.any_commit, sandbox)
    diagnostic = check_image.is_diagnostic(image)
    here = build_record.facts(title_build.SOURCE_DIR)["toolchain"]
    title, record_file = carried_inputs(image, record, here, work / "inputs")
    # The rebuild records the toolchain here: it can be the program only
    # where that is the recorded one.
    differences = build_record.toolchain_differences(record["toolchain"], here)
    for difference in differences:
        progress.tell("toolchain: %s" % difference)
    what = "the diagnostic build" if diagnostic else "the program"
    progress.tell("rebuilding %s from commit %s%s" % (what, record["commit"], ", with the toolchain here" if
                                                      differences else ""))
    inside = dict(title, packages=str(sandbox.inside(title["packages"])), icon=str(sandbox.inside(title["icon"])))
    try:
        rebuilt, _ = title_build.build(inside, {}, work / "build", record_file, diagnostic=diagnostic,
                                       sources=sources, sandbox=sandbox, timeout=BUILD_SECONDS)
        rebuilt_bytes = rebuilt.read_bytes()
    except title_build.BuildError as error:
        full = disk.full_or_read_only(work)
        if full:
            raise CannotVerifyHere("the temporary folder filled or turned read-only while it rebuilt: %s" % full)
        raise NotVerified("its rebuild failed: %s" % error)
    except OSError as error:
        raise CannotVerifyHere("the rebuild's program cannot be read: %s" % disk.problem(error, work))
    moved = authenticode.with_signature_of(shipped, rebuilt_bytes)
    commit = record["commit"]
    held = "on %s" % ref if ref else "on no branch or tag, built because --any-commit was given"
    if moved == shipped:
        return ("identical: byte for byte %s that commit %s (%s) builds from the packages, icon and texts it carries, "
                "with its signature attached to the rebuild; %s; its SHA-256 %s. Identical proves its code is commit "
                "%s's; its packages, icon and texts are the signer's word" % (
                    what, commit, held, signer, hashlib.sha256(shipped).hexdigest(), commit[:12]))
    found = pe_image.differences(shipped, moved) if moved else ["the rebuild is not a Windows program"]
    why = " The toolchain here differs from the record's (said above), which may be all that differs: rebuild " \
          "with the recorded one (docs/verifying.md)." if differences else ""
    raise NotVerified("it differs from its rebuild of commit %s (%s), its signature attached:\n%s%s" % (
        commit, held, "\n".join("  " + line for line in found), why))


def imported():
    """The project's modules, once the Python modules they read with are
    known to be there."""
    global authenticode, build_record, check_image, disk, pe_image, processes, progress, signature, struct, \
        temporary_folder, title_build
    import struct
    import authenticode
    import build_record
    import check_image
    import disk
    import pe_image
    import processes
    import progress
    import signature
    import temporary_folder
    import title_build


def main(argv):
    args = arguments(argv)
    missing = machine_problem()
    if missing:
        print("verify.py: could not verify here: %s" % missing, file=sys.stderr)
        return NOT_HERE
    imported()
    expected, wrong = signature.call_problem({"program": args.program, "CA file": args.ca_file,
                                              "timestamp CA file": args.tsa_ca_file}, args.signer_cert)
    if wrong:
        print("verify.py: %s" % wrong, file=sys.stderr)
        return WRONG_CALL
    progress.told_by(say)
    processes.stop_on_signals()
    program = args.program.resolve()
    try:
        problem = signature.roots_problem(args.ca_file, args.tsa_ca_file) or clone_problem()
        if problem:
            raise CannotVerifyHere(problem)
        with temporary_folder.temporary_folder() as work:
            # What the children leave in a temporary folder goes too.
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

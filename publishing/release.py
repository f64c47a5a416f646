#!/usr/bin/python3
"""Makes the title's release from its release file, in one command:

    publishing/release.py TITLE.toml

It first checks all that needs no build: the release file, the folders
the build lies in, the output folder, the temporary folder's room, the
sources (a commit, and no change to what the build reads that is not
committed), the output folder's disk, the PIN, the key (one login, one
PIN tried), its certificate and the timestamp servers. Then it builds the
launcher afresh with the title's packages, icon and texts and the record
of what it is built from (the `title` preset, in a folder of the
release's own), checks the image, signs it with the key on the
publisher's token or in a PKCS#12 file, timestamps it, verifies all of it,
and only then puts the signed copy, a release report and its statement
(in-toto, SLSA provenance) in the output folder's place, in one step.
verify.py rebuilds such a program from what it carries. A run that fails
says what failed and how to mend it, and leaves the output folder as it
was. docs/releasing.md tells every key of the release file.

Exit status: 0 released; 1 nothing was released (said why); 2 the command
was wrong; 3 released, then something failed (its report not written out,
its lock or temporary folder not let go of; said); 130 stopped, nothing
released.

The release is STEPS, run in their order, each a function of the release
with the name the page gives it; each check lives in the module of its
subject. Its only children are the build (CMake, in an environment of
its own), the signing tool and OpenSSL, each ended with the release,
however it ends (processes.py); the timestamp servers are asked, and the
signatures verified, in its own process.
"""

import sys

# A clone stays as it was cloned: no byte-code caches in it.
sys.dont_write_bytecode = True

import contextlib  # noqa: E402
import dataclasses  # noqa: E402
import datetime  # noqa: E402
import os  # noqa: E402
import pathlib  # noqa: E402
import shutil  # noqa: E402

import build_record  # noqa: E402
import check_image  # noqa: E402
import disk  # noqa: E402
import output_folder  # noqa: E402
import processes  # noqa: E402
import progress  # noqa: E402
import release_file  # noqa: E402
import release_report  # noqa: E402
import signature  # noqa: E402
import signing  # noqa: E402
import signing_key  # noqa: E402
import signing_options  # noqa: E402
import signing_secret  # noqa: E402
import temporary_folder  # noqa: E402
import timestamp_servers  # noqa: E402
import title_build  # noqa: E402

MACHINE = "i386"
# Room a release needs in the output folder: its packages twice (the
# program and its diagnostic build each carry them), and this beyond, for
# the programs' code, their signatures and the report (the temporary
# folder's is the build's: title_build.room_needed()).
OUTPUT_COPIES = 2
OUTPUT_MARGIN = 4 * disk.MIB


# The exit status of a release in place after which something failed (its
# report not written out, its lock or temporary folder not let go of):
# released, and told what failed.
RELEASED_THEN_FAILED = 3


class ReleaseError(Exception):
    """What stopped the release, and how to mend it."""


class Release:
    """What a release of |path| knows on its way, each step adding to it;
    |held| holds what it keeps until it ends (the output folder's claim,
    the temporary folder), each let go of as hold() says."""

    def __init__(self, path, held):
        self.path = pathlib.Path(path)
        self.held = held
        self.started = datetime.datetime.now(datetime.timezone.utc)
        # What could not be let go of, each a sentence: once the release is
        # in place, what came after it, never a traceback over it.
        self.not_let_go = []

    def hold(self, context, what):
        """|context| entered, and held until the release ends; a failure to
        end it (a file system that answers a close or a removal with an
        error) is kept in not_let_go, told with |what|, never raised over
        what the release says."""
        value = context.__enter__()

        def let_go(kind, error, trace):
            try:
                return context.__exit__(kind, error, trace)
            except (OSError, output_folder.FolderError) as failed:
                if failed is error:
                    raise
                self.not_let_go.append("%s: %s" % (what, disk.problem(failed, failed.filename or what, "end")) if
                                       isinstance(failed, OSError) else str(failed))
                return False
        self.held.push(let_go)
        return value


# The checks before the build.

def read_the_release_file(release):
    release.settings = release_file.read(release.path)
    release.title = release.settings["title"]
    release.options = signing_options.Options(**release.settings.get("signing", {}))
    release.folder = pathlib.Path(release.settings["output"]["folder"])
    # The signing tool reads a secret from a pipe alone: no child sees it.
    signing_secret.withhold_variables(release.options)


def check_the_build_folders(release):
    problem = title_build.folder_problem(title_build.SOURCE_DIR, temporary_folder.base())
    if problem:
        raise ReleaseError(problem)


def claim_the_output_folder(release):
    def judged():
        problem = output_folder.problem(release.folder, release.path, release_file.inputs(release.settings),
                                        title_build.SOURCE_DIR, title_build.BUILD_ROOT)
        if problem:
            raise ReleaseError(problem)
    # Judged before anything is written beside it, and again once the claim
    # has put back an earlier release that a dead one had put aside: that
    # one is judged too.
    judged()
    release.claim = release.hold(contextlib.closing(output_folder.Claim(release.folder)), "the [output] folder's lock")
    judged()
    release.found = output_folder.listing(release.folder)


def packages_size(title):
    packages = [pathlib.Path(title["packages"]) / name for name in build_record.PACKAGES]
    return sum(package.stat().st_size for package in packages if package.is_file())


def make_the_temporary_folder(release):
    release.work = release.hold(temporary_folder.temporary_folder(), "the temporary folder")
    # What the release's children leave in a temporary folder (the
    # compilers') goes with the release's own, whatever stopped them.
    children_temporary = release.work / "tmp"
    children_temporary.mkdir()
    os.environ["TMPDIR"] = str(children_temporary)
    room = disk.room_problem(release.work, title_build.room_needed(packages_size(release.title)), "the build")
    if room:
        raise ReleaseError("the temporary folder: %s" % room)


def source_problem(facts, allowed):
    """Why the sources (build_record.facts()) cannot make a release that
    anyone can verify, with the way out; or None. |allowed|: the release
    file says to make it anyway."""
    # No one could verify a release from a clone git refuses, which has a
    # commit all the same: never made without it.
    refused = build_record.refused_clone(title_build.SOURCE_DIR, facts["git"])
    if refused:
        return refused
    if allowed:
        return None
    if facts["commit"] is None and not shutil.which("git"):
        return ("git is not installed, and a release records the commit it is built from: install it "
                "(scripts/setup.sh does), or set [source] allow_uncommitted = true, and the release says it cannot "
                "be verified")
    if facts["commit"] is None:
        return ("the sources at %s are not a git clone with a commit, so no one could rebuild this release from "
                "them: release from a clone of the project (or set [source] allow_uncommitted = true, and the "
                "release says it cannot be verified)" % title_build.SOURCE_DIR)
    if facts["uncommitted"]:
        return ("the sources have changes that are not committed, in files the build reads: %s: commit them, or "
                "undo them (git stash), so that the release can be verified from its commit (or set [source] "
                "allow_uncommitted = true, and the release says it cannot be verified)" % ", ".join(
                    facts["uncommitted"]))
    return None


def check_the_sources(release):
    release.facts = build_record.facts(title_build.SOURCE_DIR)
    problem = source_problem(release.facts, release.settings.get("source", {}).get("allow_uncommitted", False))
    if problem:
        raise ReleaseError(problem)


def prepare_the_output_folders_disk(release):
    release.fresh = release.claim.fresh(OUTPUT_COPIES * packages_size(release.title) + OUTPUT_MARGIN)


def check_the_pin(release):
    folder = release.work / "signing"
    folder.mkdir()
    signing.check_tools()
    release.signer = signing_key.Signer(release.options, folder)
    # Asked now, side by side, and judged once the key is checked.
    release.servers = timestamp_servers.Asked(release.options, folder)
    release.signer.check_login()


def check_the_key(release):
    release.certificate = release.signer.check_key()


def check_the_certificate(release):
    problem = signature.certificate_problem(release.certificate)
    if problem:
        raise signing_options.SigningError(problem)


def judge_the_timestamp_servers(release):
    release.signer.timestamps = release.servers.answering()


# The release itself.

def build(release):
    """The program, and its diagnostic build from the same inputs, for
    support to send a player who sees nothing."""
    linked, release.links = title_build.linked_inputs(release.title, release.work / "inputs")
    inputs = build_record.Inputs(release.facts, title_build.texts(release.title), release.title["packages"],
                                 release.title["icon"], release.settings.get("source", {}).get("repository"))
    release.record = build_record.found(inputs)
    record_file = release.work / "inputs" / "build-record.json"
    record_file.write_bytes(build_record.make(release.record))
    release.built = [title_build.build(linked, release.links, release.work / "build", record_file),
                     title_build.build(linked, release.links, release.work / "diagnostic", record_file,
                                       diagnostic=True)]


def check_the_images(release):
    for program, config in release.built:
        problems = check_image.problems(program, MACHINE, config)
        if problems:
            raise ReleaseError("the image check refused %s:\n%s" % (program.name, "\n".join(
                "  " + title_build.in_release_terms(problem, release.links) for problem in problems)))


def sign(release):
    """Each program signed, timestamped and verified, written in the new
    folder beside the output folder."""
    programs = [program for program, _ in release.built]
    release.signed = [release.fresh / program.name for program in programs]
    release.done = [signing.sign_copy(release.options, program, copy, signer=release.signer)
                    for program, copy in zip(programs, release.signed)]


def write_the_report(release):
    (image, config), (diagnostic, _) = release.built
    signed = release.signed
    # Each digest read once: a program may carry gigabytes of packages.
    digests = {path: build_record.sha256(path) for path in signed + [image, diagnostic, release.path]}
    release.report = release_report.text(signed[0], (image, diagnostic), config["LAUNCHER_PAYLOAD_DIR"],
                                         release.done[0], release.path, signed[1], release.record, digests)
    statement = build_record.statement(
        release.record, {path.name: digests[path] for path in signed},
        {path.name: digests[path] for path in (image, diagnostic)},
        (release.path.name, digests[release.path]), release.started, datetime.datetime.now(datetime.timezone.utc))
    for suffix, content in ((release_report.SUFFIX, release.report),
                            (release_report.STATEMENT_SUFFIX, statement)):
        path = release.fresh / (image.stem + suffix)
        path.write_text(content, encoding="utf-8")
        disk.set_mode(path, 0o644)
    disk.set_mode(release.fresh, 0o755)


def put_it_in_place(release):
    release.claim.remember(release.path)
    release.claim.exchange(release.fresh, release.found)


@dataclasses.dataclass(frozen=True)
class Step:
    """A step of the release: its |name|, the function of the release that
    takes it, and the words that come before the cause where it fails
    (None: the cause names its subject)."""
    name: str
    run: object
    failure: str = None


# The checks before the build, in their order: docs/releasing.md lists them
# under these names.
CHECKS = (
    Step("the release file", read_the_release_file),
    Step("the folders the build lies in", check_the_build_folders),
    Step("the output folder", claim_the_output_folder),
    Step("the temporary folder", make_the_temporary_folder),
    Step("the sources", check_the_sources),
    Step("the output folder's disk", prepare_the_output_folders_disk),
    Step("the PIN", check_the_pin, "signing failed"),
    Step("the key", check_the_key, "signing failed"),
    Step("the certificate", check_the_certificate, "signing failed"),
    Step("the timestamp servers", judge_the_timestamp_servers, "signing failed"),
)
STEPS = CHECKS + (
    Step("the build", build),
    Step("the image check", check_the_images),
    Step("the signature", sign, "signing failed"),
    Step("the report and its statement", write_the_report, "cannot write the release report"),
    Step("the release put in place", put_it_in_place),
)
# What a step's tools raise, each told in the release file's words.
TOLD = (release_file.ReleaseFileError, output_folder.FolderError, temporary_folder.TemporaryFolderError,
        title_build.BuildError)


def told(step, error, release):
    """What the release says of |error|, which stopped its |step|: the
    step's words (its name, where a disk failed under it: a full disk is
    not a failed signature), then the cause, in the release file's words."""
    words = step.failure
    if isinstance(error, signing_options.SigningError):
        cause = signing_options.in_release_terms(str(error))
        words = step.name if isinstance(error, signing_options.WriteError) else words
    elif isinstance(error, OSError):
        # A disk that filled or turned read-only under the release.
        cause = disk.problem(error, error.filename or getattr(release, "folder", release.path))
        words = step.name
    else:
        cause = str(error)
    return "%s:%s%s" % (words, "\n" if "\n" in cause else " ", cause) if words else cause


def release(path):
    """Releases the title of the release file |path|: (the shipped program,
    its diagnostic build, the report's text, what could not be let go of
    once it was in place); ReleaseError tells what stopped it, and what
    could not be let go of then."""
    made = None
    try:
        with contextlib.ExitStack() as held:
            made = Release(path, held)
            for step in STEPS:
                try:
                    step.run(made)
                except (signing_options.SigningError, OSError) + TOLD as error:
                    raise ReleaseError(told(step, error, made))
    except ReleaseError as stopped:
        if made and made.not_let_go:
            raise ReleaseError("%s\n%s" % (stopped, "\n".join("then %s" % what for what in made.not_let_go)))
        raise
    shipped = pathlib.Path(release_file.normalized(made.folder))
    return shipped / made.signed[0].name, shipped / made.signed[1].name, made.report, made.not_let_go


def say(line):
    """Tells the publisher |line| of the release on the way."""
    print("release.py: %s" % signing_options.in_release_terms(line), file=sys.stderr)


def main(argv):
    if len(argv) != 1 or argv[0] in ("-h", "--help"):
        print("usage: publishing/release.py TITLE.toml\n\n" + __doc__.split("\n\n", 2)[2].strip(),
              file=sys.stderr if len(argv) != 1 else sys.stdout)
        return 0 if argv in (["-h"], ["--help"]) else 2
    progress.told_by(say)
    # Ctrl-C, or a signal to stop: every child ended, the temporary folder
    # and any half-made output removed on the way out, one line said.
    processes.stop_on_signals()
    try:
        shipped, diagnostic, text, after = release(pathlib.Path(argv[0]))
    except ReleaseError as error:
        print("release.py: %s" % error, file=sys.stderr)
        print("release.py: nothing was released", file=sys.stderr)
        return 1
    except (KeyboardInterrupt, processes.Interrupted):
        print("release.py: stopped; nothing was released, and the output folder is as it was", file=sys.stderr)
        return 130
    # From the moment the release was put in place, a stop waits: it is
    # released, and the lines below say so; what fails now is told as what
    # came after it.
    try:
        print(text, end="")
        print("Released: %s" % shipped)
        print("Its diagnostic build, for support to send a player who sees nothing: %s" % diagnostic)
        sys.stdout.flush()
    except OSError as error:
        after.append("its report and these lines could not be written to standard output: %s" % error.strerror)
        # What Python would flush at its end goes nowhere, said once.
        os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())
    if output_folder.stops_held_off():
        print("release.py: asked to stop once the release was in place: it is released", file=sys.stderr)
    for what in after:
        print("release.py: released in %s; then %s" % (shipped.parent, what), file=sys.stderr)
    return RELEASED_THEN_FAILED if after else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))

"""Signing a built launcher: Authenticode through osslsigncode, with the key
of signing_key.py, without a timestamp; then the signature as a release
writes it (signed_data.py), a timestamp of it from the first server whose
answer verifies (timestamp_servers.py), attached to the program in this
process, and the checks every publisher's tool shares (signature.py); the
signed copy written whole, or not at all. release.py signs through
sign_copy() in its own process; sign_command.py is the command line
(publishing/sign.sh).

The signing tool is the only program it starts for the signature, under
a supervisor, bounded, and ended whole when the signing is stopped
(processes.py). A PIN or password from the environment reaches the
signing tool through a pipe that it reads as its password file: it is
never written to a disk, so no kill, not even one that runs no clean-up,
can leave it there, and it shows in no process's arguments.
"""

import contextlib
import dataclasses
import os
import pathlib
import shutil
import tempfile

import authenticode
import check_image
import disk
import progress
import signature
import signed_data
import signing_key
import timestamp_servers
from signing_options import SigningError, WriteError


@dataclasses.dataclass
class Signed:
    """What a signing did: the timestamp server that answered, how long it
    took, the servers passed by and why, the verdict on the copy, whether
    the signer was checked against its certificate, and the folder made
    for the copy (or None)."""
    server: str
    seconds: float
    passed_by: list
    verdict: signature.Verdict
    signer_checked: bool
    made_folder: pathlib.Path = None


def check_tools():
    if not shutil.which("osslsigncode"):
        raise SigningError("osslsigncode is not installed (apt-get install osslsigncode)")


def check_program(options, program, out):
    """What is checked of the program to sign and the copy to write, each
    as a SigningError."""
    if program.resolve() == out.resolve():
        raise SigningError("write the signed copy to another file than %s" % program)
    if not program.is_file():
        raise SigningError("no program to sign: %s" % program)
    refusals = check_image.for_players(program, options.accept_placeholders, copy_name=out.name)
    if refusals:
        raise SigningError("%s is not signed, as no player should get it:\n%s\n  (--accept-placeholders signs a build "
                           "with the project's placeholders, to try signing)" % (
                               program, "\n".join("  " + refusal for refusal in refusals)))


def checked_signer(options, work):
    """The Signer of |options|, its options, its login and its key checked
    (one login, one PIN tried), working in the folder |work|; meanwhile
    each timestamp server is asked for a timestamp, and the signer keeps
    those whose timestamp verified (Signer.timestamps)."""
    check_tools()
    signer = signing_key.Signer(options, work)
    asked = timestamp_servers.Asked(options, work)
    signer.check_login()
    problem = signature.certificate_problem(signer.check_key())
    if problem:
        raise SigningError(problem)
    signer.timestamps = asked.answering()
    return signer


def sign_copy(options, program, out, signer=None):
    """Signs, timestamps and verifies a copy of |program| and writes it as
    |out|, whole, readable by all, only when all of it succeeded; returns
    Signed. |signer|, from checked_signer(), is one whose key was checked
    already; without it the key is checked first. SigningError tells what
    stopped it."""
    with contextlib.ExitStack() as stack:
        if signer is None:
            work = pathlib.Path(stack.enter_context(tempfile.TemporaryDirectory(prefix="sign.")))
            check_program(options, program, out)
            signer = checked_signer(options, work)
        else:
            check_program(options, program, out)
        work = pathlib.Path(tempfile.mkdtemp(prefix="copy.", dir=signer.work))
        stack.callback(shutil.rmtree, work, ignore_errors=True)
        expected = signature.certificate_hash(signer.certificate) if signer.certificate else None

        built = program.read_bytes()

        def verdict_on(copy):
            return signature.verify(copy, built, options.ca_file or None, options.tsa_ca_file or None,
                                    signer_hash=expected)

        # The key signs once, without a timestamp; each timestamp server in
        # turn is then asked for a timestamp of that signature, without the
        # key, so that the key's failure is never taken for a server's, and
        # a server's time is its own.
        untimed = work / "untimed.exe"
        status, said = signer.sign(program, untimed)
        if status != 0:
            raise SigningError(signer.key_problem(said, "at the signature"))
        # Its certificates the signer's chain, each once, in DER's order,
        # whichever signing tool wrote it.
        try:
            pkcs7 = signed_data.as_released(authenticode.signature_of(untimed.read_bytes()))
        except (authenticode.NotAuthenticode, signed_data.Refused) as refused:
            raise SigningError("the signing tool wrote a signature that is not one a release ships: %s" % refused)
        # Public timestamp servers are sometimes down, one may take the
        # request and never answer, and one may answer with a timestamp that
        # does not verify (its authority, its clock): each is given a bounded
        # time, in turn, and judged on its own answer.
        signed, passed_by = work / "signed.exe", []
        for number, url in enumerate(signer.timestamps):
            token, why, took = timestamp_servers.stamp(pkcs7, url, int(options.timestamp_timeout),
                                                       options.tsa_ca_file or None)
            if token is not None:
                copy = authenticode.attached(built, signed_data.as_released(pkcs7, token))
                verdict = verdict_on(copy)
                if not verdict.problems:
                    break
                if verdict.problems != verdict.timestamp_problems:
                    raise SigningError("the signed copy does not verify, so it is not written:\n%s" % "\n".join(
                        "  " + problem for problem in verdict.problems))
                why = "the timestamp server %s answered with a timestamp that does not verify: %s" % (
                    url, "; ".join(verdict.problems))
            passed_by.append(why)
            if number + 1 < len(signer.timestamps):
                progress.tell("%s; trying the next server" % passed_by[-1])
        else:
            raise SigningError("no timestamp that verifies: %sadd a server that answers with one" % "".join(
                problem + "; " for problem in passed_by))
        try:
            signed.write_bytes(copy)
        except OSError as error:
            raise WriteError("the signed copy could not be written: %s" % disk.problem(error, signed))
        made_folder = write_whole(signed, out)
    return Signed(url, took, passed_by, verdict, expected is not None, made_folder)


def write_whole(signed, out):
    """Copies |signed| beside |out| first, then renames it over |out| in one
    step, readable by all: |out| is never half written, even on a full disk.
    Makes |out|'s folder where it is missing (never a folder above it),
    readable by all too, and returns it; else None."""
    folder, made = out.parent, None
    if not folder.is_dir():
        # Never a folder above it: one missing may be a stick or share not
        # mounted, and the copy would be made on the disk beneath.
        if not folder.parent.is_dir():
            raise WriteError("cannot make the folder %s for the signed copy: the folder %s above it is not there (a "
                               "stick or a share not mounted?): mount it, or make it" % (folder, folder.parent))
        try:
            folder.mkdir()
            disk.set_mode(folder, 0o755)
        except OSError as error:
            raise WriteError("cannot make the folder for the signed copy: %s" % disk.problem(error, folder))
        made = folder
    try:
        handle, partial = tempfile.mkstemp(prefix=".sign.", dir=folder)
        os.close(handle)
    except OSError as error:
        raise WriteError("cannot write the signed copy: %s" % disk.problem(error, folder))
    try:
        try:
            shutil.copyfile(signed, partial)
            disk.set_mode(partial, 0o644)
        except OSError as error:
            raise WriteError("cannot write the signed copy: %s" % disk.problem(error, folder))
        try:
            os.replace(partial, out)
        except OSError as error:
            raise WriteError("cannot write the signed copy: %s" % disk.problem(error, out))
    finally:
        if os.path.exists(partial):
            os.unlink(partial)
    return made

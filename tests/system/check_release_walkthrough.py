#!/usr/bin/env python3
"""The publisher's page, run as a publisher runs it: the commands of its
steps are read from docs/releasing.md and run one after the other in a copy
of the source tree, where nothing is built and signed/ does not exist yet. Only the
placeholders a publisher fills in are replaced (their packages, icon,
certificate and password), and the throwaway certificate is trusted where
the commands verify. Then the signed copy must exist, verify and carry the
build's resources. Also: the tools of the section answer a wrong call with
a usage line, a build not made yet with a sentence saying what to run, and
sign.sh --help with its usage.

    check_release_walkthrough.py SOURCE_DIR WORK_DIR
"""

import os
import pathlib
import re
import shlex
import shutil
import subprocess
import sys

import check_release_options
import check_signing
from findings import Findings

PAGE = pathlib.Path("docs") / "releasing.md"
SECTION = "## The steps"
# A code block of a numbered step: lines indented by seven blanks or more.
CODE_LINE = re.compile(r"^ {7,}(\S.*)$")


def page_commands(page):
    """The commands of the page's steps, continuation lines joined."""
    text = page.read_text(encoding="utf-8")
    start = text.index(SECTION)
    end = text.find("\n## ", start + len(SECTION))
    commands, pending = [], ""
    for line in text[start:end if end >= 0 else None].splitlines():
        match = CODE_LINE.match(line)
        if not match:
            continue
        pending += match.group(1)
        if pending.endswith("\\"):
            pending = pending[:-1].rstrip() + " "
        else:
            commands.append(pending)
            pending = ""
    return commands


def filled_in(command, placeholders, trust):
    """|command| with the publisher's placeholders filled in, and the
    throwaway certificate trusted by the programs that verify."""
    for placeholder, value in placeholders.items():
        command = command.replace(placeholder, value)
    for program, option in trust.items():
        command = command.replace(program, program + " " + option, 1)
    return command


def run(command, cwd, env=None):
    return subprocess.run(["bash", "-c", command], cwd=cwd, env=env, capture_output=True, text=True)


def main():
    source, work = pathlib.Path(sys.argv[1]).resolve(), pathlib.Path(sys.argv[2]).resolve()
    shutil.rmtree(work, ignore_errors=True)
    work.mkdir(parents=True)
    findings = Findings()
    expect = findings.expect

    # The publisher's own files.
    packages = work / "title packages"
    packages.mkdir()
    (packages / "S1.PKG").write_bytes(bytes(range(256)) * 30)
    (packages / "S2.PKG").write_bytes(b"the title's second package\r\n\x1a\x00")
    icon = work / "title.ico"
    icon.write_bytes(check_release_options.icon((0x30, 0x90, 0x50, 0xFF)))
    p12, password_file, pem = check_signing.make_certificate(work)

    checkout = work / "checkout"
    shutil.copytree(source, checkout, ignore=shutil.ignore_patterns(".git", "build"))
    commands = page_commands(checkout / PAGE)
    expect(len(commands) >= 5, "the steps show their commands: %s" % commands)
    placeholders = {
        "/path/to/packages": shlex.quote(str(packages)),
        "/path/to/title.ico": shlex.quote(str(icon)),
        "--cert title.p12": "--cert " + shlex.quote(str(p12)),
        "SIGN_PASSWORD=...": "SIGN_PASSWORD=" + shlex.quote(password_file.read_text()),
    }
    trust = {"scripts/sign.sh": "--ca-file " + shlex.quote(str(pem)),
             "osslsigncode verify": "-CAfile " + shlex.quote(str(pem))}
    env = dict(os.environ)
    env.pop("SIGN_PASSWORD", None)
    expect(not (checkout / "signed").exists(), "signed/ does not exist before the walkthrough")
    for command in commands:
        command = filled_in(command, placeholders, trust)
        done = run(command, checkout, env)
        if done.returncode != 0:
            findings.add("%s\n  exited %d: %s" % (command, done.returncode, (done.stdout + done.stderr)[-1500:]))
            break
        print("ran: %s" % command)

    if not findings.failures:
        built = checkout / "build" / "release" / "Vek2demo Launcher.exe"
        signed = checkout / "signed" / "Vek2demo Launcher.exe"
        expect(signed.is_file(), "the walkthrough leaves the signed copy %s" % signed)
        if signed.is_file():
            expect(check_signing.resources(signed) == check_signing.resources(built),
                   "the signed copy carries the built program's resources")
            carried = {key[1]: data for key, data in check_signing.resources(signed).items() if key[0] == "PKG"}
            expect(carried == {"S1": (packages / "S1.PKG").read_bytes(), "S2": (packages / "S2.PKG").read_bytes()},
                   "the signed copy carries the publisher's packages")
        leftovers = [p.name for p in signed.parent.iterdir() if p.name != signed.name]
        expect(not leftovers, "nothing but the signed copy in signed/: %s" % leftovers)

    # The tools answer a wrong call, and a build not made yet, in a sentence.
    check_image = ["/usr/bin/python3", str(source / "tests" / "system" / "check_image.py")]
    unbuilt = work / "not built"
    unbuilt.mkdir()
    calls = [
        ("check_image.py with no arguments", check_image, 2, "usage: check_image.py"),
        ("check_image.py with one argument", check_image + ["build/release"], 2, "usage: check_image.py"),
        ("check_image.py with an unknown machine", check_image + ["build/release", "arm"], 2, "usage:"),
        ("check_image.py on a folder with no build", check_image + [str(unbuilt), "i386"], 2,
         "cmake --preset release && cmake --build --preset release"),
        ("sign.sh --help", [str(source / "scripts" / "sign.sh"), "--help"], 0, "Usage: scripts/sign.sh"),
    ]
    for label, command, status, said in calls:
        done = subprocess.run(command, capture_output=True, text=True)
        output = done.stdout + done.stderr
        expect(done.returncode == status and said in output and "Traceback" not in output,
               "%s: exit %d saying %r; got %d: %r" % (label, status, said, done.returncode, output[-500:]))

    return findings.report("the %d commands of %s ran as written; the tools answer wrong calls"
                           % (len(commands), PAGE))


if __name__ == "__main__":
    sys.exit(main())

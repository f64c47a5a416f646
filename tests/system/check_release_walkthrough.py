#!/usr/bin/env python3
"""The publisher's page, run as a publisher runs it: the release file and
the commands of its steps are read from docs/releasing.md, the file saved
where the page says, the commands run one after the other in one shell, in
a copy of the source tree where build/title holds an older configuration
and signed/ does not exist yet. Only what is the publisher's own is filled
in (their packages and icon, and the timestamp servers, here two of the
test's own on 127.0.0.1, the first down). Then the release folder must hold
the signed copy and its report only, the older configuration must have
left nothing, every signed copy must pass check_signed.py and carry the
publisher's packages, no PIN or password may have reached a signing tool's
arguments, and the tests' release build afterwards must leave build/title
as it was. Also: the tools of the section answer a wrong call with a usage
line, a build not made yet with a sentence saying what to run, and sign.sh
--help with its usage.

    check_release_walkthrough.py SOURCE_DIR WORK_DIR
"""

import os
import pathlib
import re
import shlex
import shutil
import subprocess
import sys

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[2] / "publishing"))  # the publisher's tools
import check_image
import check_release_options
import check_signing
import signing_lab
from findings import Findings

PAGE = pathlib.Path("docs") / "releasing.md"
SECTION = "## The steps"
# A code block of a numbered step: lines indented by seven blanks or more.
CODE_LINE = re.compile(r"^ {7,}(\S.*)$")
# The release file: a fenced TOML block, after the sentence that names it.
RELEASE_FILE = re.compile(r"Save this as `([^`]+)`.*?\n *```toml\n(.*?)\n *```", re.S)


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


def page_release_file(page):
    """(where the page saves its release file, the file's text)."""
    text = page.read_text(encoding="utf-8")
    found = RELEASE_FILE.search(text[text.index(SECTION):])
    if not found:
        return None, ""
    return found.group(1), "\n".join(line.strip() for line in found.group(2).splitlines()) + "\n"


def filled_in(command, placeholders):
    """|command| with the publisher's placeholders filled in."""
    for placeholder, value in placeholders.items():
        command = command.replace(placeholder, value)
    return command


def run_session(commands, checkout, env, trusted_root, work):
    """The commands one after the other in one shell, as a publisher types
    them, stopping at the first that fails; the script goes to the shell's
    input, never to any process's arguments. Returns (the number of
    commands that ran, the shell's output)."""
    script = ["set -euo pipefail"]
    for number, command in enumerate(commands):
        script += ["echo 'walkthrough: command %d' >&2" % number, command]
    script.append("echo 'walkthrough: command %d' >&2" % len(commands))
    done = subprocess.run(signing_lab.as_if_the_system_trusted(trusted_root, work, ["bash", "-s"]), cwd=checkout,
                          env=env, input="\n".join(script) + "\n", capture_output=True, text=True)
    ran = [int(line.split()[-1]) for line in done.stderr.splitlines() if line.startswith("walkthrough: command")]
    return (ran[-1] if ran else 0), done.stdout + done.stderr


def cache(build):
    return check_image.configured(build) if (build / "CMakeCache.txt").exists() else {}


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

    checkout = work / "checkout"
    signing_lab.committed_copy(source, checkout)
    commands = page_commands(checkout / PAGE)
    expect(len(commands) >= 10, "the steps show their commands: %s" % commands)
    # An older run's configuration in the publisher's build folder: a
    # diagnostic build, with another company name.
    title_build = checkout / "build" / "title"
    older = subprocess.run(["cmake", "--preset", "title", "-DLAUNCHER_PAYLOAD_DIR=%s" % packages,
                            "-DLAUNCHER_TRACE=ON", "-DLAUNCHER_COMPANY_NAME=Older Company"],
                           cwd=checkout, capture_output=True, text=True)
    expect(older.returncode == 0 and cache(title_build).get("LAUNCHER_TRACE") == "ON",
           "an older configuration is in build/title: %s" % older.stderr[-300:])
    expect(not (checkout / "signed").exists(), "signed/ does not exist before the walkthrough")

    shims, calls = signing_lab.recording_shims(work / "shims", ("osslsigncode", "pkcs11-tool"))
    # The token's turns are taken in the test's folder, not in /tmp.
    (work / "token-locks").mkdir()
    env = dict(os.environ, PATH="%s:%s" % (shims, os.environ["PATH"]), LAUNCHER_TOKEN_LOCKS=str(work / "token-locks"))
    for variable in ("SOFTHSM2_CONF", "TOKEN_PIN", "SO_PIN"):
        env.pop(variable, None)
    with signing_lab.timestamp_server(work / "tsa") as tsa_url:
        placeholders = {
            "/path/to/packages": shlex.quote(str(packages)),
            "/path/to/title.ico": shlex.quote(str(icon)),
            # The first server is down, the second answers.
            "http://timestamp.example.com": signing_lab.closed_port_url(),
            "http://timestamp.example.net": tsa_url,
        }
        filled = [filled_in(command, placeholders) for command in commands]
        # The release file, saved as the page says, the publisher's paths in
        # it as TOML texts hold them.
        saved_as, release_text = page_release_file(checkout / PAGE)
        expect(saved_as and "[signing]" in release_text, "the page shows its release file and where to save it")
        if saved_as:
            (checkout / saved_as).parent.mkdir(parents=True, exist_ok=True)
            (checkout / saved_as).write_text(filled_in(release_text, dict(placeholders, **{
                "/path/to/packages": str(packages), "/path/to/title.ico": str(icon)})))
        ran, said = run_session(filled, checkout, env, work / "tsa" / "tsa.pem", work)
        if ran < len(filled):
            findings.add("%s\n  failed: %s" % (filled[ran], said[-1500:]))
        else:
            print("ran the %d commands of the steps in one shell" % len(filled))

    if not findings.failures:
        config = cache(title_build)
        expect(config.get("LAUNCHER_TRACE", "OFF") == "OFF" and config.get("LAUNCHER_COMPANY_NAME") == "Your Company",
               "the older configuration left nothing behind: LAUNCHER_TRACE=%s, company %r" % (
                   config.get("LAUNCHER_TRACE"), config.get("LAUNCHER_COMPANY_NAME")))
        built = title_build / "Vek2demo Launcher.exe"
        ca = checkout / "test-signing" / "cert.pem"
        released = sorted(path.name for path in (checkout / "release").glob("*"))
        expect(released == ["Vek2demo Launcher-diagnostic.exe", "Vek2demo Launcher.exe",
                            "Vek2demo Launcher.intoto.json", "Vek2demo Launcher.release.txt"],
               "the release folder holds the signed copy, its diagnostic build, its report and its statement only: "
               "%s" % released)
        # Anyone's fresh clone of the sources the release was made from
        # rebuilds both programs, byte for byte.
        clone = work / "anyone's clone"
        signing_lab.must(signing_lab.run(["git", "clone", "-q", checkout, clone]), "clone the sources")
        for name in ("Vek2demo Launcher.exe", "Vek2demo Launcher-diagnostic.exe"):
            verified = signing_lab.run(["/usr/bin/python3", clone / "publishing" / "verify.py",
                                        checkout / "release" / name, "--ca-file", ca,
                                        "--tsa-ca-file", work / "tsa" / "tsa.pem"], env=env)
            expect(verified.returncode == 0 and "%s: identical" % name in verified.stdout,
                   "a fresh clone verifies %s as identical: %s" % (name, verified.stdout + verified.stderr))
        for folder in ("signed", "signed-p12"):
            signed = checkout / folder / "Vek2demo Launcher.exe"
            expect(signed.is_file(), "the walkthrough leaves the signed copy %s" % signed)
            if not signed.is_file():
                continue
            # The release's own build was removed and made again by the
            # steps after it, from the same inputs: the same bytes.
            verified = signing_lab.run(["/usr/bin/python3", checkout / "publishing" / "check_signed.py", built, signed,
                                        "--ca-file", ca, "--tsa-ca-file", work / "tsa" / "tsa.pem"])
            expect(verified.returncode == 0 and "verified" in verified.stdout,
                   "%s is the build, signed and timestamped: %s" % (signed, verified.stdout + verified.stderr))
            expect(check_signing.resources(signed) == check_signing.resources(built),
                   "%s carries the built program's resources" % signed)
            carried = {key[1]: data for key, data in check_signing.resources(signed).items() if key[0] == "PKG"}
            expect(carried == {"S1": (packages / "S1.PKG").read_bytes(), "S2": (packages / "S2.PKG").read_bytes()},
                   "%s carries the publisher's packages" % signed)
            leftovers = [p.name for p in signed.parent.iterdir() if p.name != signed.name]
            expect(not leftovers, "nothing but the signed copy in %s/: %s" % (folder, leftovers))

        # No secret in any signing or token tool's arguments.
        recorded = calls.read_text() if calls.exists() else ""
        secrets = [(checkout / "test-signing" / name).read_text().strip() for name in ("password", "token.pin")]
        expect(recorded.count("sign ") >= 3 and "--init-token" in recorded,
               "the signing and token calls were recorded: %r" % recorded[:500])
        expect(not any(secret in recorded for secret in secrets),
               "no PIN or password in the arguments of osslsigncode or pkcs11-tool")
        pins = re.findall(r"--(?:so-)?pin (\S+)", recorded)
        expect(pins and all(pin.startswith("env:") for pin in pins), "every PIN given by name: %s" % pins)

        # The tests' own release build afterwards leaves the publisher's as it was.
        before = {path.name: path.read_bytes() for path in title_build.glob("*.exe")}
        cache_before = (title_build / "CMakeCache.txt").read_text()
        tests_build = subprocess.run("cmake --preset release >/dev/null && cmake --build --preset release",
                                     shell=True, cwd=checkout, capture_output=True, text=True)
        expect(tests_build.returncode == 0 and (checkout / "build" / "release" / "launcher.exe").is_file(),
               "the tests' release build runs after the publisher's: %s" % tests_build.stdout[-500:])
        expect({path.name: path.read_bytes() for path in title_build.glob("*.exe")} == before and
               (title_build / "CMakeCache.txt").read_text() == cache_before,
               "the tests' release build leaves build/title as it was")

    # The tools answer a wrong call, and a build not made yet, in a sentence.
    check_image = ["/usr/bin/python3", str(source / "publishing" / "check_image.py")]
    unbuilt = work / "not built"
    unbuilt.mkdir()
    calls = [
        ("check_image.py with no arguments", check_image, 2, "usage: check_image.py"),
        ("check_image.py with one argument", check_image + ["build/release"], 2, "usage: check_image.py"),
        ("check_image.py with an unknown machine", check_image + ["build/release", "arm"], 2, "usage:"),
        ("check_image.py on a folder with no build", check_image + [str(unbuilt), "i386"], 2,
         "cmake --preset release && cmake --build --preset release"),
        ("sign.sh --help", [str(source / "publishing" / "sign.sh"), "--help"], 0, "Usage: publishing/sign.sh"),
        ("check_signed.py with one argument", ["/usr/bin/python3", str(source / "publishing" / "check_signed.py"),
                                              "x.exe"], 2, "usage: check_signed.py"),
        ("release.py with no release file", ["/usr/bin/python3", str(source / "publishing" / "release.py")], 2,
         "usage: publishing/release.py TITLE.toml"),
        ("release.py --help", ["/usr/bin/python3", str(source / "publishing" / "release.py"), "--help"], 0,
         "usage: publishing/release.py TITLE.toml"),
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

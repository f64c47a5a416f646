#!/usr/bin/env python3
"""The title's release from its release file in one command
(publishing/release.py), as a publisher makes it: their packages, icon and
texts, a key on a token (SoftHSM2), a certificate of a chain of three
levels, a private timestamp authority on 127.0.0.1 behind a server that
never answers. In a fresh copy of the sources:

- the release builds, checks, signs, timestamps and verifies, and its
  output folder holds the signed copy, its diagnostic build, the report
  and its statement, nothing else; verify.py finds the copy identical to
  its rebuild; the report says what was shipped, from what, signed by
  whom, and what the timestamp server took;
- a second release from the same file with another name and a key taken
  out leaves only the new program, built with that key's default;
- each mistake in the release file stops the run with a message that
  names the key, and leaves the output folder as it was;
- no PIN in the release file, in any osslsigncode call's arguments, or in
  any file the release left; the page's secrets and signed copies are
  ignored by git.

    check_release_file.py SOURCE_DIR WORK_DIR
"""

import hashlib
import os
import pathlib
import re
import shutil
import subprocess
import sys
import time

import pefile

import check_release_options
import signing_lab
from findings import Case, Findings, run_cases

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[2] / "publishing"))  # the publisher's tools
import check_image  # noqa: E402
import output_folder  # noqa: E402
import pe_image  # noqa: E402
import signature  # noqa: E402

PIN = r"93%1\\x\n7"
# Runs a release and stops it at one of its steps.
STOPPED_AT = pathlib.Path(__file__).resolve().parent / "release_stopped_at.py"
TIMEOUT = 2


def toml_text(value):
    """|value| as TOML: a basic string, escaped; a list of them; a number."""
    if isinstance(value, list):
        return "[%s]" % ", ".join(toml_text(item) for item in value)
    if isinstance(value, bool):
        return "true" if value else "false"
    if isinstance(value, (int, float)):
        return repr(value)
    return '"%s"' % value.replace("\\", "\\\\").replace('"', '\\"')


def release_file(path, sections):
    """Writes |sections| ({section: {key: value}}) as a release file."""
    lines = []
    for section, values in sections.items():
        lines.append("[%s]" % section)
        lines += ["%s = %s" % (key, toml_text(value)) for key, value in values.items()]
        lines.append("")
    path.write_text("\n".join(lines), encoding="utf-8")
    return path


def with_changes(sections, section, **changes):
    """A copy of |sections| with |changes| in |section|; a change to None
    takes the key out."""
    copy = {name: dict(values) for name, values in sections.items()}
    for key, value in changes.items():
        if value is None:
            copy[section].pop(key, None)
        else:
            copy.setdefault(section, {})[key] = value
    return copy


def folder_state(folder):
    folder = pathlib.Path(folder)
    return {path.name: hashlib.sha256(path.read_bytes()).hexdigest() for path in folder.iterdir()} \
        if folder.is_dir() else None


def fresh_copy(arguments):
    """From the arguments SOURCE_DIR WORK_DIR: WORK_DIR made empty, and a
    clone of the sources in it, as a publisher has them: (WORK_DIR, the
    clone)."""
    source, work = pathlib.Path(arguments[0]).resolve(), pathlib.Path(arguments[1]).resolve()
    shutil.rmtree(work, ignore_errors=True)
    work.mkdir(parents=True)
    return work, signing_lab.committed_copy(source, work / "checkout")


def made_from(folder):
    """The release file that the release in |folder| was made from, as the
    lock beside it records it (a published report names no path)."""
    return output_folder.made_by(folder)


def release_state(folder):
    """("whole", its listing) when |folder| holds a whole release (a program,
    its diagnostic build, its report, which names the program's SHA-256,
    and its statement); else ("nothing", None) or ("broken", its listing)."""
    listing = folder_state(folder)
    if listing is None:
        return ("nothing", None)
    programs = [name for name in listing if name.endswith(".exe") and not name.endswith("-diagnostic.exe")]
    if len(listing) == 4 and len(programs) == 1 and all(programs[0][:-4] + suffix in listing for suffix in (
            ".release.txt", "-diagnostic.exe", ".intoto.json")):
        report = (folder / (programs[0][:-4] + ".release.txt")).read_text()
        named = re.search(r"^SHA-256:\s+(\S+)$", report, re.M)
        if named and named.group(1) == listing[programs[0]]:
            return ("whole", listing)
    return ("broken", listing)


def stopped_at(checkout, step, signal_name, release_file, env):
    """A release of |release_file| by the tools of |checkout|, stopped
    before its |step| with |signal_name| (release_stopped_at.py; step 0:
    not stopped, its steps then listed, which steps_of() reads)."""
    return subprocess.run(["/usr/bin/python3", STOPPED_AT, checkout / "publishing", str(step), signal_name, release_file],
                          env=env, capture_output=True, text=True)


def steps_of(done):
    """The steps a release that was not stopped listed, one a line."""
    return done.stderr.split("steps:\n", 1)[-1].strip().splitlines()


def imported(program):
    """The (DLL, function) pairs |program| imports."""
    return {(dll.lower(), name) for dll, name, _, _ in check_image.imports(pefile.PE(str(program)))}


def rebuilt(checkout, title_settings, base, folder):
    """The folder of a build of the sources in |checkout| with the
    [title] settings |title_settings| (paths relative to |base|), made as
    the release makes its own: the same sources and inputs give the same
    bytes, so the release's program must be this one, signed."""
    sys.path.insert(0, str(checkout / "publishing"))
    import title_build
    options = ["-D%s=%s" % (setting.option, pathlib.Path(base, title_settings[name]) if setting.path else
                            title_settings[name]) for name, setting in title_build.SETTINGS.items()
               if name in title_settings]
    signing_lab.must(signing_lab.run(["cmake", "--preset", "title", "--fresh", "-B", folder] + options, cwd=checkout),
                     "configure a build to compare")
    signing_lab.must(signing_lab.run(["cmake", "--build", folder]), "build to compare")
    return pathlib.Path(folder)


class Lab:
    """A publisher's folder (packages, icon, certificates, release files), a
    key on a token, the timestamp servers, and the clone released from."""

    def __init__(self, source, work, checkout, servers):
        self.source, self.work, self.checkout = source, work, checkout
        self.release = [sys.executable, checkout / "publishing" / "release.py"]
        self.title = work / "title"
        (self.title / "packages").mkdir(parents=True)
        (self.title / "packages" / "S1.PKG").write_bytes(bytes(range(256)) * 40)
        (self.title / "packages" / "S2.PKG").write_bytes(b"the title's second package\r\n")
        (self.title / "title.ico").write_bytes(check_release_options.icon((0x60, 0x20, 0xA0, 0xFF)))
        self.chain = signing_lab.make_chain(self.title / "pki", days=1)
        self.token = signing_lab.Token(work / "token", self.chain["leaf_key"], self.chain["leaf"], PIN)
        shims, self.calls = signing_lab.recording_shims(work / "shims", ["osslsigncode", "cmake"])
        self.temporary = work / "tmp"
        self.temporary.mkdir()
        self.env = dict(self.token.env, PATH="%s:%s" % (shims, os.environ["PATH"]), TITLE_PIN=PIN,
                        TMPDIR=str(self.temporary))
        self.tsa_url, self.late_url, self.web_url, self.stalled_url = servers
        # Made by the server at late_url once it holds a signing's request.
        self.held = work / "held"
        shutil.copy(work / "tsa" / "tsa-root.pem", self.title / "pki" / "timestamps.pem")
        self.sections = {
            "title": {"packages": "packages", "icon": "title.ico", "output_name": "Vek2demo Launcher",
                      "version": "1.4.0.2", "product_name": "Vek2demo Deluxe", "file_description": "Starts Vek2demo",
                      "company_name": "Ulk Games", "copyright": "Copyright 2026 Ulk Games"},
            "signing": {"pkcs11_module": signing_lab.SOFTHSM_MODULE, "key": self.token.uri("private"),
                        "cert_file": "pki/leaf.pem", "chain_file": "pki/intermediate.pem", "pin_env": "TITLE_PIN",
                        "timestamps": [self.stalled_url, self.tsa_url], "timestamp_timeout": TIMEOUT,
                        "description": "Vek2demo", "ca_file": "pki/root.pem", "tsa_ca_file": "pki/timestamps.pem"},
            "output": {"folder": "shipped"},
        }
        self.shipped = self.title / "shipped"

    def releasing(self, name, settings):
        """A release of |settings| written as the release file |name|, under a
        umask that keeps others out: the release is still for all to read."""
        path = release_file(self.title / name, settings)
        return subprocess.run(["sh", "-c", 'umask 077 && exec "$@"', "sh"] + [str(part) for part in
                                                                            self.release + [path]],
                              env=self.env, capture_output=True, text=True)


def the_release(lab, expect):
    # The release.
    done = lab.releasing("Vek2demo.toml", lab.sections)
    program = lab.shipped / "Vek2demo Launcher.exe"
    diagnostic = lab.shipped / "Vek2demo Launcher-diagnostic.exe"
    report = lab.shipped / "Vek2demo Launcher.release.txt"
    expect(done.returncode == 0, "the release is made: %s" % (done.stdout + done.stderr)[-3000:])
    expect(sorted(folder_state(lab.shipped) or {}) == sorted([program.name, diagnostic.name, report.name,
                                                              "Vek2demo Launcher.intoto.json"]),
           "the output folder holds the signed copy, its diagnostic build, its report and its statement only: "
           "%s" % (
               folder_state(lab.shipped)))
    modes = {path.name: path.stat().st_mode & 0o777 for path in [lab.shipped, program, diagnostic, report]
             if path.exists()}
    expect(modes == {lab.shipped.name: 0o755, program.name: 0o644, diagnostic.name: 0o644, report.name: 0o644},
           "under umask 077 the output folder and its files are readable by all: %s" % modes)
    # The diagnostic build: signed, timestamped and verified as the
    # release is, named and described as what it is, carrying the same
    # packages; the released program imports what the tested one does,
    # nothing of the report's.
    verdict = signature.verify(diagnostic, None, lab.chain["root"], lab.title / "pki" / "timestamps.pem") \
        if diagnostic.exists() else None
    expect(verdict and not verdict.problems, "the diagnostic build is signed, timestamped and verified: %s" % (
        verdict and verdict.problems))
    texts = pe_image.version_block(pefile.PE(str(diagnostic)))[2] if diagnostic.exists() else {}
    expect(texts.get("OriginalFilename") == diagnostic.name and
           texts.get("FileDescription") == "Starts Vek2demo (diagnostic build)",
           "the diagnostic build's version texts say what it is: %s" % texts)
    expect(diagnostic.exists() and program.exists() and
           pe_image.carried_packages(diagnostic) == pe_image.carried_packages(program),
           "the diagnostic build carries the release's packages")
    tested = lab.source / "build" / "release" / "launcher.exe"
    expect(not tested.exists() or not program.exists() or imported(program) == imported(tested),
           "the released program imports what the tested build does: %s" % (
               program.exists() and tested.exists() and imported(program) ^ imported(tested)))
    checked = subprocess.run([sys.executable, lab.checkout / "publishing" / "verify.py", program,
                              "--ca-file", lab.chain["root"], "--tsa-ca-file", lab.title / "pki" / "timestamps.pem"],
                             capture_output=True, text=True)
    expect(checked.returncode == 0 and "identical" in checked.stdout,
           "the shipped copy is its rebuild, signed and timestamped: %s" % (checked.stdout + checked.stderr))
    text = report.read_text() if report.exists() else ""
    wanted = [hashlib.sha256(program.read_bytes()).hexdigest() if program.exists() else "the program",
              "%d bytes" % program.stat().st_size if program.exists() else "its size",
              hashlib.sha256((lab.title / "packages" / "S1.PKG").read_bytes()).hexdigest(),
              hashlib.sha256((lab.title / "packages" / "S2.PKG").read_bytes()).hexdigest(),
              "version:           1.4.0.2", "CompanyName:       Ulk Games", "ProductName:       Vek2demo Deluxe",
              "signed by:         /CN=Launcher test publisher", "issued by:         /CN=Launcher test intermediate",
              "timestamped by:    /CN=Launcher test timestamps",
              "timestamp root:    /CN=Launcher test timestamp root",
              "timestamp server:  %s, answered in" % lab.tsa_url,
              "release file:      Vek2demo.toml, SHA-256 %s" % hashlib.sha256(
                  (lab.title / "Vek2demo.toml").read_bytes()).hexdigest(),
              "commit:            %s" % signing_lab.run(["git", "-C", lab.checkout, "rev-parse",
                                                         "HEAD"]).stdout.strip(),
              "statement:         Vek2demo Launcher.intoto.json"]
    # The certificate's start and end, and the timestamp's time, by value.
    for label, option in (("certificate start:", "-startdate"), ("certificate end:", "-enddate")):
        value = signing_lab.run(["openssl", "x509", "-in", lab.chain["leaf"], "-noout", option]).stdout.split("=", 1)[1]
        wanted.append("%-19s%s" % (label, " ".join(value.split())))
    stamped = signature.verify(program, None, lab.chain["root"], lab.title / "pki" / "timestamps.pem").facts \
        if program.exists() else {}
    wanted.append("timestamp:         %s" % stamped.get("timestamp_time"))
    if diagnostic.exists():
        wanted.append("diagnostic build:  %s, %d bytes, SHA-256 %s" % (
            diagnostic.name, diagnostic.stat().st_size, hashlib.sha256(diagnostic.read_bytes()).hexdigest()))
    missing = [item for item in wanted if item not in text]
    expect(not missing, "the report tells %s:\n%s" % (missing, text))
    expect("%s did not answer within %d s: it is left out" % (lab.stalled_url, TIMEOUT) in done.stderr,
           "the stalled server is named and left out before the build: %s" % done.stderr[-500:])


def servers_that_all_fail_the_check(lab, expect):
    # Servers that all fail the check (one stalled, one down, one that
    # answers with a web page, one whose timestamps another root signs):
    # each named, and nothing built.
    down = signing_lab.closed_port_url()
    lab.calls.unlink(missing_ok=True)
    path = release_file(lab.title / "servers.toml", with_changes(with_changes(lab.sections, "signing", timestamps=[
        lab.stalled_url, down, lab.web_url, lab.tsa_url], tsa_ca_file="pki/leaf.pem"), "output", folder="servers-out"))
    done = subprocess.run([str(part) for part in lab.release + [path]], env=lab.env, capture_output=True, text=True)
    said = " ".join(done.stderr.split())
    expect(done.returncode == 1 and "no timestamp server answered with a timestamp that verifies, so nothing "
           "was built or signed" in said and "%s did not answer within %d s" % (lab.stalled_url, TIMEOUT) in said and
           "%s did not answer: Connection refused" % down in said and
           "%s did not answer with an RFC 3161 timestamp: it sent text/html" % lab.web_url in said and
           "%s answered with a timestamp that does not verify against %s" % (
               lab.tsa_url, lab.title / "pki" / "leaf.pem") in said and
           "--preset" not in (lab.calls.read_text() if lab.calls.exists() else ""),
           "servers that all fail the check are each named before anything is built: %r" % said[-2000:])


def a_second_release(lab, expect):
    # Again, another name, a key taken out: only the new program, with
    # the key's default. The publisher's own folders beside the output
    # folder, named as a tool might name its own, are left alone.
    for name in (".shipped.old", ".shipped.new"):
        (lab.title / name).mkdir()
        (lab.title / name / "keep.txt").write_text("the publisher's own")
    second = with_changes(lab.sections, "title", output_name="Vek2demo Starter", product_name=None)
    done = lab.releasing("Vek2demo.toml", second)
    expect(all((lab.title / name / "keep.txt").exists() for name in (".shipped.old", ".shipped.new")) and
           sorted(path.name for path in lab.title.iterdir() if path.name.startswith(".shipped")) ==
           [".shipped.new", ".shipped.old", ".shipped.release-lock"],
           "the release moves folders through names of its own only: %s" % sorted(
               path.name for path in lab.title.iterdir()))
    expect(done.returncode == 0, "the second release is made: %s" % (done.stdout + done.stderr)[-2000:])
    expect(sorted(folder_state(lab.shipped) or {}) == ["Vek2demo Starter-diagnostic.exe", "Vek2demo Starter.exe",
                                                        "Vek2demo Starter.intoto.json", "Vek2demo Starter.release.txt"],
           "the second release leaves only its own program and report: %s" % folder_state(lab.shipped))
    expect(not (lab.checkout / "build").exists(), "the release builds in a folder of its own, not the sources' "
           "build folder: %s" % list((lab.checkout / "build").glob("*")))
    starter = lab.shipped / "Vek2demo Starter.exe"
    texts = pe_image.version_block(pefile.PE(str(starter)))[2] if starter.exists() else {}
    expect(texts.get("ProductName") == "Vek2demo", "a key taken out takes its default, not the earlier "
           "release's: ProductName %r" % texts.get("ProductName"))


def a_file_put_in_meanwhile(lab, expect):
    # A file put into the output folder while the release runs (here,
    # while a server that stalled after the check is waited for) stops
    # it at the swap, and is kept with the rest as it was.
    lab.before = folder_state(lab.shipped)
    lab.calls.unlink(missing_ok=True)
    path = release_file(lab.title / "Vek2demo.toml", with_changes(lab.sections, "signing",
                                                                  timestamps=[lab.late_url, lab.tsa_url]))
    running = subprocess.Popen([str(part) for part in lab.release + [path]], env=lab.env, stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE, text=True)
    lab.held.unlink(missing_ok=True)
    while running.poll() is None and not lab.held.exists():
        time.sleep(0.05)
    (lab.shipped / "notes.txt").write_text("the publisher's, put there meanwhile")
    out, err = running.communicate()
    said = " ".join(err.split())
    expect(running.returncode == 1 and "changed while the release ran (notes.txt)" in said and
           "nothing was released" in said, "a file added meanwhile stops the release: %r" % said[-1500:])
    expect((lab.shipped / "notes.txt").exists() and
           {name: digest for name, digest in (folder_state(lab.shipped) or {}).items() if name != "notes.txt"} ==
           lab.before, "the added file is kept, and the rest as it was")
    (lab.shipped / "notes.txt").unlink()


def each_mistake(lab, expect):
    # Each mistake: named, and the output folder as it was.
    (lab.title / "elsewhere").mkdir()
    (lab.title / "elsewhere" / "notes.txt").write_text("the publisher's own")
    # A program and a file that is no report of it, and another
    # release file's release.
    (lab.title / "program-and-notes").mkdir()
    (lab.title / "program-and-notes" / "Vek2demo Launcher.exe").write_bytes(b"MZ")
    (lab.title / "program-and-notes" / "notes.txt").write_text("the publisher's own")
    (lab.title / "another-title").mkdir()
    (lab.title / "another-title" / "Other.exe").write_bytes(b"MZ")
    (lab.title / "another-title" / "Other.release.txt").write_text("release file:      /elsewhere/Other.toml\n")
    (lab.title / "link-to-shipped").symlink_to(lab.shipped)
    open_pin = lab.title / "open.pin"
    open_pin.write_text("a PIN others may read")
    open_pin.chmod(0o644)
    home = lab.work / "home"
    lab.env["HOME"] = str(home)
    mistakes = [
        ("a misspelt key", with_changes(lab.sections, "title", company_name=None, compnay_name="Ulk"),
         "[title] compnay_name is not a key of a release file (did you mean company_name?)"),
        ("a required key missing", with_changes(lab.sections, "title", packages=None), "[title] packages is missing"),
        ("a PIN in the file", with_changes(lab.sections, "signing", pin="1234"), "[signing] pin looks like a secret"),
        ("a password in the file", with_changes(lab.sections, "signing", password="x"),
         "[signing] password looks like a secret"),
        ("a version as a number", with_changes(lab.sections, "title", version=1.4),
         "[title] version must be a text in quotes"),
        ("one timestamp server as a text", with_changes(lab.sections, "signing", timestamps=lab.tsa_url),
         "[signing] timestamps must be a list of texts"),
        ("no timestamp server", with_changes(lab.sections, "signing", timestamps=[]), "(at least one)"),
        ("a timeout of 0", with_changes(lab.sections, "signing", timestamp_timeout=0), "above 0"),
        ("a PIN from a file and the environment", with_changes(lab.sections, "signing", pin_file="pin"),
         "at most one of [signing] pin_file and [signing] pin_env"),
        ("a token and a PKCS#12 file", with_changes(lab.sections, "signing", pkcs12="title.p12"), "not both"),
        ("a section misspelt", dict(lab.sections, singing={"key": "x"}), "[singing] is not a section"),
        ("a version number too large", with_changes(lab.sections, "title", version="1.4.0.65536"),
         "[title] version '1.4.0.65536': 65536 is more than 65535"),
        ("a name ending in .exe", with_changes(lab.sections, "title", output_name="Vek2demo.exe"),
         "ends in .exe, which the build adds"),
        ("a name Windows takes for an installer's", with_changes(lab.sections, "title", output_name="Vek2demo Setup"),
         "holds \"setup\""),
        ("the project's placeholder packages", with_changes(lab.sections, "title", packages=str(
            lab.checkout / "launcher" / "resources")), "placeholder S1.PKG (launcher/resources/S1.PKG), not the "
         "title's: set packages = /path/to/packages"),
        ("the timestamp's authority not trusted", with_changes(lab.sections, "signing", tsa_ca_file=None,
                                                               timestamps=[lab.tsa_url]),
         "its authority's root is not one trusted here; a public authority's is, a private one's needs "
         "tsa_ca_file"),
        ("no intermediate certificate", with_changes(lab.sections, "signing", chain_file=None,
                                                     timestamps=[lab.tsa_url]),
         "add the intermediate certificates"),
        ("the output in the release file's folder", with_changes(lab.sections, "output", folder="."),
         "which a release would remove"),
        ("the output in a folder of other files", with_changes(lab.sections, "output", folder="elsewhere"),
         "holds what no release made"),
        ("the output in a folder of a program and another file",
         with_changes(lab.sections, "output", folder="program-and-notes"), "holds what no release made"),
        ("the output in a folder of another release file's release",
         with_changes(lab.sections, "output", folder="another-title"),
         "holds a release made from /elsewhere/Other.toml, not from this release file"),
        ("the output inside the build's folder",
         with_changes(lab.sections, "output", folder=str(lab.checkout / "build" / "title" / "shipped")),
         "is in the build's folder"),
        ("the output a symbolic link", with_changes(lab.sections, "output", folder="link-to-shipped"),
         "is a symbolic link (to %s): name the folder itself" % lab.shipped),
        ("a timeout given as true", with_changes(lab.sections, "signing", timestamp_timeout=True),
         "[signing] timestamp_timeout must be a whole number, not True"),
        ("a secret-looking key, the word inside its name",
         with_changes(lab.sections, "signing", token_pin_code="1234"), "[signing] token_pin_code looks like a secret"),
        ("a section misspelt by one letter", dict(lab.sections, titel={"version": "1.0.0.0"}),
         "[titel] is not a section of a release file (they are [title], [signing], [output], [source]) (did you mean "
         "title?)"),
        ("a PKCS#12 file without its password",
         with_changes(lab.sections, "signing", pkcs11_module=None, key=None, cert_file=None, pin_env=None,
                      pkcs12="publisher.p12"),
         "give the PKCS#12 file's password with exactly one of [signing] password_file and [signing] password_env"),
        ("a PIN in the key's URI",
         with_changes(lab.sections, "signing", key=lab.token.uri("private") + ";pin-value=" + PIN),
         "[signing] key %s;pin-value=... carries a PIN (pin-value)" % lab.token.uri("private")),
        ("a PIN in the certificate's URI",
         with_changes(lab.sections, "signing", cert_file=None, cert_uri=lab.token.uri("cert") + "?pin-source=file:/x"),
         ";pin-source=... carries a PIN (pin-source)"),
        ("a PIN file others may read", with_changes(lab.sections, "signing", pin_env=None, pin_file="open.pin"),
         "may be read by others (mode 644): make it yours alone (chmod 600"),
        ("the packages in a home folder that is not there",
         with_changes(lab.sections, "title", packages="~no-such-user-here/packages"),
         "no such user's home folder as ~no-such-user-here names"),
        ("the packages below ~, as the shell names the home folder",
         with_changes(lab.sections, "title", packages="~/packages"), str(home / "packages")),
    ]
    lab.mistakes = len(mistakes) + 1
    for what, settings, message in mistakes:
        # The same release file as the release's: its output folder is
        # the release's own, so only the mistake can stop it.
        done = lab.releasing("Vek2demo.toml", settings)
        said = " ".join(done.stderr.split())
        expect(done.returncode == 1 and message in said and "nothing was released" in said,
               "%s: exit 1 saying %r; got %d %r" % (what, message, done.returncode, said[-1500:]))
        expect(PIN not in done.stdout + done.stderr, "%s: the PIN is not printed" % what)
        expect(folder_state(lab.shipped) == lab.before, "%s: the output folder is as it was" % what)
    for folder in ("elsewhere", "program-and-notes", "another-title"):
        expect((lab.title / folder / "notes.txt").exists() or (lab.title / folder / "Other.exe").exists(),
               "the publisher's folder %s is left alone" % folder)
    expect((lab.title / "link-to-shipped").is_symlink(), "the symbolic link is left as it was")
    not_utf8 = lab.title / "latin1.toml"
    not_utf8.write_bytes(b'[title]\ncompany_name = "Ulk Gam\xe9s"\n')
    done = subprocess.run([str(part) for part in lab.release + [not_utf8]], env=lab.env, capture_output=True, text=True)
    expect(done.returncode == 1 and "is not UTF-8 text (byte 31): save it as UTF-8" in done.stderr and
           "Traceback" not in done.stderr, "a release file that is not UTF-8: %r" % done.stderr)
    not_toml = lab.title / "not.toml"
    not_toml.write_text("[title\npackages = \n")
    done = subprocess.run([str(part) for part in lab.release + [not_toml]], env=lab.env, capture_output=True, text=True)
    expect(done.returncode == 1 and "is not a TOML file" in done.stderr, "a file that is not TOML: %r" % (
        done.stderr))
    expect((lab.title / "elsewhere" / "notes.txt").exists(), "a folder of other files is left alone")


def no_secret_left(lab, expect):
    # No secret anywhere a release leaves, or in any call's arguments.
    recorded = lab.calls.read_text() if lab.calls.exists() else ""
    expect("sign " in recorded and PIN not in recorded, "no PIN in any osslsigncode call's arguments")
    left = list(lab.temporary.iterdir())
    expect(not left, "nothing left in the temporary folder: %s" % left)
    holding = [path for folder in (lab.title, lab.checkout / "build") for path in folder.rglob("*")
               if path.is_file() and PIN.encode() in path.read_bytes()]
    expect(not holding, "no file of the release, the build or the release file holds the PIN: %s" % holding)


def the_pages_secrets_stay_out_of_git(lab, expect):
    # The page's secrets and signed copies stay out of git.
    for path in ("test-signing/token.pin", "test-signing/title.p12", "signed/Vek2demo Launcher.exe",
                 "signed-p12/Vek2demo Launcher.exe", "release/Vek2demo Launcher.exe"):
        ignored = subprocess.run(["git", "-C", str(lab.source), "check-ignore", "-q", path])
        expect(ignored.returncode == 0, "git ignores %s" % path)
    kept = subprocess.run(["git", "-C", str(lab.source), "check-ignore", "-q", "docs/releasing.md"])
    expect(kept.returncode == 1, "git does not ignore the pages")

CASES = [
    Case("the release", the_release),
    Case("servers that all fail the check", servers_that_all_fail_the_check),
    Case("a second release", a_second_release),
    Case("a file put in meanwhile", a_file_put_in_meanwhile),
    Case("each mistake", each_mistake),
    Case("no secret left", no_secret_left),
    Case("the page's secrets stay out of git", the_pages_secrets_stay_out_of_git),
]


def main():
    source = pathlib.Path(sys.argv[1]).resolve()
    work, checkout = fresh_copy(sys.argv[1:3])
    findings = Findings()
    with signing_lab.timestamp_server(work / "tsa", chained="intermediate") as tsa_url, \
            signing_lab.timestamp_server(work / "tsa", chained="intermediate", stalls_signing=work / "held") \
            as late_url, \
            signing_lab.timestamp_server(work / "web", answers_timestamps=False) as web_url, \
            signing_lab.hanging_server() as stalled_url:
        lab = Lab(source, work, checkout, (tsa_url, late_url, web_url, stalled_url))
        run_cases(CASES, lab, findings)
    return findings.report("released from one file: built, checked, signed, timestamped past a stalled server, "
                           "verified; a second release leaves only itself; %d mistakes named, nothing released"
                           % lab.mistakes)


if __name__ == "__main__":
    sys.exit(main())

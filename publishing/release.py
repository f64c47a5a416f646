#!/usr/bin/python3
"""Makes the title's release from its release file, in one command:

    publishing/release.py TITLE.toml

It first checks all that needs no build: the release file, the sources
(a commit, and no change to what the build reads that is not committed),
the output folder and its room, the temporary folder's room, the key (one
login, one PIN tried) and its certificate. Then it builds the launcher
afresh with the title's packages, icon and texts and the record of what it
is built from (the `title` preset, in a folder of the release's own),
checks the image, signs it with the key on the publisher's token or in a
PKCS#12 file, timestamps it, verifies all of it, and only then puts the
signed copy, a release report and its statement (in-toto, SLSA
provenance) in the output folder's place, in one step. verify.py rebuilds
such a program from what it carries. A run that fails says what failed
and how to mend it, and leaves the output folder as it was.
docs/releasing.md tells every key of the release file.

All of it runs in this one process, each check written once (the image
check's, signature.py's); its only children are the build (CMake), the
signing tool, OpenSSL and the verifier, each ended with the release,
however it ends (processes.py). Its folders are output_folder.py's.
"""

import dataclasses
import datetime
import difflib
import os
import pathlib
import re
import shutil
import sys
import tomllib

import build_record
import check_image
import disk
import output_folder
import pe_image
import processes
import signing as signing_tool

SOURCE_DIR = pathlib.Path(__file__).resolve().parents[1]
PRESET = "title"
# The sources' build folder: the tests' builds and the step-by-step one;
# a release builds in a folder of its own.
BUILD_ROOT = SOURCE_DIR / "build"
MACHINE = "i386"
DEFAULT_OUTPUT_FOLDER = "release"
UTF8_BOM = b"\xef\xbb\xbf"
# Room a release needs beyond its packages' size: in the output folder, for
# the program's code, its signature and its report; in the temporary
# folder, for the build (which holds the packages several times over: the
# resources, the program, the signed copies) and the compilers' files.
OUTPUT_MARGIN = 4 * disk.MIB
BUILD_COPIES = 6
BUILD_MARGIN = 96 * disk.MIB


@dataclasses.dataclass(frozen=True)
class Key:
    """A key of the release file: its type, whether it must be given, the
    configure option or sign.sh option it stands for, and whether it names
    a file or folder (relative to the release file)."""
    kind: type
    required: bool = False
    option: str = ""
    path: bool = False


RELEASE_KEYS = {
    "title": {
        "packages": Key(str, True, "LAUNCHER_PAYLOAD_DIR", path=True),
        "icon": Key(str, True, "LAUNCHER_ICON", path=True),
        "output_name": Key(str, True, "LAUNCHER_OUTPUT_NAME"),
        "version": Key(str, True, "LAUNCHER_VERSION"),
        "product_name": Key(str, False, "LAUNCHER_PRODUCT_NAME"),
        "file_description": Key(str, False, "LAUNCHER_FILE_DESCRIPTION"),
        "company_name": Key(str, True, "LAUNCHER_COMPANY_NAME"),
        "copyright": Key(str, True, "LAUNCHER_COPYRIGHT"),
    },
    "signing": {
        "pkcs11_module": Key(str, False, "--pkcs11-module", path=True),
        "key": Key(str, False, "--key"),
        "cert_file": Key(str, False, "--cert-file", path=True),
        "cert_uri": Key(str, False, "--cert-uri"),
        "chain_file": Key(str, False, "--chain-file", path=True),
        "pin_file": Key(str, False, "--pin-file", path=True),
        "pin_env": Key(str, False, "--pin-env"),
        "pkcs12": Key(str, False, "--cert", path=True),
        "password_file": Key(str, False, "--password-file", path=True),
        "password_env": Key(str, False, "--password-env"),
        "timestamps": Key(list, True, "--timestamp"),
        "timestamp_timeout": Key(int, False, "--timestamp-timeout"),
        "description": Key(str, False, "--description"),
        "ca_file": Key(str, False, "--ca-file", path=True),
        "tsa_ca_file": Key(str, False, "--tsa-ca-file", path=True),
    },
    "output": {
        "folder": Key(str, False, path=True),
    },
    "source": {
        "allow_uncommitted": Key(bool),
    },
}
# A key whose name says it holds a secret: a release file, which may be
# committed or mailed, never does.
SECRET_NAME = re.compile(r"pin|pass|secret|phrase", re.IGNORECASE)
SECRET_KEYS = {"pin_file", "pin_env", "password_file", "password_env"}
TYPE_NAMES = {str: "a text in quotes", list: "a list of texts", int: "a whole number", bool: "true or false"}


# What CMake changes in a path it is given: ";" splits it into a list and
# "\\" turns into "/"; a blank that ends a -DNAME=VALUE is dropped. The
# title's files reach the build through links of the release's own, with
# plain names; the folders the build itself lies in may hold neither.
CMAKE_CHANGES = re.compile(r"[;\\]")
# The links' names, in the release's temporary folder.
INPUT_LINKS = {"packages": "packages", "icon": "icon.ico"}


class ReleaseError(Exception):
    """What stopped the release, and how to mend it."""


def read_release_file(path):
    """The release file's settings, checked: {section: {key: value}}, paths
    made absolute from the file's folder."""
    try:
        data = pathlib.Path(path).read_bytes()
    except FileNotFoundError:
        raise ReleaseError("no release file at %s" % path)
    except OSError as error:
        raise ReleaseError("cannot read the release file %s: %s" % (path, error.strerror))
    # Notepad saved UTF-8 with a byte-order mark before Windows 10 1903.
    bom = len(UTF8_BOM) if data.startswith(UTF8_BOM) else 0
    try:
        settings = tomllib.loads(data[bom:].decode("utf-8"))
    except UnicodeDecodeError as error:
        raise ReleaseError("%s is not UTF-8 text (byte %d): save it as UTF-8" % (path, error.start + bom))
    except tomllib.TOMLDecodeError as error:
        raise ReleaseError("%s is not a TOML file: %s" % (path, error))
    problems = []
    for section, values in settings.items():
        if section not in RELEASE_KEYS:
            problems.append("[%s] is not a section of a release file (they are %s)%s" % (
                section, ", ".join("[%s]" % name for name in RELEASE_KEYS), close_match(section, RELEASE_KEYS)))
            continue
        if not isinstance(values, dict):
            problems.append("%s must be a section, [%s]" % (section, section))
            continue
        for name, value in values.items():
            problems += key_problems(section, name, value)
    for section, keys in RELEASE_KEYS.items():
        for name, key in keys.items():
            if key.required and name not in settings.get(section, {}):
                problems.append("[%s] %s is missing: give it (docs/releasing.md tells each key)" % (section, name))
    if problems:
        raise ReleaseError("\n".join("%s: %s" % (path, problem) for problem in problems))
    base = pathlib.Path(path).resolve().parent
    for section, values in settings.items():
        for name, value in values.items():
            if RELEASE_KEYS[section][name].path:
                # ~ as a shell expands it: the home folder, or a user's.
                expanded = os.path.expanduser(value)
                if expanded.startswith("~"):
                    raise ReleaseError("%s: [%s] %s = %r: no such user's home folder as %s names" % (
                        path, section, name, value, expanded.split("/", 1)[0]))
                values[name] = normalized(base / expanded)
    settings.setdefault("output", {}).setdefault("folder", normalized(base / DEFAULT_OUTPUT_FOLDER))
    signing_problems = signing_choice(settings.get("signing", {})) + secret_problems(settings.get("signing", {}))
    if signing_problems:
        raise ReleaseError("\n".join("%s: [signing] %s" % (path, problem) for problem in signing_problems))
    return settings


def normalized(path):
    """|path| as the system reads it, without "." or ".." in it: the folder
    it lies in with its links followed, and its own name, so that a link
    itself is still seen as one."""
    path = pathlib.Path(os.path.abspath(path))
    return str(pathlib.Path(os.path.realpath(path.parent)) / path.name) if path.name else str(path)


def close_match(name, names):
    found = difflib.get_close_matches(name, list(names), n=1)
    return " (did you mean %s?)" % found[0] if found else ""


def key_problems(section, name, value):
    """What is wrong with |name| = |value| in [|section|]."""
    keys = RELEASE_KEYS[section]
    if name not in keys:
        if SECRET_NAME.search(name) and name not in SECRET_KEYS:
            return ["[%s] %s looks like a secret, which a release file never holds: put it in a file only you "
                    "can read and name that file (pin_file, password_file), or an environment variable "
                    "(pin_env, password_env)" % (section, name)]
        return ["[%s] %s is not a key of a release file%s" % (section, name, close_match(name, keys))]
    key = keys[name]
    wrong_type = not isinstance(value, key.kind) or (key.kind is int and isinstance(value, bool))
    if key.kind is list and not wrong_type:
        wrong_type = not value or not all(isinstance(item, str) for item in value)
    if wrong_type:
        return ["[%s] %s must be %s%s, not %r" % (section, name, TYPE_NAMES[key.kind],
                                                 " (at least one)" if key.kind is list else "", value)]
    if key.kind is int and value <= 0:
        return ["[%s] %s must be a number of seconds above 0, not %d" % (section, name, value)]
    return []


def signing_choice(signing):
    """What is wrong with the choice of key in [signing]: a token or a
    PKCS#12 file, each with what it needs and nothing of the other's."""
    token = [name for name in ("pkcs11_module", "key", "cert_file", "cert_uri", "pin_file", "pin_env")
             if name in signing]
    pkcs12 = [name for name in ("pkcs12", "password_file", "password_env") if name in signing]
    if token and pkcs12:
        return ["give either a token (pkcs11_module, key, ...) or a PKCS#12 file (pkcs12, ...), not both: %s" % (
            ", ".join(token + pkcs12))]
    problems = []
    if pkcs12:
        if "pkcs12" not in signing:
            problems.append("pkcs12 is missing: the PKCS#12 file that holds the certificate and its key")
        if ("password_file" in signing) == ("password_env" in signing):
            problems.append("give the PKCS#12 file's password with exactly one of password_file and password_env")
        return problems
    for name in ("pkcs11_module", "key"):
        if name not in signing:
            problems.append("%s is missing: a key on a token needs its PKCS#11 library (pkcs11_module) and its URI "
                            "(key); or sign with a PKCS#12 file (pkcs12)" % name)
    if ("cert_file" in signing) == ("cert_uri" in signing):
        problems.append("give the certificate with exactly one of cert_file and cert_uri")
    if "pin_file" in signing and "pin_env" in signing:
        problems.append("give the PIN with at most one of pin_file and pin_env")
    return problems


def secret_problems(signing):
    """Where [signing] would hand a secret to others: a PIN in a URI (told
    without the PIN), a PIN or password file that others may read."""
    problems = []
    for name in ("key", "cert_uri"):
        # A PIN there would be in every log of the command.
        found = signing_tool.PIN_IN_URI.search(signing.get(name, ""))
        if found:
            problems.append("%s = %s carries a PIN (%s): a URI carries none; give the PIN with pin_file or pin_env"
                            % (name, signing_tool.without_pin(signing[name]), found.group(1)))
    for name in ("pin_file", "password_file"):
        if name in signing:
            file = pathlib.Path(signing[name])
            if not file.is_file():
                problems.append("%s = %s: no such file" % (name, file))
            elif signing_tool.open_to_others(file):
                problems.append("%s = %s may be read by others (mode %o): make it yours alone (chmod 600 '%s')" % (
                    name, file, signing_tool.open_to_others(file), file))
    return problems


def run(command, what, sources=SOURCE_DIR):
    """Runs |command| from the sources' folder (processes.run); what it
    printed and said, or a ReleaseError that says |what| failed and shows
    why."""
    status, out, err = processes.run(command, cwd=sources)
    if status != 0:
        said = (err.strip() or out.strip())[-3000:]
        raise ReleaseError("%s failed:\n%s" % (what, said))
    return out, err


def build_folder_problem(sources, temporary):
    """Why the build cannot be made in |sources| and |temporary|, the folders
    it lies in, as CMake would change their paths; or None."""
    for path, what, way_out in ((sources, "the sources' folder", "copy or clone the sources to a folder whose path "
                                 "has neither"),
                                (temporary, "the temporary folder", "set TMPDIR to a folder whose path has neither")):
        found = CMAKE_CHANGES.search(str(path))
        if found:
            return "%s %s holds %r, which the build (CMake) would read as another path (it splits a path at ';' " \
                   "and reads '\\' as '/'): %s" % (what, path, found.group(), way_out)
    return None


def linked_inputs(title, folder):
    """[title] with its packages and icon reached through links in |folder|,
    so that the build reads their paths as they are, whatever they hold;
    and {link: what it stands for}, to name the publisher's own in messages."""
    folder.mkdir()
    linked, links = dict(title), {}
    for name, link_name in INPUT_LINKS.items():
        link = folder / link_name
        link.symlink_to(title[name])
        linked[name] = str(link)
        links[str(link)] = title[name]
    return linked, links


def in_release_terms(text, links):
    """|text| of configuring or of the image check, which name the build's
    options and the links to the title's files, with the release file's
    keys and the publisher's paths in their place."""
    for link, path in links.items():
        text = text.replace(link, path)
    for name, key in RELEASE_KEYS["title"].items():
        text = text.replace("-D%s=" % key.option, "%s = " % name).replace(key.option, "[title] %s" % name)
    return text.replace("configure again with", "set")


def in_signing_terms(text):
    """|text| of the signing, which names the signing tool's options, with
    the release file's keys in their place (the longest option first, so
    that --cert does not take --cert-file's place)."""
    for name, key in sorted(RELEASE_KEYS["signing"].items(), key=lambda item: -len(item[1].option)):
        text = re.sub(r"(?<![\w-])%s(?![\w-])" % re.escape(key.option), "[signing] %s" % name, text)
    return text


def build(title, links, folder, record, diagnostic=False, sources=SOURCE_DIR):
    """Builds the program of the sources in |sources| afresh in |folder|,
    the release's own, or with |diagnostic| its diagnostic build, named
    NAME-diagnostic, from [title] with its files reached through |links|
    (linked_inputs()), carrying the build record in the file |record|:
    (image path, the build's configuration)."""
    if diagnostic:
        title = dict(title, output_name=title["output_name"] + check_image.DIAGNOSTIC_SUFFIX)
    options = ["-D%s=%s" % (key.option, title[name]) for name, key in RELEASE_KEYS["title"].items() if name in title]
    options += ["-DLAUNCHER_BUILD_RECORD=%s" % record] + (["-DLAUNCHER_TRACE=ON"] if diagnostic else [])
    for command, what in ((["cmake", "--preset", PRESET, "--fresh", "-B", folder] + options, "configuring"),
                          (["cmake", "--build", folder], "building")):
        try:
            run(command, what, sources)
        except ReleaseError as error:
            # A disk that is full or read-only is named as such.
            full = disk.full_or_read_only(folder)
            raise ReleaseError("%s failed: %s" % (what, full) if full else in_release_terms(str(error), links))
    config = check_image.configured(folder)
    return folder / (config["LAUNCHER_OUTPUT_NAME"] + ".exe"), config


def signing_options(signing):
    """The signing's options (signing.Options) from [signing]."""
    options = signing_tool.Options()
    for name, key in RELEASE_KEYS["signing"].items():
        if name in signing:
            value = signing[name]
            setattr(options, signing_tool.VALUE_OPTIONS[key.option],
                    list(value) if isinstance(value, list) else str(value))
    return options


def source_problem(commit, uncommitted, allowed):
    """Why the sources cannot make a release that anyone can verify, with
    the way out; or None. |allowed|: the release file says to make it
    anyway."""
    if allowed:
        return None
    if commit is None and not shutil.which("git"):
        return ("git is not installed, and a release records the commit it is built from: install it "
                "(scripts/setup.sh does), or set [source] allow_uncommitted = true, and the release says it cannot "
                "be verified")
    if commit is None:
        return ("the sources at %s are not a git clone with a commit, so no one could rebuild this release from "
                "them: release from a clone of the project (or set [source] allow_uncommitted = true, and the "
                "release says it cannot be verified)" % SOURCE_DIR)
    if uncommitted:
        return ("the sources have changes that are not committed, in files the build reads: %s: commit them, or "
                "undo them (git stash), so that the release can be verified from its commit (or set [source] "
                "allow_uncommitted = true, and the release says it cannot be verified)" % ", ".join(uncommitted))
    return None


def recorded_build(title, commit, uncommitted, tools, folder):
    """The record of the build of [title] (build_record.py) from the sources
    at |commit| with the toolchain |tools|, written in |folder|: (its file,
    the record)."""
    files = {name: build_record.sha256(pathlib.Path(title["packages"]) / name) for name in build_record.PACKAGES}
    files[build_record.ICON] = build_record.sha256(title["icon"])
    texts = {name: title[name] for name, key in RELEASE_KEYS["title"].items() if name in title and not key.path}
    data = build_record.make(commit, uncommitted, tools, texts, files)
    path = pathlib.Path(folder) / "build-record.json"
    path.write_bytes(data)
    return path, build_record.parsed(data)


def report(signed, unsigned, config, done, release_file, diagnostic, record, digests):
    """The release report: what was shipped, signed by whom (|done|,
    signing.Signed), the diagnostic build beside it, and what they were
    built from (|record|), with |digests| {path: SHA-256} of the programs
    and the release file; it names the release file by its name and
    digest, no path of the publisher's machine."""
    facts = done.verdict.facts
    file_version, product_version, texts = pe_image.version_block(pe_image.read(signed))
    rows = [("file", signed.name), ("size", "%d bytes" % signed.stat().st_size),
            ("SHA-256", digests[signed]), ("unsigned SHA-256", digests[unsigned[0]]),
            ("version", "%s (product %s)" % (file_version, product_version))]
    rows += [(key, texts[key]) for key in sorted(texts)] + [("", "")]
    rows += [("diagnostic build", "%s, %d bytes, SHA-256 %s" % (diagnostic.name, diagnostic.stat().st_size,
                                                                 digests[diagnostic])),
             ("unsigned SHA-256", digests[unsigned[1]]), ("", "")]
    for name in build_record.PACKAGES:
        package = pathlib.Path(config["LAUNCHER_PAYLOAD_DIR"]) / name
        rows.append((name, "%d bytes, SHA-256 %s" % (package.stat().st_size, record["files"][name])))
    rows.append(("icon", "SHA-256 %s" % record["files"][build_record.ICON]))
    rows += [("", ""), ("commit", record["commit"] or "none: the sources were no git clone")]
    if record["uncommitted"]:
        rows.append(("not committed", "%s: this release cannot be verified" % ", ".join(record["uncommitted"])))
    elif record["commit"] is None:
        rows.append(("", "this release cannot be verified"))
    # The toolchain, one line each, below one label.
    toolchain = ["%s %s" % item for item in sorted(record["toolchain"]["packages"].items())]
    toolchain += ["%s: %s" % item for item in sorted(record["toolchain"]["tools"].items())]
    rows += [("toolchain" if number == 0 else None, line) for number, line in enumerate(toolchain)]
    rows += [("", ""), ("signed by", facts["signer"]), ("issued by", facts["issuer"]),
             ("certificate start", facts["certificate_starts"]), ("certificate end", facts["certificate_ends"]),
             ("digest", facts["digest"]), ("timestamp", facts["timestamp_time"]),
             ("timestamped by", facts["timestamp_authority"]), ("timestamp root", facts["timestamp_root"])]
    rows.append(("timestamp server", "%s, answered in %.2f s" % (done.server, done.seconds)))
    rows += [("", ""), ("made", datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d %H:%M UTC")),
             (output_folder.RELEASE_FILE_LABEL, "%s, SHA-256 %s" % (pathlib.Path(release_file).name,
                                                                  digests[release_file])),
             ("statement", signed.stem + output_folder.STATEMENT_SUFFIX)]
    # Every value starts in one column, a blank at least after the longest
    # label; a row without a label goes on the one above.
    width = max(len(label or "") for label, value in rows) + 2
    lines = ["Release of %s" % signed.name, ""]
    lines += [(label + ":").ljust(width) + str(value) if label else " " * width + value if label is None else ""
              for label, value in rows]
    return "\n".join(lines) + "\n"


def packages_size(title):
    packages = [pathlib.Path(title["packages"]) / (name + ".PKG") for name in ("S1", "S2")]
    return sum(package.stat().st_size for package in packages if package.is_file())


def say(line):
    """Tells the publisher |line| of the signing on the way."""
    print("release.py: %s" % in_signing_terms(line), file=sys.stderr)


def release(release_file):
    settings = read_release_file(release_file)
    title, signing, output = settings["title"], settings["signing"], settings["output"]
    folder = pathlib.Path(output["folder"])
    inputs = [value for section, values in settings.items() for name, value in values.items()
              if RELEASE_KEYS[section][name].path and section != "output"]
    problem = output_folder.problem(folder, release_file, inputs, SOURCE_DIR, BUILD_ROOT) or \
        build_folder_problem(SOURCE_DIR, output_folder.temporary_base())
    if problem:
        raise ReleaseError(problem)
    # The signing tool reads a secret from a pipe alone: no child sees it.
    for name in ("pin_env", "password_env"):
        if name in signing:
            processes.withhold(signing[name])
    packages = packages_size(title)
    try:
        claim = output_folder.Claim(folder)
    except output_folder.FolderError as error:
        raise ReleaseError(str(error))
    started = datetime.datetime.now(datetime.timezone.utc)
    try:
        found = output_folder.listing(folder)
        with output_folder.temporary_folder() as work:
            # What the release's children leave in a temporary folder (the
            # compilers') goes with the release's own, whatever stopped them.
            children_temporary = work / "tmp"
            children_temporary.mkdir()
            os.environ["TMPDIR"] = str(children_temporary)
            commit, uncommitted, tools = build_record.facts(SOURCE_DIR)
            problem = source_problem(commit, uncommitted, settings.get("source", {}).get("allow_uncommitted", False))
            if problem:
                raise ReleaseError(problem)
            room = disk.room_problem(work, BUILD_COPIES * packages + BUILD_MARGIN, "the build")
            if room:
                raise ReleaseError("the temporary folder: %s" % room)
            fresh = claim.fresh(packages + OUTPUT_MARGIN)
            (work / "signing").mkdir()
            signer = signing_tool.checked_signer(signing_options(signing), work / "signing", say=say)
            # The program, and its diagnostic build from the same inputs, for
            # support to send a player who sees nothing.
            try:
                linked, links = linked_inputs(title, work / "inputs")
            except OSError as error:
                raise ReleaseError("cannot link the title's files for the build: %s" % disk.problem(
                    error, work / "inputs"))
            record_file, record = recorded_build(title, commit, uncommitted, tools, work / "inputs")
            built = [build(linked, links, work / "build", record_file),
                     build(linked, links, work / "diagnostic", record_file, diagnostic=True)]
            for program, program_config in built:
                problems = check_image.problems(program, MACHINE, program_config)
                if problems:
                    raise ReleaseError("the image check refused %s:\n%s" % (program.name, "\n".join(
                        "  " + in_release_terms(problem, links) for problem in problems)))
            (image, config), (diagnostic, _) = built
            signed = [fresh / image.name, fresh / diagnostic.name]
            done = [signing_tool.sign_copy(signer.options, program, copy, signer=signer,
                                           say=say)
                    for program, copy in zip((image, diagnostic), signed)]
            # Each digest read once: a program may carry gigabytes of packages.
            digests = {path: build_record.sha256(path) for path in signed + [image, diagnostic, release_file]}
            text = report(signed[0], (image, diagnostic), config, done[0], release_file, signed[1], record, digests)
            written = fresh / (image.stem + output_folder.REPORT_SUFFIX)
            stated = fresh / (image.stem + output_folder.STATEMENT_SUFFIX)
            statement = build_record.statement(
                record, {path.name: digests[path] for path in signed},
                {path.name: digests[path] for path in (image, diagnostic)},
                (pathlib.Path(release_file).name, digests[release_file]), started,
                datetime.datetime.now(datetime.timezone.utc))
            try:
                for path, content in ((written, text), (stated, statement)):
                    path.write_text(content, encoding="utf-8")
                    disk.set_mode(path, 0o644)
                disk.set_mode(fresh, 0o755)
            except OSError as error:
                raise ReleaseError("cannot write the release report: %s" % disk.problem(error, error.filename or
                                                                                         written))
            claim.remember(release_file)
            claim.exchange(fresh, found)
    except signing_tool.SigningError as error:
        raise ReleaseError("signing failed:\n%s" % in_signing_terms(str(error)))
    except output_folder.FolderError as error:
        raise ReleaseError(str(error))
    except OSError as error:
        # A disk that filled or turned read-only under the release.
        raise ReleaseError(disk.problem(error, error.filename or folder))
    finally:
        claim.close()
    shipped = pathlib.Path(normalized(folder))
    return shipped / image.name, shipped / diagnostic.name, text


def main(argv):
    if len(argv) != 1 or argv[0] in ("-h", "--help"):
        print("usage: publishing/release.py TITLE.toml\n\n" + __doc__.split("\n\n", 2)[2].strip(),
              file=sys.stderr if len(argv) != 1 else sys.stdout)
        return 0 if argv in (["-h"], ["--help"]) else 2
    # Ctrl-C, or a signal to stop: every child ended, the temporary folder
    # and any half-made output removed on the way out, one line said.
    processes.stop_on_signals()
    try:
        shipped, diagnostic, text = release(pathlib.Path(argv[0]))
    except ReleaseError as error:
        print("release.py: %s" % error, file=sys.stderr)
        print("release.py: nothing was released", file=sys.stderr)
        return 1
    except (KeyboardInterrupt, processes.Interrupted):
        print("release.py: stopped; nothing was released, and the output folder is as it was", file=sys.stderr)
        return 130
    # From the moment the release was put in place, a stop waits: it is
    # released, and the lines below say so.
    print(text, end="")
    print("Released: %s" % shipped)
    print("Its diagnostic build, for support to send a player who sees nothing: %s" % diagnostic)
    if output_folder.stops_held_off():
        print("release.py: asked to stop once the release was in place: it is released", file=sys.stderr)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))

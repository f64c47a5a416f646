#!/usr/bin/python3
"""Makes the title's release from its release file, in one command:

    scripts/release.py TITLE.toml

It builds the launcher afresh with the title's packages, icon and texts
(the `title` preset, its folder removed first), checks the image, signs it
with the key on the publisher's token or in a PKCS#12 file, timestamps it,
verifies all of it, and only then replaces the output folder with the
signed copy and a release report. A run that fails says what failed and how
to mend it, and leaves the output folder as it was. docs/releasing.md tells
every key of the release file.

All of it runs in this one process, each check written once (the image
check's, signature.py's); its only children are the build (CMake), the
signing tool and the verifier, each ended whole when the release is
stopped (processes.py).
"""

import dataclasses
import datetime
import difflib
import hashlib
import os
import pathlib
import re
import shutil
import sys
import tempfile
import tomllib

import check_image
import pe_image
import pefile
import processes
import signing as signing_tool

SOURCE_DIR = pathlib.Path(__file__).resolve().parents[1]
PRESET = "title"
BUILD_DIR = SOURCE_DIR / "build" / PRESET
MACHINE = "i386"
DEFAULT_OUTPUT_FOLDER = "release"
REPORT_SUFFIX = ".release.txt"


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
}
# A key whose name says it holds a secret: a release file, which may be
# committed or mailed, never does.
SECRET_NAME = re.compile(r"pin|pass|secret|phrase", re.IGNORECASE)
SECRET_KEYS = {"pin_file", "pin_env", "password_file", "password_env"}
TYPE_NAMES = {str: "a text in quotes", list: "a list of texts", int: "a whole number"}


class ReleaseError(Exception):
    """What stopped the release, and how to mend it."""


def read_release_file(path):
    """The release file's settings, checked: {section: {key: value}}, paths
    made absolute from the file's folder."""
    try:
        with open(path, "rb") as file:
            settings = tomllib.load(file)
    except FileNotFoundError:
        raise ReleaseError("no release file at %s" % path)
    except UnicodeDecodeError as error:
        raise ReleaseError("%s is not UTF-8 text (byte %d): save it as UTF-8" % (path, error.start))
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
                values[name] = str(base / expanded)
    settings.setdefault("output", {}).setdefault("folder", str(base / DEFAULT_OUTPUT_FOLDER))
    signing_problems = signing_choice(settings.get("signing", {})) + secret_problems(settings.get("signing", {}))
    if signing_problems:
        raise ReleaseError("\n".join("%s: [signing] %s" % (path, problem) for problem in signing_problems))
    return settings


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


def run(command, what):
    """Runs |command| from the sources' folder (processes.run); what it
    printed and said, or a ReleaseError that says |what| failed and shows
    why."""
    status, out, err = processes.run(command, cwd=SOURCE_DIR)
    if status != 0:
        said = (err.strip() or out.strip())[-3000:]
        raise ReleaseError("%s failed:\n%s" % (what, said))
    return out, err


def in_release_terms(text):
    """|text| of configuring or of the image check, which name the build's
    options, with the release file's keys in their place."""
    for name, key in RELEASE_KEYS["title"].items():
        text = text.replace("-D%s=" % key.option, "%s = " % name).replace(key.option, "[title] %s" % name)
    return text.replace("configure again with", "set")


def build(title):
    """Builds the program afresh in its own folder: (image path, the build's
    configuration)."""
    shutil.rmtree(BUILD_DIR, ignore_errors=True)
    options = ["-D%s=%s" % (key.option, title[name]) for name, key in RELEASE_KEYS["title"].items() if name in title]
    try:
        run(["cmake", "--preset", PRESET, "--fresh"] + options, "configuring")
    except ReleaseError as error:
        raise ReleaseError(in_release_terms(str(error)))
    run(["cmake", "--build", "--preset", PRESET], "building")
    config = check_image.configured(BUILD_DIR)
    return BUILD_DIR / (config["LAUNCHER_OUTPUT_NAME"] + ".exe"), config


def sign(signing, image, signed):
    """Signs, timestamps and verifies a copy of |image| as |signed|, here in
    this process (signing.py, as sign.sh does it); what became of it
    (signing.Signed). The servers passed by are told on the way."""
    options = signing_tool.Options()
    for name, key in RELEASE_KEYS["signing"].items():
        if name in signing:
            value = signing[name]
            setattr(options, signing_tool.VALUE_OPTIONS[key.option],
                    list(value) if isinstance(value, list) else str(value))
    try:
        return signing_tool.sign_copy(options, image, signed,
                                      say=lambda line: print("release.py: %s" % line, file=sys.stderr))
    except signing_tool.SigningError as error:
        raise ReleaseError("signing failed:\n%s" % error)


def sha256(path):
    digest = hashlib.sha256()
    with open(path, "rb") as file:
        for block in iter(lambda: file.read(1 << 20), b""):
            digest.update(block)
    return digest.hexdigest()


def report(signed, config, done, release_file):
    """The release report: what was shipped, from what, signed by whom
    (|done|, signing.Signed)."""
    facts = done.verdict.facts
    file_version, product_version, texts = pe_image.version_block(pefile.PE(str(signed)))
    rows = [("file", signed.name), ("size", "%d bytes" % signed.stat().st_size), ("SHA-256", sha256(signed)),
            ("version", "%s (product %s)" % (file_version, product_version))]
    rows += [(key, texts[key]) for key in sorted(texts)] + [("", "")]
    for name in ("S1", "S2"):
        package = pathlib.Path(config["LAUNCHER_PAYLOAD_DIR"]) / (name + ".PKG")
        rows.append((name + ".PKG", "%d bytes, SHA-256 %s" % (package.stat().st_size, sha256(package))))
    rows += [("", ""), ("signed by", facts["signer"]), ("issued by", facts["issuer"]),
             ("certificate start", facts["certificate_starts"]), ("certificate end", facts["certificate_ends"]),
             ("digest", facts["digest"]), ("timestamp", facts["timestamp_time"]),
             ("timestamped by", facts["timestamp_authority"]), ("timestamp root", facts["timestamp_root"])]
    rows.append(("timestamp server", "%s, answered in %.2f s" % (done.server, done.seconds)))
    rows += [("", ""), ("made", datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d %H:%M UTC")),
             (RELEASE_FILE_LABEL, str(pathlib.Path(release_file).resolve()))]
    lines = ["Release of %s" % signed.name, ""]
    lines += ["%-18s%s" % (label + ":", value) if label else "" for label, value in rows]
    return "\n".join(lines) + "\n"


def listing(folder):
    """{name: (size, modified)} of what |folder| holds, or None when it is
    not there."""
    folder = pathlib.Path(folder)
    if not folder.is_dir():
        return None
    return {entry.name: (entry.lstat().st_size, entry.lstat().st_mtime_ns) for entry in folder.iterdir()}


def replace_folder(folder, files, found):
    """Makes |folder| hold exactly |files| ({name: text or source path}),
    each readable by all: written in a new folder beside it first, then
    swapped in, but only while |folder| still holds what it held when the
    release began (|found|, a listing). The names used beside it are new
    ones of the release's own, never a file or folder already there."""
    folder = pathlib.Path(folder)
    folder.parent.mkdir(parents=True, exist_ok=True)
    fresh = pathlib.Path(tempfile.mkdtemp(prefix="." + folder.name + ".release-", dir=folder.parent))
    old = None
    try:
        for name, content in files.items():
            if isinstance(content, str):
                (fresh / name).write_text(content)
            else:
                shutil.copyfile(content, fresh / name)
            (fresh / name).chmod(0o644)
        fresh.chmod(0o755)
        now = listing(folder)
        if now != found:
            changed = sorted(set(now or {}) ^ set(found or {})) or sorted(
                name for name in now or {} if now[name] != found[name])
            raise ReleaseError("[output] folder %s changed while the release ran (%s): it is left as it is; "
                               "run the release again" % (folder, ", ".join(changed) or "made or removed"))
        if now is not None:
            # An empty folder of the release's own, which the old one replaces whole.
            old = pathlib.Path(tempfile.mkdtemp(prefix="." + folder.name + ".replaced-", dir=folder.parent))
            folder.rename(old)
        fresh.rename(folder)
    finally:
        shutil.rmtree(fresh, ignore_errors=True)
        if old:
            shutil.rmtree(old, ignore_errors=True)


def output_folder_problem(folder, release_file, settings):
    """Why the release may not replace |folder|, or None. It replaces only
    an empty folder or one that an earlier release made (a program and its
    report), never one that holds the sources, the release file, an input
    of the release, or anything else."""
    if folder.is_symlink():
        return "[output] folder %s is a symbolic link (to %s): name the folder itself" % (folder, os.readlink(folder))
    folder = folder.resolve()
    inputs = [pathlib.Path(release_file).resolve(), SOURCE_DIR] + [
        pathlib.Path(value).resolve() for section, values in settings.items() for name, value in values.items()
        if RELEASE_KEYS[section][name].path and section != "output"]
    for path in inputs:
        if path == folder or path.is_relative_to(folder):
            return "[output] folder %s holds %s, which a release would remove: name a folder of its own" % (
                folder, path)
    if folder == BUILD_DIR or folder.is_relative_to(BUILD_DIR):
        return "[output] folder %s is in the build's folder, which every release removes" % folder
    if folder.is_file():
        return "[output] folder %s is a file" % folder
    if folder.is_dir():
        found = sorted(entry.name for entry in folder.iterdir())
        programs = [name for name in found if name.endswith(".exe")]
        reports = [name for name in found if name.endswith(REPORT_SUFFIX)]
        if found and (len(found) != 2 or len(programs) != 1 or reports != [programs[0][:-4] + REPORT_SUFFIX] or
                      not all((folder / name).is_file() and not (folder / name).is_symlink() for name in found)):
            return ("[output] folder %s holds what no release made (%s): name an empty folder, or the one an "
                    "earlier release from this release file made" % (folder, ", ".join(found[:5])))
        if found:
            made_from = made_by(folder / reports[0])
            if made_from != str(pathlib.Path(release_file).resolve()):
                return ("[output] folder %s holds a release made from %s, not from this release file: name a "
                        "folder of this release's own" % (folder, made_from or "no release file it names"))
    return None


# The report's line that names the release file a release was made from.
RELEASE_FILE_LABEL = "release file"


def made_by(report_path):
    """The release file that the release report at |report_path| names, or None."""
    try:
        text = report_path.read_text(encoding="utf-8")
    except (OSError, UnicodeDecodeError):
        return None
    found = re.search(r"^%s:\s*(.+)$" % RELEASE_FILE_LABEL, text, re.M)
    return found.group(1).strip() if found else None


def release(release_file):
    settings = read_release_file(release_file)
    title, signing, output = settings["title"], settings["signing"], settings["output"]
    folder = pathlib.Path(output["folder"])
    problem = output_folder_problem(folder, release_file, settings)
    if problem:
        raise ReleaseError(problem)
    found = listing(folder)
    with tempfile.TemporaryDirectory(prefix="release.") as work:
        # What the release's children leave in a temporary folder (the
        # compilers') goes with the release's own, whatever stopped them.
        children_temporary = pathlib.Path(work) / "tmp"
        children_temporary.mkdir()
        os.environ["TMPDIR"] = str(children_temporary)
        image, config = build(title)
        problems = check_image.problems(image, MACHINE, config)
        if problems:
            raise ReleaseError("the image check refused the build:\n" + "\n".join(
                "  " + in_release_terms(problem) for problem in problems))
        signed = pathlib.Path(work) / image.name
        done = sign(signing, image, signed)
        text = report(signed, config, done, release_file)
        replace_folder(folder, {image.name: signed, image.stem + REPORT_SUFFIX: text}, found)
    return folder / image.name, text


def main(argv):
    if len(argv) != 1 or argv[0] in ("-h", "--help"):
        print("usage: scripts/release.py TITLE.toml\n\n" + __doc__.split("\n\n", 2)[2].strip(),
              file=sys.stderr if len(argv) != 1 else sys.stdout)
        return 0 if argv in (["-h"], ["--help"]) else 2
    # Ctrl-C, or a signal to stop: every child ended, the temporary folder
    # and any half-made output removed on the way out, one line said.
    processes.stop_on_signals()
    try:
        shipped, text = release(pathlib.Path(argv[0]))
    except ReleaseError as error:
        print("release.py: %s" % error, file=sys.stderr)
        print("release.py: nothing was released", file=sys.stderr)
        return 1
    except (KeyboardInterrupt, processes.Interrupted):
        print("release.py: stopped; nothing was released, and the output folder is as it was", file=sys.stderr)
        return 130
    print(text, end="")
    print("Released: %s" % shipped)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))

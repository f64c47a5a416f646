"""The release file: the one TOML file a publisher keeps a release in
(docs/releasing.md tells every key). read() checks every key and value
before anything is built: its sections and keys, each value's type, no
secret in it, and the signing's own rules (signing_options.py), each named
with the key it is about; paths are made absolute from the file's folder.
"""

import dataclasses
import difflib
import os
import pathlib
import re
import tomllib

import signing_options
import title_build

DEFAULT_OUTPUT_FOLDER = "release"
UTF8_BOM = b"\xef\xbb\xbf"


@dataclasses.dataclass(frozen=True)
class Key:
    """A key of the release file: its type, whether it must be given, and
    whether it names a file or folder (relative to the release file)."""
    kind: type
    required: bool = False
    path: bool = False


SECTIONS = {
    "title": {name: Key(str, setting.required, setting.path) for name, setting in title_build.SETTINGS.items()},
    "signing": {option.name: Key(option.kind, option.required, option.path) for option in signing_options.OPTIONS},
    "output": {"folder": Key(str, path=True)},
    "source": {"allow_uncommitted": Key(bool), "repository": Key(str)},
}
# A key whose name says it holds a secret: a release file, which may be
# committed or mailed, never does; it names where the secret is.
SECRET_NAME = re.compile(r"pin|pass|secret|phrase", re.IGNORECASE)
SECRET_KEYS = {option.name for option in signing_options.OPTIONS if option.secret}
TYPE_NAMES = {str: "a text in quotes", list: "a list of texts", int: "a whole number", bool: "true or false"}


class ReleaseFileError(Exception):
    """What is wrong with the release file, and how to mend it."""


def read(path):
    """The release file's settings, checked: {section: {key: value}}, paths
    made absolute from the file's folder."""
    try:
        data = pathlib.Path(path).read_bytes()
    except FileNotFoundError:
        raise ReleaseFileError("no release file at %s" % path)
    except OSError as error:
        raise ReleaseFileError("cannot read the release file %s: %s" % (path, error.strerror))
    # Notepad saved UTF-8 with a byte-order mark before Windows 10 1903.
    bom = len(UTF8_BOM) if data.startswith(UTF8_BOM) else 0
    try:
        settings = tomllib.loads(data[bom:].decode("utf-8"))
    except UnicodeDecodeError as error:
        raise ReleaseFileError("%s is not UTF-8 text (byte %d): save it as UTF-8" % (path, error.start + bom))
    except tomllib.TOMLDecodeError as error:
        raise ReleaseFileError("%s is not a TOML file: %s" % (path, error))
    problems = []
    for section, values in settings.items():
        if section not in SECTIONS:
            problems.append("[%s] is not a section of a release file (they are %s)%s" % (
                section, ", ".join("[%s]" % name for name in SECTIONS), close_match(section, SECTIONS)))
            continue
        if not isinstance(values, dict):
            problems.append("%s must be a section, [%s]" % (section, section))
            continue
        for name, value in values.items():
            problems += key_problems(section, name, value)
    for section, keys in SECTIONS.items():
        for name, key in keys.items():
            if key.required and name not in settings.get(section, {}):
                problems.append("[%s] %s is missing: give it (docs/releasing.md tells each key)" % (section, name))
    if problems:
        raise ReleaseFileError("\n".join("%s: %s" % (path, problem) for problem in problems))
    base = pathlib.Path(path).resolve().parent
    for section, values in settings.items():
        for name, value in values.items():
            if SECTIONS[section][name].path:
                # ~ as a shell expands it: the home folder, or a user's.
                expanded = os.path.expanduser(value)
                if expanded.startswith("~"):
                    raise ReleaseFileError("%s: [%s] %s = %r: no such user's home folder as %s names" % (
                        path, section, name, value, expanded.split("/", 1)[0]))
                values[name] = normalized(base / expanded)
    settings.setdefault("output", {}).setdefault("folder", normalized(base / DEFAULT_OUTPUT_FOLDER))
    problems = signing_options.problems(signing_options.Options(**settings.get("signing", {})))
    if problems:
        raise ReleaseFileError("\n".join("%s: %s" % (path, signing_options.in_release_terms(problem))
                                         for problem in problems))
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
    keys = SECTIONS[section]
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
    return []


def inputs(settings):
    """The files and folders the release reads (every path but the output
    folder's)."""
    return [value for section, values in settings.items() for name, value in values.items()
            if SECTIONS[section][name].path and section != "output"]

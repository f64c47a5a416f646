"""The signing's options and every rule they follow, each written once.

sign.sh names an option by its flag (--pin-file), a release file by its
[signing] key (pin_file): both are one row of OPTIONS, and both are
checked by the same RULES before anything is built or signed. A rule's
message names an option by its flag; in_release_terms() gives the release
file's words for any message of the signing, the one translation between
the two.

A new source of a PIN or password is one row of OPTIONS (with a reader of
its source in signing_secret.READERS, where the source is a new kind); a
new rule is one function in RULES.
"""

import dataclasses
import os
import pathlib
import re

# The ways to the key: a token or HSM through its PKCS#11 library, or a
# PKCS#12 file.
TOKEN = "token"
PKCS12 = "pkcs12"
# The secrets, and the kinds of source one is read from
# (signing_secret.READERS reads each kind).
PIN = "PIN"
PASSWORD = "password"
FILE = "file"
ENVIRONMENT = "environment"


class SigningError(Exception):
    """What stopped the signing, and how to mend it; nothing was written."""


class WriteError(SigningError):
    """The signed copy could not be written where it goes: the disk's
    failure, not the signing's."""


@dataclasses.dataclass(frozen=True)
class Option:
    """An option of the signing: its [signing] key, which is also its field
    of Options (|name|); its sign.sh option (|flag|); what it names, for
    messages; its type (str; list, an option given again; int, whole
    seconds); whether it names a file (relative to a release file);
    the way to the key it belongs to (TOKEN, PKCS12, or "" for both);
    for a source of a secret, the secret and the kind of source; whether
    it must be given; its value when it is not."""
    name: str
    flag: str
    what: str
    kind: type = str
    path: bool = False
    way: str = ""
    secret: str = ""
    source: str = ""
    required: bool = False
    default: object = ""


OPTIONS = (
    Option("pkcs11_module", "--pkcs11-module", "PKCS#11 library", path=True, way=TOKEN),
    Option("key", "--key", "private key on the token", way=TOKEN),
    Option("cert_file", "--cert-file", "certificate file", path=True, way=TOKEN),
    Option("cert_uri", "--cert-uri", "certificate on the token", way=TOKEN),
    Option("chain_file", "--chain-file", "chain file", path=True),
    Option("pin_file", "--pin-file", "PIN file", path=True, way=TOKEN, secret=PIN, source=FILE),
    Option("pin_env", "--pin-env", "PIN's environment variable", way=TOKEN, secret=PIN, source=ENVIRONMENT),
    Option("pkcs12", "--cert", "PKCS#12 file", path=True, way=PKCS12),
    Option("password_file", "--password-file", "password file", path=True, way=PKCS12, secret=PASSWORD,
           source=FILE),
    Option("password_env", "--password-env", "password's environment variable", way=PKCS12, secret=PASSWORD,
           source=ENVIRONMENT),
    Option("timestamps", "--timestamp", "timestamp server", kind=list, required=True, default=()),
    Option("timestamp_timeout", "--timestamp-timeout", "seconds each timestamp server gets", kind=int, default=30),
    Option("token_wait", "--token-wait", "seconds the signing waits for a busy token", kind=int, default=600),
    Option("description", "--description", "program's name in Windows' prompts"),
    Option("ca_file", "--ca-file", "CA file", path=True),
    Option("tsa_ca_file", "--tsa-ca-file", "timestamp CA file", path=True),
)
BY_NAME = {option.name: option for option in OPTIONS}
BY_FLAG = {option.flag: option for option in OPTIONS}

# The signing's options: a field for each of OPTIONS, and whether a build
# with the project's placeholders may be signed (tests).
Options = dataclasses.make_dataclass("Options", [
    (option.name, object, dataclasses.field(default_factory=lambda option=option: (
        list(option.default) if option.kind is list else option.default))) for option in OPTIONS] + [
    ("accept_placeholders", bool, False)])


def sources(secret):
    """The names of the options a |secret| may come from."""
    return tuple(option.name for option in OPTIONS if option.secret == secret)


# What each way to the key needs: the options, how many of them must be
# given, and what they give.
ALL, EXACTLY_ONE, AT_MOST_ONE = "all", "exactly one", "at most one"
NEEDS = (
    (TOKEN, ("pkcs11_module", "key"), ALL, "a key on a token needs its PKCS#11 library (--pkcs11-module) and its "
                                           "URI (--key); or sign with a PKCS#12 file (--cert)"),
    (TOKEN, ("cert_file", "cert_uri"), EXACTLY_ONE, "the certificate"),
    # None: a token whose library logs in by itself.
    (TOKEN, sources(PIN), AT_MOST_ONE, "the PIN"),
    (PKCS12, ("pkcs12",), ALL, "the PKCS#12 file that holds the certificate and its key"),
    (PKCS12, sources(PASSWORD), EXACTLY_ONE, "the PKCS#12 file's password"),
)
# A PIN in a PKCS#11 URI, with its value; the group is the attribute's name.
PIN_IN_URI = re.compile(r"[;?](pin-value|pin-source)=[^;?&]*", re.IGNORECASE)
WHOLE_SECONDS = re.compile(r"[1-9][0-9]*")
# The longest wait an option may ask for: a day, far within what a wait
# can be given (a thread's timeout stops at about 24 days).
MOST_SECONDS = 86400


def given(options, name):
    """The value of the option |name| in |options|, where it is given."""
    value = getattr(options, name)
    return value if value not in ("", None, [], ()) else None


def way(options):
    """The way to the key that |options| take: a PKCS#12 file where one of
    its options is given, else a token."""
    return PKCS12 if any(given(options, option.name) for option in OPTIONS if option.way == PKCS12) else TOKEN


def without_pin(uri):
    """|uri| with the value of any PIN in it left out, for a message."""
    return PIN_IN_URI.sub(lambda found: ";%s=..." % found.group(1), uri)


def open_to_others(path):
    """The mode of the file |path| where others than its owner may read or
    write it, else 0: a file that holds a secret must be its owner's alone,
    as ssh wants of a key."""
    mode = pathlib.Path(path).stat().st_mode & 0o777
    return mode if mode & 0o077 else 0


# What editors put before a text: UTF-8's byte-order mark (Notepad's before
# Windows 10 1903), and UTF-16's (Notepad's "Unicode" and "Unicode big
# endian").
UTF8_BOM = b"\xef\xbb\xbf"
UTF16_BOMS = {b"\xff\xfe": "utf-16-le", b"\xfe\xff": "utf-16-be"}
SAVE_AS_UTF8 = "save it as UTF-8 (Notepad: Save As, Encoding UTF-8), so that the token gets the secret you meant"


def secret_of(data):
    """The secret in |data| as an editor or CI saves one: UTF-16 read by
    its byte-order mark, UTF-8's mark left out, one line end after it (LF
    or Windows' CR LF) not part of it. (the secret's bytes, UTF-8; or None
    with what is wrong, told without the secret)."""
    for mark, encoding in UTF16_BOMS.items():
        if data.startswith(mark):
            try:
                data = data[len(mark):].decode(encoding).encode("utf-8")
            except UnicodeError:
                return None, "is not UTF-16 text, though it starts as such: %s" % SAVE_AS_UTF8
            break
    else:
        data = data[len(UTF8_BOM):] if data.startswith(UTF8_BOM) else data
    try:
        data.decode("utf-8")
    except UnicodeDecodeError as error:
        # Windows-1252 ("ANSI"), say: a letter no token would be given as it
        # was typed.
        return None, "is not UTF-8 text (byte %d is not UTF-8, as in a file saved as ANSI): %s" % (
            error.start + 1, SAVE_AS_UTF8)
    for end in (b"\r\n", b"\n"):
        if data.endswith(end):
            data = data[:-len(end)]
            break
    if not data:
        return None, "is empty"
    if b"\n" in data or b"\r" in data:
        return None, "holds %d lines, where a secret is one line: keep it alone in the file" % (
            len(data.replace(b"\r\n", b"\n").replace(b"\r", b"\n").split(b"\n")))
    return data, None


def secret_in_file(path):
    """The secret in the file |path| (secret_of)."""
    return secret_of(pathlib.Path(path).read_bytes())


def secret_in_variable(name):
    """The secret in the environment variable |name| (secret_of): a line end
    after it, as a CI's secret pasted from a file may have, is no more
    part of it than a file's."""
    return secret_of(os.environb.get(os.fsencode(name), b""))


def flags(names):
    return [BY_NAME[name].flag for name in names]


def one_way_to_the_key(options):
    token = [option.flag for option in OPTIONS if option.way == TOKEN and given(options, option.name)]
    pkcs12 = [option.flag for option in OPTIONS if option.way == PKCS12 and given(options, option.name)]
    if token and pkcs12:
        return ["give either a token (--pkcs11-module, --key, ...) or a PKCS#12 file (--cert, ...), not both: %s" %
                ", ".join(token + pkcs12)]
    return []


def what_the_way_needs(options):
    if one_way_to_the_key(options):
        # Which way is meant is not known.
        return []
    problems = []
    for needed_by, names, how_many, what in NEEDS:
        if needed_by != way(options):
            continue
        count = sum(1 for name in names if given(options, name))
        if how_many == ALL:
            problems += ["%s is missing: %s" % (BY_NAME[name].flag, what) for name in names
                         if not given(options, name)]
        elif (how_many == EXACTLY_ONE and count != 1) or (how_many == AT_MOST_ONE and count > 1):
            problems.append("give %s with %s of %s" % (what, how_many, " and ".join(flags(names))))
    return problems


def uris_name_the_token(options):
    problems = []
    for name in ("key", "cert_uri"):
        uri = given(options, name)
        if not uri:
            continue
        found = PIN_IN_URI.search(uri)
        if found:
            # It would be in every log of the command.
            problems.append("%s %s carries a PIN (%s): a URI carries none; give the PIN with %s" % (
                BY_NAME[name].flag, without_pin(uri), found.group(1), " or ".join(flags(sources(PIN)))))
        elif not uri.startswith("pkcs11:"):
            problems.append("name the %s as a PKCS#11 URI (%s pkcs11:...): '%s'" % (BY_NAME[name].what,
                                                                                     BY_NAME[name].flag, uri))
    return problems


def timestamp_servers_given(options):
    if not given(options, "timestamps"):
        return ["give a timestamp server (--timestamp URL): without one the signature ends with the certificate, "
                "at most 460 days after it was issued, and the launcher then shows as unsigned"]
    return []


def whole_seconds(options):
    return ["%s takes a whole number of seconds above 0 and at most %d (a day): '%s'" % (
                option.flag, MOST_SECONDS, getattr(options, option.name))
            for option in OPTIONS if option.kind is int and (
                not WHOLE_SECONDS.fullmatch(str(getattr(options, option.name))) or
                int(str(getattr(options, option.name))) > MOST_SECONDS)]


def files_are_there(options):
    return ["no %s at %s (%s)" % (option.what, given(options, option.name), option.flag) for option in OPTIONS
            if option.path and given(options, option.name) and not pathlib.Path(given(options, option.name)).is_file()]


def secrets_are_kept(options):
    """A secret's file is readable, its owner's alone, and not empty; its
    variable set and not empty (as CI gives a secret it does not have)."""
    problems = []
    for option in OPTIONS:
        value = given(options, option.name) if option.secret else None
        if value is None:
            continue
        if option.source == FILE and pathlib.Path(value).is_file():
            mode = open_to_others(value)
            if not os.access(value, os.R_OK):
                problems.append("cannot read the %s %s (%s)" % (option.what, value, option.flag))
            elif mode:
                problems.append("the %s %s may be read by others (mode %o): make it yours alone (chmod 600 '%s')" % (
                    option.what, value, mode, value))
            else:
                wrong = secret_in_file(value)[1]
                if wrong:
                    problems.append("the %s %s %s%s" % (option.what, value, wrong, ": put the %s in it" % (
                        option.secret) if wrong == "is empty" else ""))
        elif option.source == ENVIRONMENT:
            if value not in os.environ:
                problems.append("the environment variable %s, which %s names for the %s, is not set: set it "
                                "(export %s=...) where the signing runs" % (value, option.flag, option.secret, value))
            elif not os.environ[value]:
                problems.append("the environment variable %s, which %s names for the %s, is empty (as CI gives a "
                                "secret it does not have): set it" % (value, option.flag, option.secret))
            elif secret_in_variable(value)[1]:
                problems.append("the environment variable %s, which %s names for the %s, %s" % (
                    value, option.flag, option.secret, secret_in_variable(value)[1]))
    return problems


# Every rule of the options, each a function that gives its problems.
RULES = (one_way_to_the_key, what_the_way_needs, uris_name_the_token, timestamp_servers_given, whole_seconds,
         files_are_there, secrets_are_kept)


def problems(options):
    """Each way |options| break a rule, as a sentence in sign.sh's words."""
    return [problem for rule in RULES for problem in rule(options)]


def check(options):
    """SigningError naming each problem of |options|, where there is one."""
    found = problems(options)
    if found:
        raise SigningError("\n".join(found))


def in_release_terms(text):
    """|text| of the signing, which names sign.sh's options, with the
    release file's keys in their place (the longest option first, so that
    --cert does not take --cert-file's place)."""
    for option in sorted(OPTIONS, key=lambda option: -len(option.flag)):
        text = re.sub(r"(?<![\w-])%s(?![\w-])" % re.escape(option.flag), "[signing] %s" % option.name, text)
    return text

"""Signing a built launcher: Authenticode through osslsigncode, with a key
on a token or HSM (PKCS#11) or in a PKCS#12 file, a timestamp from the
first server whose answer verifies, then the checks every publisher's tool
shares (signature.py). release.py signs through sign_copy() in its own
process; publishing/sign.sh is this module's command line (main()).

The signing tool and the verifier are the only programs it starts, each in
a process group of its own, bounded, and ended whole when the signing is
stopped (processes.py). A PIN or password from the environment reaches
the signing tool through a pipe that it reads as its password file: it is
never written to a disk, so no kill, not even one that runs no clean-up,
can leave it there, and it shows in no process's arguments.
"""

import contextlib
import dataclasses
import fcntl
import hashlib
import http.client
import os
import pathlib
import re
import shutil
import sys
import tempfile
import threading
import time
import urllib.error
import urllib.parse
import urllib.request

import check_image
import disk
import processes
import signature

USAGE = """\
Usage: publishing/sign.sh KEY --timestamp URL [--timestamp URL]... [OPTIONS] IN.exe OUT.exe

where KEY is either a key on a token or HSM, reached through its vendor's
PKCS#11 library:
         --pkcs11-module LIBRARY --key KEY-URI (--cert-uri CERT-URI | --cert-file CERT.pem)
         [--pin-file FILE | --pin-env NAME]
or a certificate and its key in a PKCS#12 file (certificates issued before
June 2023, and tests):
         --cert CERT.p12 (--password-file FILE | --password-env NAME)

Signs a copy of IN.exe (SHA-256), timestamps it, verifies it, and writes it
to OUT.exe, making OUT.exe's folder if it is missing. Verified means all of
it: the signature and its chain to a trusted root, the SHA-256 digest, the
timestamp's signature and chain, that the timestamp's time lies within the
certificate's validity, that the copy is signed with the certificate given
(where it is a file, or in the PKCS#12 file), and that the copy, its
signature taken off, is byte for byte IN.exe. OUT.exe is only written when
signing, timestamping and verification all succeeded, and then whole,
readable by all; IN.exe is left as it is. A diagnostic build
(LAUNCHER_TRACE=ON) is refused, and so is a build with the project's
placeholder packages, icon or texts.

  --pkcs11-module LIBRARY  the token's PKCS#11 library (a .so file)
  --key KEY-URI         the private key on the token, as a PKCS#11 URI
                        (pkcs11:token=...;object=...;type=private)
  --cert-uri CERT-URI   the certificate on the token, as a PKCS#11 URI
  --cert-file CERT.pem  the certificate as a file (PEM or DER)
  --chain-file CHAIN.pem  the intermediate certificates between the
                        certificate and its authority's root, added to the
                        signature when the certificate (on the token, or
                        in its file) comes without them
  --pin-file FILE       read the token's PIN from FILE, which only you may
                        read (mode 600)
  --pin-env NAME        read it from the environment variable NAME; with
                        neither, no PIN is given (a token whose library
                        logs in by itself, as some cloud HSMs' do)
  --cert CERT.p12       the certificate and its private key, as a PKCS#12 file
  --password-file FILE  read the PKCS#12 file's password from FILE (mode 600)
  --password-env NAME   read it from the environment variable NAME
  --timestamp URL       an RFC 3161 timestamp server, so the signature stays
                        valid after the certificate expires; give it more
                        than once to try servers in order, until one answers
                        with a timestamp that verifies
  --timestamp-timeout SECONDS  how long each server may take to answer
                        before the next is tried (default 30)
  --ca-file CA.pem      the root that the signature's certificate chains to,
                        for verification, when it is not one the system trusts:
                        a throwaway test certificate's own. A certificate from
                        a public certificate authority needs none.
  --tsa-ca-file CA.pem  the same for the timestamp: the root of a private
                        timestamp authority. A public one's needs none.
  --description TEXT    the program's name that Windows shows in its prompts
  --accept-placeholders sign a build with the project's placeholders (tests)
  --help                this text

A PIN or password is never taken from the command line, nor from a URI on
it, where other users of the machine can read it.
"""

# The options that take a value, and the field of Options each fills.
VALUE_OPTIONS = {
    "--pkcs11-module": "module", "--key": "key", "--cert-uri": "cert_uri", "--cert-file": "cert_file",
    "--chain-file": "chain_file", "--pin-file": "pin_file", "--pin-env": "pin_env", "--cert": "pkcs12",
    "--password-file": "password_file", "--password-env": "password_env", "--timestamp": "timestamps",
    "--timestamp-timeout": "timestamp_timeout", "--ca-file": "ca_file", "--tsa-ca-file": "tsa_ca_file",
    "--description": "description",
}
# A PIN in a PKCS#11 URI, with its value; the group is the attribute's name.
PIN_IN_URI = re.compile(r"[;?](pin-value|pin-source)=[^;?&]*", re.IGNORECASE)


def without_pin(uri):
    """|uri| with the value of any PIN in it left out, for a message."""
    return PIN_IN_URI.sub(lambda found: ";%s=..." % found.group(1), uri)


def open_to_others(path):
    """The mode of the file |path| where others than its owner may read or
    write it, else 0: a file that holds a secret must be its owner's alone,
    as ssh wants of a key."""
    mode = pathlib.Path(path).stat().st_mode & 0o777
    return mode if mode & 0o077 else 0
# What osslsigncode says when it cannot reach a server at all.
# What a token, its library or OpenSSL's PKCS#11 engine says when it fails.
TOKEN_FAILED = re.compile(r"CKR_[A-Z_]+|PKCS#11 module|p11_[a-z_]+\.c|Unable to load PKCS#11")
NOT_REACHED = re.compile(r"Connection refused|connect error|timed out|Timeout|Name or service not known|"
                         r"Could not resolve")


# How the check of the timestamp servers names itself to them.
CHECK_AGENT = "launcher-release-timestamp-check"
# The roots a timestamp is verified against where no --tsa-ca-file is given,
# as osslsigncode verifies it.
SYSTEM_ROOTS = "/etc/ssl/certs/ca-certificates.crt"


# Where signings on this machine take turns at a token: a lock file for each
# PKCS#11 library and token, in the one folder every release sees whatever
# its TMPDIR, or in the folder that LAUNCHER_TOKEN_LOCKS names (one that
# containers sharing a token all see). A token or HSM may serve one login at
# a time, and SoftHSM2 rewrites its token file at each.
TOKEN_LOCKS = "/tmp"
TOKEN_LOCKS_VARIABLE = "LAUNCHER_TOKEN_LOCKS"
TOKEN_LOCK_PREFIX = "launcher-release-token-"


class SigningError(Exception):
    """What stopped the signing, and how to mend it; nothing was written."""


@dataclasses.dataclass
class Options:
    """The signing's options, as sign.sh takes them."""
    module: str = ""
    key: str = ""
    cert_uri: str = ""
    cert_file: str = ""
    chain_file: str = ""
    pin_file: str = ""
    pin_env: str = ""
    pkcs12: str = ""
    password_file: str = ""
    password_env: str = ""
    timestamps: list = dataclasses.field(default_factory=list)
    timestamp_timeout: str = "30"
    ca_file: str = ""
    tsa_ca_file: str = ""
    description: str = ""
    accept_placeholders: bool = False


@dataclasses.dataclass
class Signed:
    """What a signing did: the timestamp server that answered, how long it
    took, the servers passed by and why, and the verdict on the copy."""
    server: str
    seconds: float
    passed_by: list
    verdict: signature.Verdict
    signer_checked: bool


def parse(argv):
    """(Options, IN, OUT) from sign.sh's arguments; SigningError for any
    that are not its own; None for --help."""
    options = Options()
    argv = list(argv)
    while argv and argv[0].startswith("-"):
        name = argv.pop(0)
        if name in ("-h", "--help"):
            return None
        if name == "--accept-placeholders":
            options.accept_placeholders = True
        elif name in VALUE_OPTIONS:
            if not argv:
                raise SigningError("%s takes a value (see --help)" % name)
            field = VALUE_OPTIONS[name]
            value = argv.pop(0)
            if field == "timestamps":
                options.timestamps.append(value)
            else:
                setattr(options, field, value)
        else:
            raise SigningError("unknown option %s (see --help)" % name)
    if len(argv) != 2:
        raise SigningError("give the program to sign and the signed copy to write: IN.exe OUT.exe")
    return options, pathlib.Path(argv[0]), pathlib.Path(argv[1])


class Secret:
    """The token's PIN or the PKCS#12 file's password: a file that only its
    owner may read, used as it is, or an environment variable's value,
    handed over through a pipe of its own for each call; or none."""

    def __init__(self, what, file, variable, file_option, env_option, optional=False):
        self.file, self.value = None, None
        if (file and variable) or (not file and not variable and not optional):
            raise SigningError("give the %s with exactly one of %s FILE and %s NAME" % (what, file_option, env_option))
        if file:
            path = pathlib.Path(file)
            if not os.access(path, os.R_OK) or not path.is_file():
                raise SigningError("cannot read the %s file: %s" % (what, file))
            mode = open_to_others(path)
            if mode:
                raise SigningError("the %s file %s may be read by others (mode %o): make it yours alone (chmod 600 "
                                   "'%s')" % (what, file, mode, file))
            if path.stat().st_size == 0:
                raise SigningError("the %s file %s is empty: put the %s in it" % (what, file, what))
            self.file = str(path)
        elif variable:
            if variable not in os.environ:
                raise SigningError("the environment variable %s is not set" % variable)
            if not os.environ[variable]:
                raise SigningError("the environment variable %s, which %s names for the %s, is empty (as CI gives a "
                                   "secret it does not have): set it" % (variable, env_option, what))
            self.value = os.environ[variable].encode()
            # Read from the pipe alone: no child sees the variable.
            processes.withhold(variable)

    def __bool__(self):
        return self.file is not None or self.value is not None

    def run(self, command, option="-readpass", prefix="", timeout=None, env=None):
        """|command| with |option| PREFIX+the secret's file appended, run
        (processes.run); without a secret, as it is."""
        if self.file is not None:
            return processes.run(command + [option, prefix + self.file], timeout=timeout, env=env)
        if self.value is None:
            return processes.run(command, timeout=timeout, env=env)
        read, write = os.pipe()
        try:
            # A PIN or password fits the pipe's buffer whole: written
            # before the reader starts, then the end it writes to closed.
            os.write(write, self.value)
            os.close(write)
            write = None
            return processes.run(command + [option, "%s/dev/fd/%d" % (prefix, read)], timeout=timeout,
                                 pass_fds=(read,), env=env)
        finally:
            os.close(read)
            if write is not None:
                os.close(write)


def uri_field(uri, name):
    """A field of a PKCS#11 URI, its percent-encoding undone, or ""."""
    found = re.search(r"(?:^pkcs11:|;)%s=([^;?]*)" % name, uri)
    return urllib.parse.unquote(found.group(1)) if found else ""


class Signer:
    """How the signing tool reaches the key: its arguments, the secret,
    and the certificate the copy must carry (a file of it, or none)."""

    def __init__(self, options, work, say=None):
        self.options = options
        self.work = pathlib.Path(work)
        self.say = say or (lambda line: None)
        self._listed = None
        if options.module:
            self._token(options)
        else:
            self._pkcs12(options, work)
        if options.chain_file:
            self.arguments += ["-ac", options.chain_file]

    def _token(self, options):
        if options.pkcs12 or options.password_file or options.password_env:
            raise SigningError("give either a token (--pkcs11-module) or a PKCS#12 file (--cert), not both")
        if not pathlib.Path(options.module).is_file():
            raise SigningError("no PKCS#11 library at %s: name your token's or HSM's library (its vendor's .so)"
                               % options.module)
        engines = re.search(r'^ENGINESDIR: "(.*)"$', processes.run(["openssl", "version", "-e"])[1], re.M)
        if not engines or not (pathlib.Path(engines.group(1)) / "pkcs11.so").is_file():
            raise SigningError("the PKCS#11 engine for OpenSSL is not installed (apt-get install "
                               "libengine-pkcs11-openssl)")
        if not options.key.startswith("pkcs11:"):
            raise SigningError("name the key on the token as a PKCS#11 URI (--key pkcs11:...): '%s'" % options.key)
        for uri in (options.key, options.cert_uri):
            if PIN_IN_URI.search(uri):
                raise SigningError("a URI on the command line carries no PIN: give it with --pin-file or --pin-env "
                                   "(%s)" % without_pin(uri))
        if bool(options.cert_uri) == bool(options.cert_file):
            raise SigningError("give the certificate with exactly one of --cert-uri CERT-URI and --cert-file CERT.pem")
        if options.cert_file and not pathlib.Path(options.cert_file).is_file():
            raise SigningError("no certificate file: %s" % options.cert_file)
        if options.cert_uri and not options.cert_uri.startswith("pkcs11:"):
            raise SigningError("name the certificate on the token as a PKCS#11 URI: '%s'" % options.cert_uri)
        self.secret = Secret("PIN", options.pin_file, options.pin_env, "--pin-file", "--pin-env", optional=True)
        self.arguments = ["osslsigncode", "sign", "-pkcs11module", options.module, "-key", options.key]
        self.arguments += ["-pkcs11cert", options.cert_uri] if options.cert_uri else ["-certs", options.cert_file]
        self.certificate = options.cert_file or None

    def _pkcs12(self, options, work):
        if options.key or options.cert_uri or options.cert_file or options.pin_file or options.pin_env:
            raise SigningError("a key on a token needs its library: --pkcs11-module LIBRARY")
        if not options.pkcs12 or not pathlib.Path(options.pkcs12).is_file():
            raise SigningError("no certificate (--cert CERT.p12, or a token with --pkcs11-module): '%s'"
                               % options.pkcs12)
        self.secret = Secret("password", options.password_file, options.password_env, "--password-file",
                             "--password-env")
        self.arguments = ["osslsigncode", "sign", "-pkcs12", options.pkcs12]
        # The certificate alone, no secret: the signed copy must carry it.
        self.certificate = None

    def check_key(self):
        """What can be known of the key before anything is signed, each
        problem a SigningError: the token reached and the PIN tried once
        (a real token locks after a few wrong ones), the key found on it
        and matching the certificate; or the PKCS#12 file opened with its
        password; and the certificate valid now and for signing code."""
        with self.token_turn():
            certificate = self._check_key()
        problem = signature.certificate_problem(certificate)
        if problem:
            raise SigningError(problem)

    def _check_key(self):
        """check_key()'s checks of the key: the certificate's file."""
        options = self.options
        if options.module:
            # Asked of the token before any login, so that nothing ever
            # prompts for a PIN, and a PIN is never silently not used.
            login = self.login_required()
            if login is True and not self.secret:
                raise SigningError("the token %s asks for a PIN at every login, and none is given: give it with "
                                   "--pin-file or --pin-env" % (uri_field(options.key, "token") or options.key))
            if login is False and self.secret:
                raise SigningError("the token %s logs in by itself (its library asks for no PIN, as cloud keys' "
                                   "do), so the PIN given would not be used: give none" % uri_field(options.key,
                                                                                                    "token"))
            certificate = pathlib.Path(options.cert_file) if options.cert_file else self.certificate_on_token()
            digest, signed = self.work / "key-check.digest", self.work / "key-check.signature"
            digest.write_bytes(os.urandom(32))
            # The engine loads the library the release file names.
            status, out, err = self.secret.run(
                ["openssl", "pkeyutl", "-engine", "pkcs11", "-keyform", "engine", "-inkey", options.key, "-sign",
                 "-pkeyopt", "digest:sha256", "-in", digest, "-out", signed], option="-passin", prefix="file:",
                env=dict(os.environ, PKCS11_MODULE_PATH=options.module), timeout=120)
            if status != 0:
                raise SigningError(self.key_problem(out + err, "while its key was checked"))
            status, out, err = processes.run(["openssl", "pkeyutl", "-verify", "-certin", "-inkey", certificate,
                                              "-pkeyopt", "digest:sha256", "-in", digest, "-sigfile", signed])
            if status != 0:
                raise SigningError(self.key_problem("key values mismatch", "while its key was checked"))
        else:
            certificate = self.work / "signer.pem"
            status, out, err = self.secret.run(["openssl", "pkcs12", "-in", options.pkcs12, "-nokeys", "-clcerts",
                                                "-out", certificate], option="-passin", prefix="file:")
            if status != 0:
                raise SigningError(self.key_problem(out + err, "while its key was checked"))
            # The certificate alone, no secret: the signed copy must carry it.
            self.certificate = certificate
        return certificate

    @contextlib.contextmanager
    def token_turn(self):
        """This signing's turn at the token, for the block: other releases
        and signings on this machine that use the same library and token
        wait for it (a lock in TOKEN_LOCKS, which a process that dies gives
        up with it). Without a token, nothing to wait for."""
        if not self.options.module:
            yield
            return
        # The library and the token, told apart from others of the same
        # label by its serial number, as its library lists it.
        token = uri_field(self.options.key, "token")
        serial = uri_field(self.options.key, "serial") or self.listed().get("serial num", "")
        name = hashlib.sha256(("%s\0%s\0%s" % (os.path.realpath(self.options.module), token, serial)).encode()
                              ).hexdigest()[:16]
        path = pathlib.Path(os.environ.get(TOKEN_LOCKS_VARIABLE) or TOKEN_LOCKS) / (
            "%s%s.lock" % (TOKEN_LOCK_PREFIX, name))
        try:
            # Read-only is enough to lock, so a lock file made by another
            # user serves too.
            handle = os.open(path, os.O_RDONLY | os.O_CREAT | os.O_CLOEXEC, 0o644)
        except OSError as error:
            raise SigningError("cannot take a turn at the token %s: %s" % (token, disk.problem(error, path)))
        try:
            try:
                fcntl.flock(handle, fcntl.LOCK_EX | fcntl.LOCK_NB)
            except BlockingIOError:
                self.say("waiting for the token %s, which another release or signing on this machine is using" %
                         token)
                fcntl.flock(handle, fcntl.LOCK_EX)
            yield
        finally:
            os.close(handle)

    def listed(self):
        """{field: value} of the token that --key names, as its library
        lists it without a login ("token flags", "serial num", ...); {}
        where it does not list it. Asked once."""
        if self._listed is None:
            self._listed = {}
            token = uri_field(self.options.key, "token")
            try:
                status, listing, _ = processes.run(["pkcs11-tool", "--module", self.options.module,
                                                    "--list-token-slots"], timeout=60)
            except OSError:
                status = None
            for slot in re.split(r"^Slot ", listing, flags=re.M)[1:] if status == 0 and token else []:
                fields = dict((name.strip(), value.rstrip()) for name, value in
                              re.findall(r"^\s+([a-z][a-z /]*?)\s*: (.*)$", slot, re.M))
                if fields.get("token label") == token:
                    self._listed = fields
                    break
        return self._listed

    def login_required(self):
        """Whether the token that --key names asks for a PIN at its login
        (its flag "login required"), as its library lists it without one;
        None where the library does not list it."""
        flags = self.listed().get("token flags")
        return None if flags is None else "login required" in flags

    def certificate_on_token(self):
        """The certificate that --cert-uri names, read from the token (a
        public object: no PIN), as a file."""
        token, label = uri_field(self.options.cert_uri, "token"), uri_field(self.options.cert_uri, "object")
        certificate = self.work / "token-certificate.der"
        status, _, _ = processes.run(["pkcs11-tool", "--module", self.options.module, "--token-label", token,
                                      "--read-object", "--type", "cert", "--label", label, "-o", certificate],
                                     timeout=60)
        if status != 0 or not certificate.is_file() or not certificate.stat().st_size:
            raise SigningError("no certificate on the token at %s" % self.options.cert_uri)
        return certificate

    def sign(self, program, out, timestamp=None, timeout=None):
        """Signs |program| as |out|, timestamped by the server |timestamp|
        where given: (exit status, or None when |timeout| ran out; what the
        signing tool said)."""
        command = self.arguments + ["-h", "sha256", "-in", program]
        if self.options.description:
            command += ["-n", self.options.description]
        if timestamp:
            command += ["-ts", timestamp]
        with self.token_turn():
            status, out_text, err = self.secret.run(command + ["-out", out], timeout=timeout)
        if status:
            # A full or read-only disk is named as such, not as the key's or
            # a server's fault.
            full = disk.full_or_read_only(pathlib.Path(out).parent)
            if full:
                raise SigningError("the signed copy could not be written: %s" % full)
        return status, out_text + err

    def key_problem(self, said, when):
        """What went wrong with the key, the certificate or the PIN, in a
        sentence; a token's own failure is said to have come |when|."""
        options = self.options
        if re.search(r"PIN incorrect|CKR_PIN_INCORRECT|CKR_PIN_LEN_RANGE", said):
            return "the token refused the PIN (wrong PIN)"
        if options.module and not self.secret and re.search(
                r"The private key was not found|CKR_USER_NOT_LOGGED_IN|login|UI_process|while reading strings", said):
            return ("the token refused to sign without a PIN (a token shows no private key at %s before a login): "
                    "give it with --pin-file or --pin-env, unless the token's library logs in by itself"
                    % options.key)
        if re.search(r"Unable to load module|Unable to load PKCS#11 module", said):
            detail = next((line for line in said.splitlines()
                           if "Unable to load" not in line and options.module in line), "")
            return "cannot load the PKCS#11 library %s: %s" % (options.module, detail)
        if "The private key was not found" in said or "object not found" in said:
            return "no private key on the token at %s" % options.key
        if "The certificate was not found" in said:
            return "no certificate on the token at %s" % options.cert_uri
        if "key values mismatch" in said and options.module and not self.token_has_public_key():
            return ("the token has no public-key object beside the private key %s, which OpenSSL's PKCS#11 engine "
                    "needs to use an ECDSA key (the certificate may well match it): put the key's public key on the "
                    "token with the private key's label and id (pkcs11-tool --write-object PUBLIC.der --type "
                    "pubkey --label ... --id ...)" % options.key)
        if "key values mismatch" in said:
            return "the certificate %s does not match the key %s" % (options.cert_file or options.cert_uri,
                                                                      options.key)
        if re.search(r"(?i:mac verify (failure|error))|Failed to parse PKCS#12|Invalid password", said):
            return "cannot open %s: wrong password, or not a PKCS#12 file" % options.pkcs12
        if options.module and TOKEN_FAILED.search(said):
            return token_failure(said, when)
        return "signing failed: %s" % " ".join(said.strip().splitlines()[-3:])

    def token_has_public_key(self):
        """Whether the token of --key holds a public-key object of the key's
        label: its public objects need no PIN to be listed."""
        token, label = uri_field(self.options.key, "token"), uri_field(self.options.key, "object")
        if not token or not label:
            return True
        status, listed, _ = processes.run(["pkcs11-tool", "--module", self.options.module, "--token-label", token,
                                           "--list-objects", "--type", "pubkey"], timeout=60)
        return status != 0 or "  label:      %s" % label in listed.splitlines()


def token_failure(said, when):
    """The token's failure that |said| shows, said to have come |when|."""
    detail = next(line.strip() for line in said.splitlines() if TOKEN_FAILED.search(line))
    return "the token failed %s (the token's error, not a timestamp server's): %s" % (when, detail)


def timestamp_problem(said, url):
    """What a timestamp server did instead of answering with a timestamp."""
    if NOT_REACHED.search(said):
        return "the timestamp server %s did not answer" % url
    detail = next((line for line in said.splitlines() if "unexpected content type" in line or "error" in line),
                  said.strip().splitlines()[-1] if said.strip() else "")
    return "the timestamp server %s did not answer with an RFC 3161 timestamp: %s" % (url, detail)


class ServersAsked:
    """Each timestamp server asked, at once and side by side, for a
    timestamp of a random digest, before anything is built or signed, so
    that a server that is down, misspelled or answers wrongly is named
    then, not after the build. judged() waits for the answers and verifies
    each; the servers are asked over HTTP from this process's threads (no
    child), each within the signing's timeout."""

    def __init__(self, options, work):
        self.options = options
        self.timeout = int(options.timestamp_timeout)
        self.query = pathlib.Path(work) / "timestamp-check.tsq"
        status, _, err = processes.run(["openssl", "ts", "-query", "-digest", os.urandom(32).hex(), "-sha256",
                                        "-cert", "-out", self.query])
        if status != 0:
            raise SigningError("cannot make a timestamp request to check the servers with: %s" % err.strip())
        query = self.query.read_bytes()
        self.answers = [None] * len(options.timestamps)
        self.threads = [threading.Thread(target=self._ask, args=(number, url, query), daemon=True)
                        for number, url in enumerate(options.timestamps)]
        for thread in self.threads:
            thread.start()

    def _ask(self, number, url, query):
        request = urllib.request.Request(url, data=query, headers={"Content-Type": "application/timestamp-query",
                                                                   "User-Agent": CHECK_AGENT})
        try:
            with urllib.request.urlopen(request, timeout=self.timeout) as answer:
                self.answers[number] = (answer.headers.get("Content-Type", ""), answer.read())
        except (OSError, ValueError, http.client.HTTPException) as error:
            self.answers[number] = error

    def judged(self):
        """(the servers whose timestamp verified, in their order; why each
        other was passed by)."""
        deadline = time.monotonic() + self.timeout + 1
        for thread in self.threads:
            thread.join(max(0, deadline - time.monotonic()))
        answering, passed_by = [], []
        for number, (url, answer) in enumerate(zip(self.options.timestamps, self.answers)):
            problem = self._problem(number, url, answer)
            if problem:
                passed_by.append(problem)
            else:
                answering.append(url)
        return answering, passed_by

    def _problem(self, number, url, answer):
        # No answer yet, or urllib's own time ran out (bare, or as a URLError's reason).
        reason = getattr(answer, "reason", answer)
        if answer is None or isinstance(reason, TimeoutError):
            return "the timestamp server %s did not answer within %d s" % (url, self.timeout)
        if isinstance(answer, urllib.error.HTTPError):
            return "the timestamp server %s answered with HTTP %d (%s), not a timestamp" % (
                url, answer.code, answer.reason)
        if isinstance(answer, Exception):
            return "the timestamp server %s did not answer: %s" % (url, getattr(reason, "strerror", None) or reason)
        kind, body = answer
        if kind.split(";")[0].strip().lower() != "application/timestamp-reply":
            return "the timestamp server %s did not answer with an RFC 3161 timestamp: it sent %s" % (
                url, kind or "no content type")
        reply = self.query.with_name("timestamp-check-%d.tsr" % number)
        reply.write_bytes(body)
        command = ["openssl", "ts", "-verify", "-queryfile", self.query, "-in", reply]
        command += ["-CAfile", self.options.tsa_ca_file or SYSTEM_ROOTS]
        status, out, err = processes.run(command)
        if status != 0:
            said = out + err
            found = re.search(r"Verify error:(.*)", said) or re.search(r"error:[^:]*:[^:]*:[^:]*:([^:\n]*)", said)
            detail = found.group(1).strip() if found else " ".join(said.split())[-300:]
            if not self.options.tsa_ca_file and signature.names_an_untrusted_root([detail]):
                detail += ": " + signature.UNTRUSTED_TIMESTAMP_ROOT
            return "the timestamp server %s answered with a timestamp that does not verify against %s: %s" % (
                url, self.options.tsa_ca_file or "the system's roots", detail)
        return None


def check_options(options):
    """What is checked of the signing's options and files before anything
    is built or signed, each as a SigningError."""
    if not shutil.which("osslsigncode"):
        raise SigningError("osslsigncode is not installed (apt-get install osslsigncode)")
    if not options.timestamps:
        raise SigningError("give a timestamp server (--timestamp URL): without one the signature ends with the "
                           "certificate, at most 460 days after it was issued, and the launcher then shows as "
                           "unsigned")
    if not re.fullmatch(r"[1-9][0-9]*", options.timestamp_timeout):
        raise SigningError("--timestamp-timeout takes a whole number of seconds: '%s'" % options.timestamp_timeout)
    for what, path in (("no chain file", options.chain_file), ("no such timestamp CA file", options.tsa_ca_file),
                       ("no such CA file", options.ca_file)):
        if path and not pathlib.Path(path).is_file():
            raise SigningError("%s: %s" % (what, path))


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


def checked_signer(options, work, say=None):
    """The Signer of |options|, its options and its key checked (one login,
    one PIN tried), working in the folder |work|; meanwhile each timestamp
    server is asked for a timestamp, and the signer keeps those whose
    timestamp verified (Signer.timestamps). |say|(line) is told of each
    server passed by."""
    check_options(options)
    signer = Signer(options, work, say)
    asked = ServersAsked(options, work)
    signer.check_key()
    signer.timestamps, passed_by = asked.judged()
    if not signer.timestamps:
        raise SigningError("no timestamp server answered with a timestamp that verifies, so nothing was built or "
                           "signed: %sadd a server that answers with one" % "".join(
                               problem + "; " for problem in passed_by))
    for problem in passed_by:
        signer.say("%s: it is left out" % problem)
    return signer


def sign_copy(options, program, out, say=None, signer=None):
    """Signs, timestamps and verifies a copy of |program| and writes it as
    |out|, whole, readable by all, only when all of it succeeded; returns
    Signed. |signer|, from checked_signer(), is one whose key was checked
    already; without it the key is checked first. |say|(line) is told of
    each server passed by, and of a folder made. SigningError tells what
    stopped it."""
    say = say or (lambda line: None)
    with contextlib.ExitStack() as stack:
        if signer is None:
            work = pathlib.Path(stack.enter_context(tempfile.TemporaryDirectory(prefix="sign.")))
            check_program(options, program, out)
            signer = checked_signer(options, work, say)
        else:
            check_program(options, program, out)
        work = pathlib.Path(tempfile.mkdtemp(prefix="copy.", dir=signer.work))
        stack.callback(shutil.rmtree, work, ignore_errors=True)
        expected = signature.certificate_hash(signer.certificate) if signer.certificate else None

        def verdict_on(copy):
            return signature.verify(copy, program, options.ca_file or None, options.tsa_ca_file or None,
                                    signer_hash=expected)

        # The key is tried first without a timestamp, so that a key problem
        # is told as such and not as every server's.
        status, said = signer.sign(program, work / "untimed.exe")
        if status != 0:
            raise SigningError(signer.key_problem(said, "at the signature without a timestamp, which comes first"))
        # Public timestamp servers are sometimes down, one may take the
        # request and never answer, and one may answer with a timestamp that
        # does not verify (its authority, its clock): each is given a bounded
        # time, in turn, and judged on its own answer.
        signed, passed_by = work / "signed.exe", []
        for number, url in enumerate(signer.timestamps):
            signed.unlink(missing_ok=True)
            started = time.monotonic()
            status, said = signer.sign(program, signed, url, timeout=int(options.timestamp_timeout))
            took = time.monotonic() - started
            if status == 0:
                verdict = verdict_on(signed)
                if not verdict.problems:
                    break
                if verdict.problems != verdict.timestamp_problems:
                    raise SigningError("the signed copy does not verify, so it is not written:\n%s" % "\n".join(
                        "  " + problem for problem in verdict.problems))
                passed_by.append("the timestamp server %s answered with a timestamp that does not verify: %s" % (
                    url, "; ".join(verdict.problems)))
            elif status is None:
                passed_by.append("the timestamp server %s did not answer within %s s" % (
                    url, options.timestamp_timeout))
            elif TOKEN_FAILED.search(said):
                # The token's own failure, at this signature: never the server's.
                raise SigningError(token_failure(said, "at the signature to be timestamped by %s" % url))
            else:
                passed_by.append(timestamp_problem(said, url))
            if number + 1 < len(signer.timestamps):
                say("%s; trying the next server" % passed_by[-1])
        else:
            raise SigningError("no timestamp that verifies: %sadd a server that answers with one" % "".join(
                problem + "; " for problem in passed_by))
        write_whole(signed, out, say)
    return Signed(url, took, passed_by, verdict, expected is not None)


def write_whole(signed, out, say):
    """Copies |signed| beside |out| first, then renames it over |out| in one
    step, readable by all: |out| is never half written, even on a full disk.
    Makes |out|'s folder where it is missing, readable by all too."""
    folder = out.parent
    if not folder.is_dir():
        try:
            folder.mkdir(parents=True)
            disk.set_mode(folder, 0o755)
        except OSError as error:
            raise SigningError("cannot make the folder for the signed copy: %s" % disk.problem(error, folder))
        say("Made the folder %s for the signed copy" % folder)
    try:
        handle, partial = tempfile.mkstemp(prefix=".sign.", dir=folder)
        os.close(handle)
    except OSError as error:
        raise SigningError("cannot write the signed copy: %s" % disk.problem(error, folder))
    try:
        try:
            shutil.copyfile(signed, partial)
            disk.set_mode(partial, 0o644)
        except OSError as error:
            raise SigningError("cannot write the signed copy: %s" % disk.problem(error, folder))
        try:
            os.replace(partial, out)
        except OSError as error:
            raise SigningError("cannot write the signed copy: %s" % disk.problem(error, out))
    finally:
        if os.path.exists(partial):
            os.unlink(partial)


def main(argv):
    """sign.sh's command line."""
    def say(line):
        print("sign.sh: %s" % line, file=sys.stderr)

    processes.stop_on_signals()
    try:
        parsed = parse(argv)
        if parsed is None:
            print(USAGE, end="")
            return 0
        options, program, out = parsed
        done = sign_copy(options, program, out, say=lambda line: (
            print(line) if line.startswith("Made the folder") else say(line)))
    except SigningError as error:
        say(str(error))
        return 1
    except (KeyboardInterrupt, processes.Interrupted):
        say("stopped; no signed copy was written")
        return 130
    print("Timestamped by %s in %.2f s" % (done.server, done.seconds))
    print("Signed, timestamped and verified: %s" % out)
    print("  %s" % signature.described(done.verdict.facts, program, done.signer_checked))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))

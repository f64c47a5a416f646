"""What the signing tests need besides the signing tool: throwaway
certificates, a token standing in for a publisher's (SoftHSM2, reached
through its PKCS#11 library, as a vendor's token or HSM is), and an RFC 3161
timestamp server on 127.0.0.1 (OpenSSL's `ts -reply` answers each request)
that the test starts and ends."""

import contextlib
import http.server
import os
import pathlib
import shutil
import subprocess
import sys
import tempfile
import threading

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[2] / "publishing"))  # the publisher's tools
import timestamp_servers  # noqa: E402

SOFTHSM_MODULE = "/usr/lib/softhsm/libsofthsm2.so"
# Records each call's arguments, one line a call, then runs the real tool.
RECORDING_SHIM = """#!/bin/sh
printf '%s\\n' "$*" >>"{log}"
exec {real} "$@"
"""
TOKEN_LABEL = "title signing"
KEY_LABEL = "publisher key"
SO_PIN = "87654321"


def run(command, **kwargs):
    return subprocess.run([str(part) for part in command], capture_output=True, text=True, **kwargs)


def must(result, what):
    if result.returncode != 0:
        raise SystemExit("cannot %s: %s%s" % (what, result.stdout, result.stderr))
    return result


def private_file(path, text, mode=0o600):
    """|path| holding |text|, readable by its owner alone, as a publisher
    keeps a PIN or a password (or of another |mode|); returns it."""
    path = pathlib.Path(path)
    path.touch(mode=0o600)
    path.chmod(0o600)
    path.write_text(text)
    path.chmod(mode)
    return path


# A fixed author and time, so that the same sources give the same commit,
# and the same build record, in every test.
COMMITTER = {"GIT_AUTHOR_NAME": "Launcher tests", "GIT_AUTHOR_EMAIL": "tests@launcher.invalid",
             "GIT_AUTHOR_DATE": "2026-01-01T00:00:00Z", "GIT_COMMITTER_NAME": "Launcher tests",
             "GIT_COMMITTER_EMAIL": "tests@launcher.invalid", "GIT_COMMITTER_DATE": "2026-01-01T00:00:00Z"}


def committed_copy(source, checkout):
    """A clone of the sources at |source| as they are now, changes not yet
    committed included, at |checkout|: a publisher's clone, whose one
    commit holds them all, and which releases."""
    # Byte-code caches are the running tests' own, not the sources'.
    shutil.copytree(source, checkout, ignore=shutil.ignore_patterns(".git", "build", "__pycache__"))
    env = dict(os.environ, **COMMITTER)
    for command in (["git", "-c", "init.defaultBranch=main", "init", "-q"], ["git", "add", "-A"],
                    ["git", "commit", "-q", "--no-gpg-sign", "-m", "The sources as the test found them"]):
        must(run(command, cwd=checkout, env=env), "commit the copied sources")
    return checkout


def recording_shims(folder, tools, shim=RECORDING_SHIM, path=None, log=None, **fields):
    """A folder of shims for |tools| to put first on PATH, each recording
    its calls' arguments (or doing what |shim| does, a text whose {log},
    {real} and {tool} and the other |fields| are filled in) in |log| (else
    a file of the folder's), then running the tool found on |path| (else
    PATH); returns it and the file the calls go to."""
    folder = pathlib.Path(folder)
    folder.mkdir()
    calls = pathlib.Path(log) if log else folder / "calls.txt"
    for tool in tools:
        written = folder / tool
        written.write_text(shim.format(log=calls, real=shutil.which(tool, path=path), tool=tool, **fields))
        written.chmod(0o755)
    return folder, calls


# renameat2(2) as a file system that cannot exchange two folders answers it
# (exFAT, FAT, network shares, WSL's Windows drives): any flag, EINVAL.
NO_EXCHANGE_SOURCE = r"""
#define _GNU_SOURCE
#include <errno.h>
#include <sys/syscall.h>
#include <unistd.h>
int renameat2(int from_dir, const char *from, int to_dir, const char *to, unsigned int flags) {
  if (flags != 0) {
    errno = EINVAL;
    return -1;
  }
  return syscall(SYS_renameat2, from_dir, from, to_dir, to, 0);
}
"""


def no_exchange(folder):
    """The environment of a program whose file system cannot exchange two
    folders in one step: a library preloaded in |folder| answers every
    renameat2 with a flag as such a file system does."""
    folder.mkdir(parents=True, exist_ok=True)
    (folder / "no_exchange.c").write_text(NO_EXCHANGE_SOURCE)
    must(run(["cc", "-shared", "-fPIC", "-o", folder / "no_exchange.so", folder / "no_exchange.c"]),
         "build the library that refuses an exchange")
    return {"LD_PRELOAD": str(folder / "no_exchange.so")}


# A PKCS#11 library over SoftHSM2's that serves one session at a time, as
# many USB tokens do: while a process holds a session (a lock on the file
# beside the library, LIBRARY.session-lock, which the process holds from
# its first session until its last is closed, or it ends), every other
# process asking for one is answered CKR_SESSION_COUNT.
ONE_SESSION_SOURCE = r"""
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <unistd.h>

typedef unsigned long CK_RV;
typedef CK_RV (*Function)(void);
struct FunctionList {
  unsigned char major, minor;
  Function functions[68];
};
enum { FINALIZE = 1, GET_FUNCTION_LIST = 3, OPEN_SESSION = 12, CLOSE_SESSION = 13, CLOSE_ALL_SESSIONS = 14 };
#define CKR_SESSION_COUNT 0xB1UL

static struct FunctionList *real;
static struct FunctionList shim;
static int lock_fd = -1;
static int sessions;

static int take_token(void) {
  if (sessions > 0)
    return 1;
  if (lock_fd < 0) {
    Dl_info info;
    char path[4096];
    dladdr((void *)take_token, &info);
    snprintf(path, sizeof path, "%s.session-lock", info.dli_fname);
    lock_fd = open(path, O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  }
  return lock_fd >= 0 && flock(lock_fd, LOCK_EX | LOCK_NB) == 0;
}

static void let_go(void) {
  if (lock_fd >= 0)
    flock(lock_fd, LOCK_UN);
}

static CK_RV open_session(unsigned long slot, unsigned long flags, void *application, void *notify,
                          unsigned long *session) {
  if (!take_token())
    return CKR_SESSION_COUNT;
  CK_RV rv = ((CK_RV(*)(unsigned long, unsigned long, void *, void *, unsigned long *))real->functions[OPEN_SESSION])(
      slot, flags, application, notify, session);
  if (rv == 0)
    ++sessions;
  else if (sessions == 0)
    let_go();
  return rv;
}

static CK_RV close_session(unsigned long session) {
  CK_RV rv = ((CK_RV(*)(unsigned long))real->functions[CLOSE_SESSION])(session);
  if (rv == 0 && sessions > 0 && --sessions == 0)
    let_go();
  return rv;
}

static CK_RV close_all_sessions(unsigned long slot) {
  CK_RV rv = ((CK_RV(*)(unsigned long))real->functions[CLOSE_ALL_SESSIONS])(slot);
  sessions = 0;
  let_go();
  return rv;
}

static CK_RV finalize(void *reserved) {
  CK_RV rv = ((CK_RV(*)(void *))real->functions[FINALIZE])(reserved);
  sessions = 0;
  let_go();
  return rv;
}

CK_RV C_GetFunctionList(struct FunctionList **list) {
  if (!real) {
    void *library = dlopen(SOFTHSM, RTLD_NOW | RTLD_LOCAL);
    CK_RV (*get)(struct FunctionList **) = library ? (CK_RV(*)(struct FunctionList **))dlsym(library, "C_GetFunctionList") : 0;
    if (!get || get(&real) != 0)
      return 5; /* CKR_GENERAL_ERROR */
    shim = *real;
    shim.functions[FINALIZE] = (Function)finalize;
    shim.functions[GET_FUNCTION_LIST] = (Function)C_GetFunctionList;
    shim.functions[OPEN_SESSION] = (Function)open_session;
    shim.functions[CLOSE_SESSION] = (Function)close_session;
    shim.functions[CLOSE_ALL_SESSIONS] = (Function)close_all_sessions;
  }
  *list = &shim;
  return 0;
}
"""


def one_session_module(folder):
    """The library of ONE_SESSION_SOURCE, built in |folder|: (its path, the
    file a process holding a session locks)."""
    folder = pathlib.Path(folder)
    folder.mkdir(parents=True, exist_ok=True)
    (folder / "one_session.c").write_text(ONE_SESSION_SOURCE)
    library = folder / "libone-session-token.so"
    must(run(["cc", "-shared", "-fPIC", "-DSOFTHSM=\"%s\"" % SOFTHSM_MODULE, "-o", library,
              folder / "one_session.c", "-ldl"]), "build the token that serves one session at a time")
    return library, pathlib.Path(str(library) + ".session-lock")


def make_certificate(folder, name, days, usage="codeSigning", subject="Launcher test publisher", not_before_days=0):
    """A self-signed certificate of |days| from now and its key, as PEM
    files: (key, certificate); valid from |not_before_days| ago."""
    key, pem = folder / (name + ".key"), folder / (name + ".pem")
    back = ["faketime", "-f", "-%dd" % not_before_days] if not_before_days else []
    must(run(back + ["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", pem,
                     "-days", str(days + not_before_days), "-subj", "/CN=" + subject,
                     "-addext", "extendedKeyUsage=critical," + usage,
                     "-addext", "keyUsage=critical,digitalSignature"]), "make a certificate")
    return key, pem


# Extensions of each level of a public authority's chain.
AUTHORITY = ("basicConstraints=critical,CA:TRUE", "keyUsage=critical,keyCertSign,cRLSign")
CODE_SIGNING = ("basicConstraints=critical,CA:FALSE", "keyUsage=critical,digitalSignature",
                "extendedKeyUsage=critical,codeSigning")


def make_chain(folder, days=1):
    """A certificate chain of three levels, as public authorities issue
    them: a root, an intermediate it signs, and a code-signing certificate
    of |days| that the intermediate signs. Returns {"root", "intermediate",
    "leaf", "leaf_key"}: PEM files, the leaf's without the others."""
    folder = pathlib.Path(folder)
    folder.mkdir(parents=True, exist_ok=True)
    made = {}
    issuer = None
    for level, subject, extensions, level_days in (("root", "Launcher test root", AUTHORITY, 30),
                                                   ("intermediate", "Launcher test intermediate", AUTHORITY, 30),
                                                   ("leaf", "Launcher test publisher", CODE_SIGNING, days)):
        key, pem = folder / (level + ".key"), folder / (level + ".pem")
        extension_file = folder / (level + ".ext")
        extension_file.write_text("\n".join(extensions) + "\n")
        if issuer is None:
            must(run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", pem,
                      "-days", str(level_days), "-subj", "/CN=" + subject] +
                     [part for extension in extensions for part in ("-addext", extension)]), "make a root")
        else:
            request = folder / (level + ".csr")
            must(run(["openssl", "req", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", request,
                      "-subj", "/CN=" + subject]), "make a request")
            must(run(["openssl", "x509", "-req", "-in", request, "-CA", issuer[1], "-CAkey", issuer[0],
                      "-set_serial", str(len(made) + 1), "-days", str(level_days), "-extfile", extension_file,
                      "-out", pem]), "issue a certificate")
        made[level], issuer = pem, (key, pem)
    made["leaf_key"] = folder / "leaf.key"
    return made


@contextlib.contextmanager
def hanging_server():
    """A server on 127.0.0.1 that takes each connection and never answers,
    for the block: a timestamp server that has stalled. Yields its URL."""
    import socket
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(8)
    held, stop = [], threading.Event()

    def hold():
        listener.settimeout(0.2)
        while not stop.is_set():
            with contextlib.suppress(OSError):
                held.append(listener.accept()[0])

    thread = threading.Thread(target=hold, daemon=True)
    thread.start()
    try:
        yield "http://127.0.0.1:%d" % listener.getsockname()[1]
    finally:
        stop.set()
        thread.join()
        for connection in held:
            connection.close()
        listener.close()


class Token:
    """A SoftHSM2 token of its own in |folder|, holding a key and its
    certificate; its PIN in a file, as a publisher keeps it."""

    def __init__(self, folder, key, certificate, pin):
        self.folder = pathlib.Path(folder)
        (self.folder / "tokens").mkdir(parents=True, exist_ok=True)
        self.config = self.folder / "softhsm2.conf"
        self.config.write_text("directories.tokendir = %s\nobjectstore.backend = file\nlog.level = ERROR\n"
                               % (self.folder / "tokens"))
        # Releases with this token take turns at it through locks of the
        # test's own, not in /tmp.
        (self.folder / "locks").mkdir(exist_ok=True)
        self.env = dict(os.environ, SOFTHSM2_CONF=str(self.config), LAUNCHER_TOKEN_LOCKS=str(self.folder / "locks"))
        self.pin_file = private_file(self.folder / "pin", pin)
        must(run(["softhsm2-util", "--init-token", "--free", "--label", TOKEN_LABEL, "--so-pin", SO_PIN,
                  "--pin", pin], env=self.env), "make a token")
        pkcs8 = self.folder / "key.p8"
        must(run(["openssl", "pkcs8", "-topk8", "-nocrypt", "-in", key, "-out", pkcs8]), "convert the key")
        must(run(["softhsm2-util", "--import", pkcs8, "--token", TOKEN_LABEL, "--label", KEY_LABEL, "--id", "01",
                  "--pin", pin], env=self.env), "import the key")
        pkcs8.unlink()
        der = self.folder / "cert.der"
        must(run(["openssl", "x509", "-in", certificate, "-outform", "DER", "-out", der]), "convert the certificate")
        must(run(["pkcs11-tool", "--module", SOFTHSM_MODULE, "--token-label", TOKEN_LABEL, "--login", "--pin", pin,
                  "--write-object", der, "--type", "cert", "--label", KEY_LABEL, "--id", "01"], env=self.env),
             "put the certificate on the token")

    def copy(self, folder):
        """A token of its own in |folder|, holding what this one holds now:
        the environment that reaches it."""
        folder = pathlib.Path(folder)
        shutil.copytree(self.folder / "tokens", folder / "tokens")
        config = folder / "softhsm2.conf"
        config.write_text(self.config.read_text().replace(str(self.folder / "tokens"), str(folder / "tokens")))
        return {"SOFTHSM2_CONF": str(config)}

    @staticmethod
    def uri(kind, label=KEY_LABEL):
        return "pkcs11:token=%s;object=%s;type=%s" % (TOKEN_LABEL.replace(" ", "%20"), label.replace(" ", "%20"),
                                                     kind)


TSA_CONFIG = """[ tsa ]
default_tsa = tsa_config
[ tsa_config ]
serial = {serial}
crypto_device = builtin
signer_cert = {folder}/tsa.pem
certs = {folder}/tsa-chain.pem
signer_key = {folder}/tsa.key
signer_digest = sha256
default_policy = 1.2.3.4.1
digests = sha256, sha384, sha512
accuracy = secs:1
ordering = yes
tsa_name = yes
ess_cert_id_chain = no
ess_cert_id_alg = sha256
"""


TIMESTAMPING = ("basicConstraints=critical,CA:FALSE", "keyUsage=critical,digitalSignature",
                "extendedKeyUsage=critical,timeStamping")


def make_timestamp_authority(folder, intermediate=False):
    """A timestamp authority as public ones are: a root
    (folder/tsa-root.pem, "Launcher test timestamp root") that issues the
    certificate the server signs with (folder/tsa.pem, "Launcher test
    timestamps"), or, with |intermediate|, issues an intermediate
    ("Launcher test timestamp intermediate") that issues it; the server's
    answers carry the chain below the root."""
    root_key, root = folder / "tsa-root.key", folder / "tsa-root.pem"
    must(run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", root_key, "-out", root,
              "-days", "30", "-subj", "/CN=Launcher test timestamp root"] +
             [part for extension in AUTHORITY for part in ("-addext", extension)]), "make a timestamp root")
    issuer, chain = (root_key, root), []
    levels = [("tsa-intermediate", "Launcher test timestamp intermediate", AUTHORITY)] if intermediate else []
    for name, subject, extensions in levels + [("tsa", "Launcher test timestamps", TIMESTAMPING)]:
        request, extension_file = folder / (name + ".csr"), folder / (name + ".ext")
        extension_file.write_text("\n".join(extensions) + "\n")
        must(run(["openssl", "req", "-newkey", "rsa:2048", "-nodes", "-keyout", folder / (name + ".key"), "-out",
                  request, "-subj", "/CN=" + subject]), "make a timestamp request")
        must(run(["openssl", "x509", "-req", "-in", request, "-CA", issuer[1], "-CAkey", issuer[0], "-set_serial",
                  str(7 + len(chain)), "-days", "30", "-extfile", extension_file, "-out", folder / (name + ".pem")]),
             "issue a timestamp certificate")
        issuer = (folder / (name + ".key"), folder / (name + ".pem"))
        chain.insert(0, folder / (name + ".pem"))
    (folder / "tsa-chain.pem").write_text("".join(path.read_text() for path in chain))


@contextlib.contextmanager
def timestamp_server(folder, answers_timestamps=True, clock=None, chained=False, stalls_signing=False, delay=0):
    """An HTTP server on 127.0.0.1, a free port, for the block: it answers
    each RFC 3161 request with a timestamp signed by a throwaway TSA
    certificate (folder/tsa.pem; self-signed, or with |chained| issued by
    the root folder/tsa-root.pem; with |chained| "intermediate", through an
    intermediate), or, when |answers_timestamps| is false,
    with a web page. |clock|, a faketime offset such as "-400d", sets the
    server's clock off by that much. With |stalls_signing|, it answers the
    release's check of the servers (known by its User-Agent) and holds
    every other request unanswered: a server that stalled after the check;
    where |stalls_signing| is a path, the server makes that file once it
    holds a request, for a test to wait on. With |delay|, each answer takes
    that many seconds more: a slow server, not a stalled one. Yields its
    URL."""
    folder = pathlib.Path(folder)
    folder.mkdir(parents=True, exist_ok=True)
    if answers_timestamps and not (folder / "tsa.pem").exists():
        if chained:
            make_timestamp_authority(folder, intermediate=chained == "intermediate")
        else:
            # Valid a year and a half back too, so that a clock set back
            # still signs within its certificate's life.
            make_certificate(folder, "tsa", 30, usage="timeStamping", subject="Launcher test timestamps",
                             not_before_days=600 if clock else 0)
            shutil.copy(folder / "tsa.pem", folder / "tsa-chain.pem")
    stopping = threading.Event()

    class Answer(http.server.BaseHTTPRequestHandler):
        def do_POST(self):
            query = self.rfile.read(int(self.headers.get("Content-Length", 0)))
            if stalls_signing and self.headers.get("User-Agent") != timestamp_servers.CHECK_AGENT:
                if stalls_signing is not True:
                    pathlib.Path(stalls_signing).touch()
                stopping.wait()
                return
            stopping.wait(delay)
            if answers_timestamps:
                kind, reply = "application/timestamp-reply", self.timestamp(query)
            else:
                kind, reply = "text/html", b"<html><body>Service unavailable</body></html>"
            self.send_response(200 if reply else 500)
            self.send_header("Content-Type", kind)
            self.send_header("Content-Length", str(len(reply)))
            self.end_headers()
            # A client that gave up on a page that is no timestamp has gone.
            with contextlib.suppress(BrokenPipeError, ConnectionResetError):
                self.wfile.write(reply)

        @staticmethod
        def timestamp(query):
            # Each answer with a serial number file of its own: answers to
            # releases asking at once are made at once, none waiting for
            # another's, so that a release's time is the server's alone.
            with tempfile.TemporaryDirectory() as scratch:
                scratch = pathlib.Path(scratch)
                request, reply, config = scratch / "request", scratch / "reply", scratch / "tsa.cnf"
                request.write_bytes(query)
                (scratch / "serial").write_text("%016x\n" % int.from_bytes(os.urandom(8), "big"))
                config.write_text(TSA_CONFIG.format(folder=folder, serial=scratch / "serial"))
                done = run((["faketime", "-f", clock] if clock else []) +
                           ["openssl", "ts", "-reply", "-config", config, "-queryfile", request, "-out", reply])
                return reply.read_bytes() if done.returncode == 0 else b""

        def log_message(self, *args):
            pass

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Answer)
    thread = threading.Thread(target=server.serve_forever, daemon=True)
    thread.start()
    try:
        yield "http://127.0.0.1:%d" % server.server_address[1]
    finally:
        stopping.set()
        server.shutdown()
        server.server_close()
        thread.join()


SYSTEM_BUNDLE = "/etc/ssl/certs/ca-certificates.crt"


def as_if_the_system_trusted(pem, folder, command):
    """|command| run where the system's certificates also hold |pem|, as
    they hold a public timestamp authority's root: in a mount namespace of
    its own, the system's bundle seen with |pem| added (root only)."""
    bundle = pathlib.Path(folder) / "system-bundle.pem"
    bundle.write_text(pathlib.Path(SYSTEM_BUNDLE).read_text() + pathlib.Path(pem).read_text())
    return ["unshare", "--mount", "sh", "-c", 'mount --bind "$0" %s && exec "$@"' % SYSTEM_BUNDLE, str(bundle)] + \
        [str(part) for part in command]


def processes_with(text, where="cmdline"):
    """The processes, this one aside, whose command line (or, with |where|
    "environ", environment) holds |text|."""
    found = []
    for entry in pathlib.Path("/proc").iterdir():
        if entry.name.isdigit() and int(entry.name) != os.getpid():
            try:
                if text.encode() in (entry / where).read_bytes():
                    found.append(int(entry.name))
            except OSError:
                continue
    return found


def token_sections(token, timestamps, pin_env, version):
    """The [title] and [signing] sections of a release file for the title
    folder's packages/, title.ico and pki/ (a chain and the timestamp
    authority's root, timestamps.pem), the key on |token|, the PIN from the
    variable |pin_env|."""
    return {
        "title": {"packages": "packages", "icon": "title.ico", "output_name": "Vek2demo", "version": version,
                  "company_name": "Ulk Games", "copyright": "Copyright 2026 Ulk Games"},
        "signing": {"pkcs11_module": SOFTHSM_MODULE, "key": token.uri("private"), "cert_file": "pki/leaf.pem",
                    "chain_file": "pki/intermediate.pem", "pin_env": pin_env, "timestamps": timestamps,
                    "ca_file": "pki/root.pem", "tsa_ca_file": "pki/timestamps.pem"},
    }


def closed_port_url():
    """A URL on 127.0.0.1 where nothing listens: a server that does not answer."""
    import socket
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        port = probe.getsockname()[1]
    return "http://127.0.0.1:%d" % port

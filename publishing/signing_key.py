"""The key that signs: on a token (pkcs11_token.py) or in a PKCS#12 file,
reached by the signing tool (osslsigncode) and by OpenSSL with the secret
the options give (signing_secret.py). It is checked before anything is
signed, and each failure is told in a sentence of its own cause: the PIN,
the library, the key, the certificate, the token itself.
"""

import contextlib
import os
import pathlib
import re

import disk
import pkcs11_token
import processes
import signature
import signing_options
import signing_secret
from signing_options import SigningError


class Signer:
    """How the signing tool reaches the key: its arguments, the secret,
    and the certificate the copy must carry (a file of it, or none),
    working in the folder |work|."""

    def __init__(self, options, work):
        signing_options.check(options)
        # Before the first child below: none may see a secret's variable,
        # whichever tool signs.
        signing_secret.withhold_variables(options)
        self.options = options
        self.work = pathlib.Path(work)
        self.timestamps = list(options.timestamps)
        if signing_options.way(options) == signing_options.TOKEN:
            engines = re.search(r'^ENGINESDIR: "(.*)"$', processes.run(["openssl", "version", "-e"])[1], re.M)
            if not engines or not (pathlib.Path(engines.group(1)) / "pkcs11.so").is_file():
                raise SigningError("the PKCS#11 engine for OpenSSL is not installed (apt-get install "
                                   "libengine-pkcs11-openssl)")
            self.token = pkcs11_token.Token(options)
            self.secret = signing_secret.Secret(options, signing_options.PIN)
            self.arguments = ["osslsigncode", "sign", "-pkcs11module", options.pkcs11_module, "-key", options.key]
            self.arguments += ["-pkcs11cert", options.cert_uri] if options.cert_uri else ["-certs", options.cert_file]
            self.certificate = options.cert_file or None
        else:
            self.token = None
            self.secret = signing_secret.Secret(options, signing_options.PASSWORD)
            self.arguments = ["osslsigncode", "sign", "-pkcs12", options.pkcs12]
            # Read from the file once its password is tried (check_key).
            self.certificate = None
        if options.chain_file:
            self.arguments += ["-ac", options.chain_file]

    def turn(self):
        """This signing's turn at the token, for a block; without a token,
        nothing to wait for."""
        return self.token.turn() if self.token else contextlib.nullcontext()

    def check_login(self):
        """The PIN given where the token asks for one, and only there: asked
        of the token before any login, so that nothing ever prompts for a
        PIN, and a PIN is never silently not used."""
        if self.token is None:
            return
        login = self.token.login_required()
        if login is True and not self.secret:
            raise SigningError("the token %s asks for a PIN at every login, and none is given: give it with "
                               "--pin-file or --pin-env" % (self.token.label or self.options.key))
        if login is False and self.secret:
            raise SigningError("the token %s logs in by itself (its library asks for no PIN, as cloud keys' do), "
                               "so the PIN given would not be used: give none" % self.token.label)

    def check_key(self):
        """The key reached and matching the certificate, before anything is
        signed: on a token, the PIN tried once (a real token locks after a
        few wrong ones) with a test signature, checked with the
        certificate; a PKCS#12 file opened with its password, and its
        certificate taken out. Returns the certificate's file."""
        options = self.options
        with self.turn():
            if self.token is None:
                certificate = self.work / "signer.pem"
                status, out, err = self.secret.run(["openssl", "pkcs12", "-in", options.pkcs12, "-nokeys",
                                                    "-clcerts", "-out", certificate], option="-passin",
                                                   prefix="file:")
                if status != 0:
                    raise SigningError(self.key_problem(out + err, "while its key was checked"))
                # The certificate alone, no secret: the signed copy must carry it.
                self.certificate = certificate
                return certificate
            certificate = pathlib.Path(options.cert_file) if options.cert_file else self.token.certificate(
                options.cert_uri, self.work)
            digest, signed = self.work / "key-check.digest", self.work / "key-check.signature"
            digest.write_bytes(os.urandom(32))
            # The engine loads the library the options name.
            status, out, err = self.token.run(lambda seconds: self.secret.run(
                ["openssl", "pkeyutl", "-engine", "pkcs11", "-keyform", "engine", "-inkey", options.key, "-sign",
                 "-pkeyopt", "digest:sha256", "-in", digest, "-out", signed], option="-passin", prefix="file:",
                env=dict(os.environ, PKCS11_MODULE_PATH=options.pkcs11_module), timeout=seconds),
                "while its key was checked", engine=True)
        if status != 0:
            raise SigningError(self.key_problem(out + err, "while its key was checked"))
        status, out, err = processes.run(["openssl", "pkeyutl", "-verify", "-certin", "-inkey", certificate,
                                          "-pkeyopt", "digest:sha256", "-in", digest, "-sigfile", signed])
        if status != 0:
            raise SigningError(self.key_problem("key values mismatch", "while its key was checked"))
        return certificate

    def sign(self, program, out):
        """Signs |program| as |out|, without a timestamp (timestamp_servers
        adds one to the signed copy, without the key): (exit status, what
        the signing tool said); SigningError where a token did not answer
        within its wait, or the disk filled."""
        command = self.arguments + ["-h", "sha256", "-in", program]
        if self.options.description:
            command += ["-n", self.options.description]
        command += ["-out", out]
        when = "at the signature"
        with self.turn():
            if self.token:
                status, out_text, err = self.token.run(lambda seconds: self.secret.run(command, timeout=seconds),
                                                       when, engine=True)
            else:
                status, out_text, err = self.secret.run(command)
        if status:
            disk.refuse_if_full(pathlib.Path(out).parent, signing_options.WriteError,
                                "the signed copy could not be written")
        return status, out_text + err

    def key_problem(self, said, when):
        """What went wrong with the key, the certificate or the PIN, in a
        sentence; a token's own failure is said to have come |when|."""
        options = self.options
        if re.search(r"PIN incorrect|CKR_PIN_INCORRECT|CKR_PIN_LEN_RANGE", said):
            return "the token refused the PIN (wrong PIN)"
        if self.token and not self.secret and re.search(
                r"The private key was not found|CKR_USER_NOT_LOGGED_IN|login|UI_process|while reading strings", said):
            return ("the token refused to sign without a PIN (a token shows no private key at %s before a login): "
                    "give it with --pin-file or --pin-env, unless the token's library logs in by itself"
                    % options.key)
        if re.search(r"Unable to load module|Unable to load PKCS#11 module", said):
            # The library's own words: what the loader said before the
            # engine gave up on it (its file, a symbol, its C_Initialize).
            lines = [line.strip() for line in said.splitlines() if line.strip()]
            at = next(index for index, line in enumerate(lines) if "Unable to load" in line)
            own = [line for line in lines[:at] if not line.startswith(("Engine ", "Failed"))]
            detail = own[-1] if own else ""
            return "cannot load the PKCS#11 library %s for the token %s: %s" % (
                options.pkcs11_module, self.token.label if self.token else options.key,
                detail or "it gave no reason (a token pulled out, or its library removed)")
        if "The private key was not found" in said or "object not found" in said:
            return "no private key on the token at %s" % options.key
        if "The certificate was not found" in said:
            return "no certificate on the token at %s" % options.cert_uri
        if "key values mismatch" in said and self.token and not self.token.has_public_key():
            return ("the token has no public-key object beside the private key %s, which OpenSSL's PKCS#11 engine "
                    "needs to use an ECDSA key (the certificate may well match it): put the key's public key on the "
                    "token with the private key's label and id (pkcs11-tool --write-object PUBLIC.der --type "
                    "pubkey --label ... --id ...)" % options.key)
        if "key values mismatch" in said:
            return "the certificate %s does not match the key %s" % (options.cert_file or options.cert_uri,
                                                                      options.key)
        if re.search(r"(?i:mac verify (failure|error))|Failed to parse PKCS#12|Invalid password", said):
            return "cannot open %s: wrong password, or not a PKCS#12 file" % options.pkcs12
        if self.token and pkcs11_token.FAILED.search(said):
            return pkcs11_token.failure(said, when)
        return "signing failed: %s" % " ".join(said.strip().splitlines()[-3:])


def checked(options, work):
    """The Signer of |options|, its options, its login, its key and its
    certificate checked (one login, one PIN tried), working in |work|."""
    signer = Signer(options, work)
    signer.check_login()
    problem = signature.certificate_problem(signer.check_key())
    if problem:
        raise SigningError(problem)
    return signer

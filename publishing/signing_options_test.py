"""signing_options.py: each rule of the signing's options at its edges, in
sign.sh's words, and the one translation into the release file's.
"""

import os
import pathlib
import tempfile
import unittest

import signing_options
from signing_options import Options


def scratch(test):
    return pathlib.Path(test.enterContext(tempfile.TemporaryDirectory(prefix="signing-options-test.")))


class Rules(unittest.TestCase):
    def setUp(self):
        folder = scratch(self)
        self.files = {}
        for name, mode, content in (("token.so", 0o644, b""), ("cert.pem", 0o644, b"x"), ("title.p12", 0o600, b"x"),
                                    ("pin", 0o600, b"1234"), ("open-pin", 0o640, b"1234"),
                                    ("others-pin", 0o604, b"1234"), ("empty-pin", 0o600, b""),
                                    ("notepad-pin", 0o600, b"\xef\xbb\xbf1234\r\n"),
                                    ("line-end-only-pin", 0o600, b"\xef\xbb\xbf\r\n"),
                                    ("two-line-pin", 0o600, b"1234\r\n5678\r\n"),
                                    ("ansi-pin", 0o600, "12é4\r\n".encode("cp1252"))):
            path = folder / name
            path.write_bytes(content)
            path.chmod(mode)
            self.files[name] = str(path)
        self.missing = str(folder / "missing.so")
        os.environ.update(SIGNING_OPTIONS_PIN="1234", SIGNING_OPTIONS_EMPTY="", SIGNING_OPTIONS_CRLF="1234\r\n")
        os.environb[b"SIGNING_OPTIONS_ANSI"] = "12é4".encode("cp1252")
        os.environ.pop("SIGNING_OPTIONS_UNSET", None)
        self.addCleanup(os.environ.pop, "SIGNING_OPTIONS_PIN")
        self.addCleanup(os.environ.pop, "SIGNING_OPTIONS_EMPTY")
        self.addCleanup(os.environ.pop, "SIGNING_OPTIONS_CRLF")
        self.addCleanup(os.environb.pop, b"SIGNING_OPTIONS_ANSI")

    def token(self, **changes):
        given = dict(pkcs11_module=self.files["token.so"], key="pkcs11:token=T;object=K;type=private",
                     cert_file=self.files["cert.pem"], pin_file=self.files["pin"], timestamps=["http://127.0.0.1:9"])
        given.update(changes)
        return Options(**{name: value for name, value in given.items() if value is not None})

    def pkcs12(self, **changes):
        given = dict(pkcs12=self.files["title.p12"], password_env="SIGNING_OPTIONS_PIN",
                     timestamps=["http://127.0.0.1:9"])
        given.update(changes)
        return Options(**{name: value for name, value in given.items() if value is not None})

    def test_each_rule_at_its_edge(self):
        uri = "pkcs11:token=T;object=K;type=private"
        cases = [
            ("a token, whole", self.token(), []),
            ("a token whose library logs in by itself: no PIN", self.token(pin_file=None), []),
            ("a PKCS#12 file, whole", self.pkcs12(), []),
            ("a token and a PKCS#12 file", self.token(pkcs12=self.files["title.p12"]),
             ["not both: --pkcs11-module, --key, --cert-file, --pin-file, --cert"]),
            ("a key without its library", self.token(pkcs11_module=None), ["--pkcs11-module is missing"]),
            ("a library without its key", self.token(key=None), ["--key is missing"]),
            ("no certificate", self.token(cert_file=None),
             ["give the certificate with exactly one of --cert-file and --cert-uri"]),
            ("two certificates", self.token(cert_uri="pkcs11:token=T;object=C;type=cert"),
             ["give the certificate with exactly one of --cert-file and --cert-uri"]),
            ("a PIN from two sources", self.token(pin_env="SIGNING_OPTIONS_PIN"),
             ["give the PIN with at most one of --pin-file and --pin-env"]),
            ("a PKCS#12 file without its password", self.pkcs12(password_env=None),
             ["give the PKCS#12 file's password with exactly one of --password-file and --password-env"]),
            ("a password from two sources", self.pkcs12(password_file=self.files["pin"]),
             ["give the PKCS#12 file's password with exactly one of --password-file and --password-env"]),
            ("a PIN in the key's URI", self.token(key=uri + ";pin-value=1234"),
             ["--key %s;pin-value=... carries a PIN (pin-value)" % uri]),
            ("a PIN's source in the certificate's URI", self.token(cert_file=None, cert_uri=uri + "?pin-source=x"),
             ["--cert-uri %s;pin-source=... carries a PIN (pin-source)" % uri]),
            ("a PIN in the key's URI, in capitals", self.token(key=uri + ";PIN-VALUE=1234"),
             ["--key %s;PIN-VALUE=... carries a PIN (PIN-VALUE)" % uri]),
            ("a PIN's source in the key's URI, in mixed case", self.token(key=uri + "?Pin-Source=file:/x"),
             ["--key %s;Pin-Source=... carries a PIN (Pin-Source)" % uri]),
            ("a key that is no URI", self.token(key="Title key"),
             ["name the private key on the token as a PKCS#11 URI (--key pkcs11:...): 'Title key'"]),
            ("no timestamp server", self.token(timestamps=[]), ["give a timestamp server"]),
            ("a timeout of 1 s", self.token(timestamp_timeout="1"), []),
            ("a timeout of 30 s from a release file", self.token(timestamp_timeout=30), []),
            ("a timeout of 0 s", self.token(timestamp_timeout="0"),
             ["--timestamp-timeout takes a whole number of seconds above 0 and at most 86400 (a day): '0'"]),
            ("a timeout of -1 s", self.token(timestamp_timeout=-1), ["(a day): '-1'"]),
            ("a timeout of 1.5 s", self.token(timestamp_timeout="1.5"), ["(a day): '1.5'"]),
            ("a timeout of a day", self.token(timestamp_timeout=86400), []),
            ("a timeout of a day and a second", self.token(timestamp_timeout=86401), ["(a day): '86401'"]),
            ("a token's wait past what a wait can be given", self.token(token_wait=2147484),
             ["--token-wait takes a whole number of seconds above 0 and at most 86400 (a day): '2147484'"]),
            ("a library that is not there", self.token(pkcs11_module=self.missing),
             ["no PKCS#11 library at %s (--pkcs11-module)" % self.missing]),
            ("a PIN file others may read", self.token(pin_file=self.files["open-pin"]),
             ["may be read by others (mode 640): make it yours alone (chmod 600 '%s')" % self.files["open-pin"]]),
            ("a PIN file others may write", self.token(pin_file=self.files["others-pin"]),
             ["may be read by others (mode 604)"]),
            ("a password file others may read", self.pkcs12(password_env=None, password_file=self.files["open-pin"]),
             ["the password file %s may be read by others (mode 640)" % self.files["open-pin"]]),
            ("a password file of its owner's alone", self.pkcs12(password_env=None, password_file=self.files["pin"]),
             []),
            ("an empty PIN file", self.token(pin_file=self.files["empty-pin"]),
             ["the PIN file %s is empty: put the PIN in it" % self.files["empty-pin"]]),
            ("a PIN file saved by Notepad: a byte-order mark and CR LF", self.token(pin_file=self.files["notepad-pin"]),
             []),
            ("a PIN file of a byte-order mark and a line end alone",
             self.token(pin_file=self.files["line-end-only-pin"]),
             ["the PIN file %s is empty" % self.files["line-end-only-pin"]]),
            ("a PIN file of two lines", self.token(pin_file=self.files["two-line-pin"]),
             ["the PIN file %s holds 2 lines, where a secret is one line" % self.files["two-line-pin"]]),
            ("a token's wait of 0 s", self.token(token_wait="0"),
             ["--token-wait takes a whole number of seconds above 0 and at most 86400 (a day): '0'"]),
            ("a PIN file saved as ANSI", self.token(pin_file=self.files["ansi-pin"]),
             ["the PIN file %s is not UTF-8 text (byte 3 is not UTF-8, as in a file saved as ANSI): save it as "
              "UTF-8" % self.files["ansi-pin"]]),
            ("a PIN's variable ending in CR LF, as a file may", self.token(pin_file=None,
                                                                        pin_env="SIGNING_OPTIONS_CRLF"), []),
            ("a PIN's variable that is not UTF-8", self.token(pin_file=None, pin_env="SIGNING_OPTIONS_ANSI"),
             ["the environment variable SIGNING_OPTIONS_ANSI, which --pin-env names for the PIN, is not UTF-8 text "
              "(byte 3"]),
            ("a PIN's variable not set", self.token(pin_file=None, pin_env="SIGNING_OPTIONS_UNSET"),
             ["the environment variable SIGNING_OPTIONS_UNSET, which --pin-env names for the PIN, is not set: set "
              "it (export SIGNING_OPTIONS_UNSET=...)"]),
            ("a PIN's variable set empty, as CI gives a secret it does not have",
             self.token(pin_file=None, pin_env="SIGNING_OPTIONS_EMPTY"),
             ["the environment variable SIGNING_OPTIONS_EMPTY, which --pin-env names for the PIN, is empty"]),
        ]
        for label, options, expected in cases:
            with self.subTest(label):
                found = signing_options.problems(options)
                self.assertEqual(len(found), len(expected), found)
                for problem, words in zip(found, expected):
                    self.assertIn(words, problem)

    def test_every_source_of_a_secret_belongs_to_one_way_to_the_key(self):
        for option in signing_options.OPTIONS:
            if option.secret:
                with self.subTest(option.name):
                    self.assertIn(option.source, (signing_options.FILE, signing_options.ENVIRONMENT))
                    self.assertEqual(option.way, signing_options.TOKEN if option.secret == signing_options.PIN
                                     else signing_options.PKCS12)


class Secrets(unittest.TestCase):
    def test_a_secret_is_read_as_editors_save_it(self):
        folder = scratch(self)
        cases = [("plain", b"12 34", b"12 34"), ("a line end", b"12 34\n", b"12 34"),
                 ("Windows' line end", b"12 34\r\n", b"12 34"), ("a byte-order mark", b"\xef\xbb\xbf12 34", b"12 34"),
                 ("both", b"\xef\xbb\xbf12 34\r\n", b"12 34"), ("a blank that ends it", b"12 34 \n", b"12 34 "),
                 ("two line ends", b"12 34\n\n", None), ("a CR alone inside", b"12\r34", None),
                 ("Notepad's Unicode, CR LF", "\ufeff12é4\r\n".encode("utf-16-le"), "12é4".encode()),
                 ("Notepad's Unicode, no line end", "\ufeff12é4".encode("utf-16-le"), "12é4".encode()),
                 ("Notepad's Unicode big endian", "\ufeff12é4\r\n".encode("utf-16-be"), "12é4".encode()),
                 ("UTF-8, a letter beyond ASCII", "12é4\n".encode(), "12é4".encode()),
                 ("ANSI, a letter beyond ASCII", "12é4\n".encode("cp1252"), None),
                 ("UTF-16 cut in the middle of a unit", b"\xff\xfe1\x002", None)]
        for label, content, secret in cases:
            with self.subTest(label):
                (folder / "secret").write_bytes(content)
                self.assertEqual(signing_options.secret_in_file(folder / "secret")[0], secret)


class ReleaseTerms(unittest.TestCase):
    def test_each_option_is_named_by_its_key_and_no_longer_option_is_cut(self):
        cases = [
            ("give it with --pin-file or --pin-env", "give it with [signing] pin_file or [signing] pin_env"),
            ("--cert-file, --cert-uri and --cert", "[signing] cert_file, [signing] cert_uri and [signing] pkcs12"),
            ("chain_file (--chain-file)", "chain_file ([signing] chain_file)"),
            ("--tsa-ca-file, not --ca-file", "[signing] tsa_ca_file, not [signing] ca_file"),
            ("a --key-like word stays", "a --key-like word stays"),
        ]
        for text, expected in cases:
            with self.subTest(text):
                self.assertEqual(signing_options.in_release_terms(text), expected)


if __name__ == "__main__":
    unittest.main()

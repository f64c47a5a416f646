"""signing_key.py: each use of the key takes its turn at the token, and the
PIN is refused only where the token's own flags say it would not be used
or is missing, never where they could not be read.
"""

import os
import pathlib
import tempfile
import unittest
import unittest.mock

import pkcs11_token
import processes
import signing_key
import signing_options


class Signer(unittest.TestCase):
    def signer(self, pin):
        folder = pathlib.Path(self.enterContext(tempfile.TemporaryDirectory(prefix="signing-key-test.")))
        (folder / "cert.pem").write_text("x")
        options = signing_options.Options(pkcs11_module="/bin/true", key="pkcs11:token=T;object=K",
                                          cert_file=str(folder / "cert.pem"), timestamps=["http://127.0.0.1:9"])
        if pin:
            (folder / "pin").write_text("1234")
            (folder / "pin").chmod(0o600)
            options.pin_file = str(folder / "pin")
        return signing_key.Signer(options, folder)

    def test_the_pin_is_judged_by_the_tokens_flags_where_they_are_read(self):
        cases = [
            ("flags not read, a PIN given", None, True, None),
            ("flags not read, no PIN", None, False, None),
            ("login required, a PIN given", "rng, login required, token initialized", True, None),
            ("login required, no PIN", "rng, login required, token initialized", False, "asks for a PIN at every"),
            ("logs in by itself, no PIN", "rng, token initialized", False, None),
            ("logs in by itself, a PIN given", "rng, token initialized", True, "logs in by itself"),
        ]
        for label, flags, pin, refused in cases:
            with self.subTest(label):
                signer = self.signer(pin)
                signer.token._listed = {} if flags is None else {"token flags": flags}
                if refused:
                    with self.assertRaisesRegex(signing_options.SigningError, refused):
                        signer.check_login()
                else:
                    signer.check_login()

    def test_the_signature_takes_its_turn_at_the_token(self):
        signer = self.signer(True)
        order = []
        turn = pkcs11_token.Token.turn

        def turn_taken(token):
            order.append("turn")
            return turn(token)
        locks = self.enterContext(tempfile.TemporaryDirectory(prefix="signing-key-test."))
        with unittest.mock.patch.dict(os.environ, {pkcs11_token.LOCKS_VARIABLE: locks}), \
                unittest.mock.patch.object(pkcs11_token.Token, "turn", turn_taken), \
                unittest.mock.patch.object(processes, "run", lambda command, **options: order.append(command[1]) or
                                           (0, "", "")):
            signer.token._listed = {}
            self.assertEqual(signer.sign("in.exe", "out.exe")[0], 0)
        # Within its turn, a session asked of the token (pkcs11-tool
        # --module ...) before OpenSSL's engine, which would wait for ever
        # for one another program holds, signs.
        self.assertEqual(order, ["turn", "--module", "sign"])


if __name__ == "__main__":
    unittest.main()

"""pkcs11_token.py: the turns signings take at a token, in the folder
LAUNCHER_TOKEN_LOCKS names, waited for up to the token's wait and then
named; a use of the token that does not answer in time named as the
token's.
"""

import fcntl
import os
import pathlib
import subprocess
import sys
import tempfile
import time
import unittest

import pkcs11_token
import progress
import signing_options


def token(wait):
    # A library that lists no token: no serial number, nothing else asked.
    return pkcs11_token.Token(signing_options.Options(pkcs11_module="/bin/true", key="pkcs11:token=T;object=K",
                                                      token_wait=wait))


class Turns(unittest.TestCase):
    def setUp(self):
        self.locks = pathlib.Path(self.enterContext(tempfile.TemporaryDirectory(prefix="pkcs11-token-test.")))
        self.addCleanup(os.environ.pop, pkcs11_token.LOCKS_VARIABLE, None)
        os.environ[pkcs11_token.LOCKS_VARIABLE] = str(self.locks)
        self.told = []
        progress.told_by(self.told.append)
        self.addCleanup(progress.told_by, None)

    def held_elsewhere(self, seconds):
        """Another process holding the token's turn for |seconds|."""
        with token(1).turn():
            lock = next(self.locks.iterdir())
        holder = subprocess.Popen([sys.executable, "-c", "import fcntl, sys, time; file = open(sys.argv[1]); "
                                   "fcntl.flock(file, fcntl.LOCK_EX); print('held', flush=True); "
                                   "time.sleep(float(sys.argv[2]))", str(lock), str(seconds)],
                                  stdout=subprocess.PIPE, text=True)
        holder.stdout.readline()
        self.addCleanup(holder.stdout.close)
        self.addCleanup(holder.wait)
        self.addCleanup(holder.kill)
        return holder

    def test_the_turn_is_taken_in_the_folder_named(self):
        with token(1).turn():
            locks = list(self.locks.iterdir())
            self.assertEqual(len(locks), 1)
            self.assertTrue(locks[0].name.startswith(pkcs11_token.LOCK_PREFIX))
            with open(locks[0]) as other, self.assertRaises(BlockingIOError):
                fcntl.flock(other, fcntl.LOCK_EX | fcntl.LOCK_NB)

    def test_one_library_named_two_ways_takes_one_turn(self):
        # Through a link, or with "." and a doubled "/": the same library
        # and token, whose turns each spelling must take in one place.
        link = self.locks.parent / (self.locks.name + "-true")
        link.symlink_to("/bin/true")
        self.addCleanup(link.unlink)
        for module in (str(link), "/bin/./true", "//bin/true"):
            with self.subTest(module):
                other = pkcs11_token.Token(signing_options.Options(pkcs11_module=module,
                                                                   key="pkcs11:token=T;object=K", token_wait=1))
                with token(1).turn():
                    with self.assertRaisesRegex(signing_options.SigningError, "still in use by another release"):
                        with other.turn():
                            pass

    def test_a_turn_held_elsewhere_is_waited_for_up_to_the_wait(self):
        cases = [("held 1 s, waited 5 s at most", 1, 5, None), ("held 6 s, waited 2 s at most", 6, 2,
                                                                 "was still in use by another release or signing")]
        for label, held, wait, refused in cases:
            with self.subTest(label):
                self.told.clear()
                self.held_elsewhere(held)
                started = time.monotonic()
                if refused:
                    with self.assertRaisesRegex(signing_options.SigningError, refused):
                        with token(wait).turn():
                            pass
                    self.assertLess(time.monotonic() - started, wait + 1)
                else:
                    with token(wait).turn():
                        self.assertGreater(time.monotonic() - started, held - 0.5)
                self.assertEqual(len(self.told), 1, self.told)
                self.assertIn("waiting for the token T", self.told[0])

    def test_a_use_that_does_not_answer_is_named_as_the_tokens(self):
        with self.assertRaisesRegex(signing_options.SigningError, r"the token T did not answer within 1 s while "
                                    r"its key was checked \(the token's, not a timestamp server's\)"):
            token(1).run(lambda seconds: (None, "", ""), "while its key was checked")
        self.assertEqual(token(1).run(lambda seconds: (0, "out", ""), "while its key was checked"), (0, "out", ""))

    def test_a_busy_token_is_waited_for_until_it_answers_or_its_bound(self):
        # A token that serves one session at a time answers CKR_SESSION_COUNT
        # while another program holds it: the use is tried again, said once,
        # and each try is given only the time that is left.
        busy = (1, "", "error: PKCS11 function C_OpenSession failed: rv = CKR_SESSION_COUNT (0xb1)")
        wrong_pin = (1, "", "error: PKCS11 function C_Login failed: rv = CKR_PIN_INCORRECT (0xa0)")
        # (what, how often the token is busy, what it answers then, the wait,
        # the refusal or None).
        cases = [("busy twice, then it answers", 2, (0, "signed", ""), 5, None),
                 ("busy past its wait", 1000, (0, "signed", ""), 1,
                  r"the token T did not answer within 1 s while its key was checked \(the token's, not a timestamp "
                  r"server's\): its session is held by another program \(CKR_SESSION_COUNT\)"),
                 ("another failure: not tried again", 0, wrong_pin, 5, None)]
        for label, times, answer, wait, refused in cases:
            with self.subTest(label):
                self.told.clear()
                tries, given = [], []

                def use(seconds):
                    given.append(seconds)
                    tries.append(1)
                    return busy if len(tries) <= times else answer
                started = time.monotonic()
                if refused:
                    with self.assertRaisesRegex(signing_options.SigningError, refused):
                        token(wait).run(use, "while its key was checked")
                    self.assertLess(time.monotonic() - started, wait + 1)
                else:
                    self.assertEqual(token(wait).run(use, "while its key was checked"), answer)
                    self.assertEqual(len(tries), times + 1)
                self.assertEqual(len(self.told), 1 if times else 0, self.told)
                self.assertTrue(all(later <= earlier for earlier, later in zip(given, given[1:])), given)


if __name__ == "__main__":
    unittest.main()

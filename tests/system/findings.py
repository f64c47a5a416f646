"""What a check script found wrong, gathered as it goes and told at the end."""


class Findings:
    def __init__(self):
        self.failures = []

    def expect(self, condition, what):
        """Notes |what| as a failure unless |condition| holds."""
        if not condition:
            self.failures.append(what)

    def add(self, what):
        self.failures.append(what)

    def report(self, summary):
        """Prints each failure, or |summary| when there is none; returns the
        script's exit status."""
        for failure in self.failures:
            print(failure)
        if not self.failures:
            print(summary)
        return 1 if self.failures else 0

"""What a check script found wrong, gathered as it goes and told at the end;
and the table of cases a scenario script runs, each one row, through one
runner."""

import dataclasses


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


@dataclasses.dataclass(frozen=True)
class Case:
    """A case of a scenario script: its |name|, and the function that runs
    it, given the script's shared setting and an expect(condition, what)
    whose failures name the case."""
    name: str
    run: object


def run_cases(cases, setting, findings):
    """Runs each of |cases| in its order on |setting|, gathering what each
    found in |findings|."""
    for case in cases:
        case.run(setting, lambda condition, what, case=case: findings.expect(condition, "%s: %s" % (case.name, what)))

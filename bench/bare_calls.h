// The platform calls the launcher cannot avoid, with fixed arguments.
#ifndef LAUNCHER_BENCH_BARE_CALLS_H_
#define LAUNCHER_BENCH_BARE_CALLS_H_

// One registry read, two package-sized file writes, one start of the same
// interpreter, through the wide calls as the launcher makes them: what any
// launcher must do, and nothing else.
void MakeBareCalls();

#endif  // LAUNCHER_BENCH_BARE_CALLS_H_

# Sourced by scripts/test.sh before ctest: a call that may wait, made on a thread that must not
# (the keyboard hook's, the GTK thread, a run-time worker), aborts the program or test that made
# it instead of being logged, so every test, the real program's included, runs under the rule.
export QUILLO_THREAD_CHECKS=abort

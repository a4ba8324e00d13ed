# The window in a process of its own: a private network namespace, a lowered descriptor limit.
keldora_test(tst_isolated SOURCES tst_isolated.cpp GUI SPAWNS)

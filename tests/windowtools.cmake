# The window's tools for a day's work: views readable after a run, failure details, the send
# field's Enter and history, the live traffic log.
keldora_test(tst_windowtools SOURCES tst_windowtools.cpp GUI)

# Faults from outside, driven through the real window; two scenarios wait out the real 3 s
# reply wait, and the sanitizer builds run everything several times slower.
keldora_test(tst_faults SOURCES tst_faults.cpp GUI TIMEOUT 900)

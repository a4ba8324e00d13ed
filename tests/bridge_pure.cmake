# Bridge control logic that needs no device and no window.
keldora_test(tst_tokenreader SOURCES tst_tokenreader.cpp)
keldora_test(tst_queuedcall SOURCES tst_queuedcall.cpp)
keldora_test(tst_porttext SOURCES tst_porttext.cpp)

keldora_test(tst_errortext SOURCES tst_errortext.cpp)
keldora_test(tst_portlist SOURCES tst_portlist.cpp)
keldora_test(tst_mainwindow SOURCES tst_mainwindow.cpp GUI)

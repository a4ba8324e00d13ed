keldora_test(tst_returnwindow SOURCES tst_returnwindow.cpp GUI)

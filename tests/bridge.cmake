keldora_test(tst_connect SOURCES tst_connect.cpp GUI)
keldora_test(tst_serialpoll SOURCES tst_serialpoll.cpp GUI)
keldora_test(tst_manualsend SOURCES tst_manualsend.cpp GUI)

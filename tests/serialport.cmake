keldora_test(tst_serialport SOURCES tst_serialport.cpp TIMEOUT 120)

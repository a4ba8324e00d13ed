# The network serial port (RFC 2217): its protocol as pure code, the port on real sockets.
keldora_test(tst_comportprotocol SOURCES tst_comportprotocol.cpp)
keldora_test(tst_networkport SOURCES tst_networkport.cpp TIMEOUT 120)

# Keldora's own serial port on Linux: its pseudo-terminal, its link and the line it follows.
if(NOT WIN32)
  keldora_test(tst_virtualport SOURCES tst_virtualport.cpp)
endif()

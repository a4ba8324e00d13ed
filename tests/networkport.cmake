# The network serial port (RFC 2217): its protocol as pure code, the port on real sockets.
keldora_test(tst_comportprotocol SOURCES tst_comportprotocol.cpp)
keldora_test(tst_networkport SOURCES tst_networkport.cpp TIMEOUT 120)
# pyserial's RFC 2217 client (Debian's python3-serial, so Debian's own python3) against
# keldora --headless --rfc2217 and the simulator.
if(TARGET keldora-devsim)
  find_program(KELDORA_PYTHON3 python3 PATHS /usr/bin NO_DEFAULT_PATH)
  if(NOT KELDORA_PYTHON3)
    find_program(KELDORA_PYTHON3 python3 REQUIRED)
  endif()
  keldora_test(tst_rfc2217 SOURCES tst_rfc2217.cpp SPAWNS TIMEOUT 600)
  target_compile_definitions(tst_rfc2217 PRIVATE
    KELDORA_DEVSIM_PATH="$<TARGET_FILE:keldora-devsim>" KELDORA_PATH="$<TARGET_FILE:keldora>"
    KELDORA_PYTHON3="${KELDORA_PYTHON3}"
    KELDORA_RFC2217_CLIENT="${CMAKE_CURRENT_SOURCE_DIR}/support/rfc2217_client.py")
  add_dependencies(tst_rfc2217 keldora-devsim keldora)
endif()

# The window's tools for a day's work: views readable after a run, failure details, the send
# field's Enter and history, the live traffic log.
keldora_test(tst_windowtools SOURCES tst_windowtools.cpp GUI)
# "Send file…" and the port list's network port, against the simulator as a process of its own.
if(TARGET keldora-devsim)
  keldora_test(tst_filesend SOURCES tst_filesend.cpp GUI SPAWNS TIMEOUT 600)
  target_compile_definitions(tst_filesend PRIVATE
    KELDORA_DEVSIM_PATH="$<TARGET_FILE:keldora-devsim>")
  add_dependencies(tst_filesend keldora-devsim)
endif()
if(TARGET keldora-devsim)
  find_program(KELDORA_PYTHON3 python3 PATHS /usr/bin NO_DEFAULT_PATH)
  keldora_test(tst_windownetworkport SOURCES tst_windownetworkport.cpp GUI SPAWNS TIMEOUT 600)
  target_compile_definitions(tst_windownetworkport PRIVATE
    KELDORA_DEVSIM_PATH="$<TARGET_FILE:keldora-devsim>"
    KELDORA_PYTHON3="${KELDORA_PYTHON3}"
    KELDORA_RFC2217_CLIENT="${CMAKE_CURRENT_SOURCE_DIR}/support/rfc2217_client.py")
  add_dependencies(tst_windownetworkport keldora-devsim)
endif()

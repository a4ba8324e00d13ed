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

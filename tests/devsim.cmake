# keldora-devsim, run as its own process.
keldora_test(tst_devsim SOURCES tst_devsim.cpp TIMEOUT 120)
target_compile_definitions(tst_devsim PRIVATE KELDORA_DEVSIM_PATH="$<TARGET_FILE:keldora-devsim>")
add_dependencies(tst_devsim keldora-devsim)
if(KELDORA_SANITIZE STREQUAL "thread")
  # ThreadSanitizer takes Qt's way of starting a process for a fork of this multi-threaded
  # process, and would end the test at the next thread it starts.
  set_property(TEST tst_devsim APPEND PROPERTY ENVIRONMENT "TSAN_OPTIONS=die_after_fork=0")
endif()

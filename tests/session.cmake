# The bridge session without a window: connect, disconnect, the poll and manual send.
keldora_test(tst_session SOURCES tst_session.cpp)
# Command-line options, and the headless mode as a program of its own against the simulator.
keldora_test(tst_commandline SOURCES tst_commandline.cpp)
if(TARGET keldora-devsim)
  keldora_test(tst_headless SOURCES tst_headless.cpp SPAWNS TIMEOUT 900)
  target_compile_definitions(tst_headless PRIVATE
    KELDORA_DEVSIM_PATH="$<TARGET_FILE:keldora-devsim>" KELDORA_PATH="$<TARGET_FILE:keldora>")
  add_dependencies(tst_headless keldora-devsim keldora)
endif()
# A pair of virtual ports (socat) that goes away and comes back while the session runs.
keldora_test(tst_portrecovery SOURCES tst_portrecovery.cpp SPAWNS TIMEOUT 120)
# Alone: it kills a pair of virtual ports and waits for it to come back at the same links, and a
# pseudo-terminal that another test makes meanwhile may take a number the dead pair's link names.
set_tests_properties(tst_portrecovery PROPERTIES RUN_SERIAL TRUE)

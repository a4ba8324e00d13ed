# The whole bridge against the simulator as a separate process and a socat pair.
if(TARGET keldora-devsim)
  keldora_test(tst_endtoend SOURCES tst_endtoend.cpp GUI SPAWNS TIMEOUT 400)
  target_compile_definitions(tst_endtoend PRIVATE KELDORA_DEVSIM_PATH="$<TARGET_FILE:keldora-devsim>")
  add_dependencies(tst_endtoend keldora-devsim)
endif()

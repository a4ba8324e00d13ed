# One Keldora for many devices: the bridges file against eight real simulators.
if(TARGET keldora-devsim)
  keldora_test(tst_fleet SOURCES tst_fleet.cpp SPAWNS TIMEOUT 900)
  target_compile_definitions(tst_fleet PRIVATE
    KELDORA_DEVSIM_PATH="$<TARGET_FILE:keldora-devsim>" KELDORA_PATH="$<TARGET_FILE:keldora>")
  add_dependencies(tst_fleet keldora-devsim keldora)
endif()

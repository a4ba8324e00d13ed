# keldora-devsim, run as its own process.
keldora_test(tst_devsim SOURCES tst_devsim.cpp SPAWNS TIMEOUT 120)
target_compile_definitions(tst_devsim PRIVATE KELDORA_DEVSIM_PATH="$<TARGET_FILE:keldora-devsim>")
add_dependencies(tst_devsim keldora-devsim)

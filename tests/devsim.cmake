# keldora-devsim, run as its own process.
keldora_test(tst_devsim SOURCES tst_devsim.cpp SPAWNS TIMEOUT 120)
target_compile_definitions(tst_devsim PRIVATE KELDORA_DEVSIM_PATH="$<TARGET_FILE:keldora-devsim>")
add_dependencies(tst_devsim keldora-devsim)
# The version, as keldora --version gives its own.
add_test(NAME keldora-devsim_version COMMAND keldora-devsim --version)
set_tests_properties(keldora-devsim_version PROPERTIES
  PASS_REGULAR_EXPRESSION "^keldora-devsim ${PROJECT_VERSION}\n$" TIMEOUT 30)

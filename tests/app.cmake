keldora_test(tst_errortext SOURCES tst_errortext.cpp)
# The port list's rule for links runs against a real keldora-devsim.
keldora_test(tst_portlist SOURCES tst_portlist.cpp SPAWNS)
target_compile_definitions(tst_portlist PRIVATE KELDORA_DEVSIM_PATH="$<TARGET_FILE:keldora-devsim>")
add_dependencies(tst_portlist keldora-devsim)
keldora_test(tst_mainwindow SOURCES tst_mainwindow.cpp GUI)
# The tooltips that tell the session's state, and reports that hold nothing up.
keldora_test(tst_windowstate SOURCES tst_windowstate.cpp GUI)
# The window as the program runs it, and how a signal ends it.
keldora_test(tst_windowrun SOURCES tst_windowrun.cpp GUI)
keldora_test(tst_labelfit SOURCES tst_labelfit.cpp)
# The bridges file of --config: its keys and each way it can be wrong.
keldora_test(tst_bridgesfile SOURCES tst_bridgesfile.cpp)
# The traffic log of a run without a window: its targets, its bound, two writing threads.
keldora_test(tst_trafficlog SOURCES tst_trafficlog.cpp)

# --help, --help-all and --version answer without a window system: with xcb and no display,
# reaching one would abort the program.
foreach(flag help help-all version)
  add_test(NAME keldora_${flag} COMMAND keldora --${flag})
  set_tests_properties(keldora_${flag} PROPERTIES
    ENVIRONMENT "QT_QPA_PLATFORM=xcb;DISPLAY=;WAYLAND_DISPLAY="
    TIMEOUT 30)
endforeach()
set_tests_properties(keldora_version PROPERTIES PASS_REGULAR_EXPRESSION "^keldora ${PROJECT_VERSION}\n$")
set_tests_properties(keldora_help PROPERTIES PASS_REGULAR_EXPRESSION "^Usage: keldora \\[options\\]")
set_tests_properties(keldora_help-all PROPERTIES PASS_REGULAR_EXPRESSION "-platform <name>")

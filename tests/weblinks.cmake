# Web links, icons, the shipped help pages and the installed layout.
keldora_test(tst_helppages SOURCES tst_helppages.cpp)
target_compile_definitions(tst_helppages PRIVATE
  KELDORA_EXE_DIR="$<TARGET_FILE_DIR:keldora>"
  KELDORA_VERSION="${PROJECT_VERSION}")

keldora_test(tst_weblinks SOURCES tst_weblinks.cpp GUI)
target_compile_definitions(tst_weblinks PRIVATE
  KELDORA_HELP_BUILD_DIR="${CMAKE_BINARY_DIR}/share/keldora/help")

# Installs the whole build into a prefix of its own and checks the desktop integration there.
add_test(NAME weblinks_install COMMAND ${CMAKE_COMMAND}
  -DBUILD_DIR=${CMAKE_BINARY_DIR}
  -DPREFIX=${CMAKE_CURRENT_BINARY_DIR}/weblinks_install
  -DBINDIR=${CMAKE_INSTALL_BINDIR}
  -DDATADIR=${CMAKE_INSTALL_DATADIR}
  -DMANDIR=${CMAKE_INSTALL_MANDIR}
  -P ${CMAKE_CURRENT_SOURCE_DIR}/support/CheckInstall.cmake)
set_tests_properties(weblinks_install PROPERTIES TIMEOUT 120)

# The real opener of web addresses, with a program of the test's own as xdg-open.
if(NOT WIN32)
  keldora_test(tst_urlopener SOURCES tst_urlopener.cpp GUI SPAWNS TIMEOUT 120)
  target_compile_definitions(tst_urlopener PRIVATE
    KELDORA_HELP_BUILD_DIR="${CMAKE_BINARY_DIR}/share/keldora/help")
endif()

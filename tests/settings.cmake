keldora_test(tst_savedsettings SOURCES tst_savedsettings.cpp)
keldora_test(tst_settingswindow SOURCES tst_settingswindow.cpp GUI)
keldora_test(tst_settingsfile SOURCES tst_settingsfile.cpp)
target_compile_definitions(tst_settingsfile PRIVATE
  KELDORA_SETTINGS_CORPUS="${PROJECT_SOURCE_DIR}/fuzz/corpus/fuzz_settings")

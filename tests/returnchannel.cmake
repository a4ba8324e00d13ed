keldora_test(tst_returnchannel SOURCES tst_returnchannel.cpp)
if(KELDORA_SANITIZE STREQUAL "thread")
  set_property(TEST tst_returnchannel APPEND PROPERTY ENVIRONMENT
    "TSAN_OPTIONS=suppressions=${CMAKE_CURRENT_LIST_DIR}/tsan-qt.supp")
endif()

# keldora --headless and keldora-devsim in two network namespaces of their own, joined through
# a delayed link (vde_switch and wirefilter, 10 ms +-3 ms each way) with nftables for outages;
# a counted pattern both ways. Needs root and those tools, and skips without them. Each row is
# a test of its own, so that they run side by side in namespaces named after their process.
if(TARGET keldora-devsim AND NOT WIN32)
  find_program(KELDORA_FIELD_PYTHON3 python3 PATHS /usr/bin NO_DEFAULT_PATH)
  if(NOT KELDORA_FIELD_PYTHON3)
    find_program(KELDORA_FIELD_PYTHON3 python3 REQUIRED)
  endif()
  foreach(row reboot quiet-reboot outage loss second-listener)
    add_test(NAME tst_field_${row}
      COMMAND ${KELDORA_FIELD_PYTHON3} ${CMAKE_CURRENT_SOURCE_DIR}/tst_field.py ${row}
        --keldora $<TARGET_FILE:keldora> --devsim $<TARGET_FILE:keldora-devsim>)
    set_tests_properties(tst_field_${row} PROPERTIES
      TIMEOUT 300 SKIP_RETURN_CODE 77 LABELS field
      ENVIRONMENT "PYTHONDONTWRITEBYTECODE=1;${keldora_sanitizer_env}")
  endforeach()
endif()

# The Windows program: a GUI executable with its icon, version information and manifest, and
# an installed folder that runs as it stands (cmake --install build-win --prefix <folder>):
# keldora.exe, the Qt and mingw runtime DLLs beside it, the Qt plugins in platforms/ and
# styles/, and the help pages in share/keldora/help.
set(KELDORA_ICON ${PROJECT_SOURCE_DIR}/app/icons/keldora.ico)
set(KELDORA_MANIFEST ${PROJECT_SOURCE_DIR}/app/win32/keldora.manifest)
configure_file(${PROJECT_SOURCE_DIR}/app/win32/keldora.rc.in ${CMAKE_BINARY_DIR}/keldora.rc @ONLY)
target_sources(keldora PRIVATE ${CMAKE_BINARY_DIR}/keldora.rc)
set_property(SOURCE ${CMAKE_BINARY_DIR}/keldora.rc APPEND PROPERTY OBJECT_DEPENDS
  ${KELDORA_ICON} ${KELDORA_MANIFEST})
set_target_properties(keldora PROPERTIES WIN32_EXECUTABLE ON)

foreach(module Core Gui Widgets)
  install(FILES $<TARGET_FILE:Qt6::${module}> DESTINATION ${KELDORA_INSTALL_BINDIR})
endforeach()
install(FILES $<TARGET_FILE:Qt6::QWindowsIntegrationPlugin>
  DESTINATION ${KELDORA_INSTALL_BINDIR}/platforms)
install(FILES $<TARGET_FILE:Qt6::QWindowsVistaStylePlugin>
  DESTINATION ${KELDORA_INSTALL_BINDIR}/styles)
# The C++ runtime that the Qt DLLs were built with, from the same compiler as ours.
foreach(runtime libstdc++-6.dll libgcc_s_seh-1.dll libwinpthread-1.dll)
  install(FILES ${KELDORA_QT_MINGW}/bin/${runtime} DESTINATION ${KELDORA_INSTALL_BINDIR})
endforeach()

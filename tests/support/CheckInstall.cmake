# cmake -DBUILD_DIR=... -DPREFIX=... -DBINDIR=bin -DDATADIR=share -P CheckInstall.cmake
# Runs `cmake --install` into PREFIX and checks that the program, its shipped pages, its icon
# and its menu entry land where a desktop looks for them.
foreach(var BUILD_DIR PREFIX BINDIR DATADIR)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "${var} is not set")
  endif()
endforeach()

file(REMOVE_RECURSE ${PREFIX})
execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${PREFIX}
                RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "cmake --install failed (${result}):\n${output}")
endif()

set(missing "")
foreach(path
    ${BINDIR}/keldora
    ${DATADIR}/keldora/help/index.html
    ${DATADIR}/keldora/help/about.html
    ${DATADIR}/keldora/help/style.css
    ${DATADIR}/icons/hicolor/256x256/apps/keldora.png
    ${DATADIR}/icons/hicolor/scalable/apps/keldora.svg
    ${DATADIR}/applications/keldora.desktop)
  if(NOT EXISTS ${PREFIX}/${path})
    list(APPEND missing ${path})
  endif()
endforeach()
if(missing)
  message(FATAL_ERROR "not installed: ${missing}")
endif()

file(READ ${PREFIX}/${DATADIR}/keldora/help/about.html about)
if(about MATCHES "@PROJECT_VERSION@")
  message(FATAL_ERROR "about.html was installed without its version")
endif()

file(READ ${PREFIX}/${DATADIR}/icons/hicolor/256x256/apps/keldora.png header LIMIT 24 HEX)
# PNG signature, then the IHDR chunk with width and height 256.
if(NOT header STREQUAL "89504e470d0a1a0a0000000d494844520000010000000100")
  message(FATAL_ERROR "keldora.png is not a 256 x 256 PNG: ${header}")
endif()

file(READ ${PREFIX}/${DATADIR}/applications/keldora.desktop entry)
string(REPLACE "\r" "" entry "\n${entry}\n")
foreach(line "[Desktop Entry]" "Type=Application" "Name=Keldora" "Exec=keldora" "Icon=keldora"
             "Terminal=false" "Categories=Utility;Development;")
  string(FIND "${entry}" "\n${line}\n" at)
  if(at LESS 0)
    message(FATAL_ERROR "keldora.desktop lacks the line ${line}")
  endif()
endforeach()

find_program(DESKTOP_FILE_VALIDATE desktop-file-validate)
if(DESKTOP_FILE_VALIDATE)
  execute_process(COMMAND ${DESKTOP_FILE_VALIDATE} ${PREFIX}/${DATADIR}/applications/keldora.desktop
                  RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "desktop-file-validate rejects keldora.desktop:\n${output}")
  endif()
endif()
message(STATUS "installed into ${PREFIX}")

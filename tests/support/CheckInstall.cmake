# cmake -DBUILD_DIR=... -DPREFIX=... -DBINDIR=bin -DDATADIR=share -DMANDIR=share/man -P CheckInstall.cmake
# Runs `cmake --install` into PREFIX and checks that the programs, the shipped pages, the icon,
# the menu entry, the manual pages and the systemd user unit land where a desktop, man(1) and
# systemd look for them.
foreach(var BUILD_DIR PREFIX BINDIR DATADIR MANDIR)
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
    ${BINDIR}/keldora-devsim
    ${MANDIR}/man1/keldora.1
    ${MANDIR}/man1/keldora-devsim.1
    ${DATADIR}/keldora/help/index.html
    ${DATADIR}/keldora/help/about.html
    ${DATADIR}/keldora/help/style.css
    ${DATADIR}/icons/hicolor/256x256/apps/keldora.png
    ${DATADIR}/icons/hicolor/scalable/apps/keldora.svg
    ${DATADIR}/applications/keldora.desktop
    lib/systemd/user/keldora@.service)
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
             "Terminal=false" "Categories=Utility;")
  string(FIND "${entry}" "\n${line}\n" at)
  if(at LESS 0)
    message(FATAL_ERROR "keldora.desktop lacks the line ${line}")
  endif()
endforeach()

# Each manual page is roff with its title line and the sections a reader looks for first.
foreach(page keldora keldora-devsim)
  file(READ ${PREFIX}/${MANDIR}/man1/${page}.1 roff)
  foreach(needed "\n.TH \"${page}\" \"1\"" "\n.SH NAME\n" "\n.SH SYNOPSIS\n" "\n.SH OPTIONS\n"
                 "\n.SH EXIT STATUS\n")
    string(FIND "${roff}" "${needed}" at)
    if(at LESS 0)
      message(FATAL_ERROR "${page}.1 lacks ${needed}")
    endif()
  endforeach()
  if(roff MATCHES "@PROJECT_VERSION@")
    message(FATAL_ERROR "${page}.1 was installed without its version")
  endif()
  # One option each page must describe, in bold as every option is.
  set(option --headless)
  if(page STREQUAL "keldora-devsim")
    set(option --return-idle)
  endif()
  string(FIND "${roff}" "\\fB${option}\\fR" at)
  if(at LESS 0)
    message(FATAL_ERROR "${page}.1 does not describe ${option}")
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
# The user unit: a template whose instances read their options from the user's config folder,
# that starts the installed program, and that orders itself on nothing a user manager lacks.
set(unit ${PREFIX}/lib/systemd/user/keldora@.service)
file(READ ${unit} unitText)
string(REPLACE "\r" "" unitText "\n${unitText}\n")
foreach(line "EnvironmentFile=%E/keldora/%i.conf" "WantedBy=default.target")
  string(FIND "${unitText}" "\n${line}\n" at)
  if(at LESS 0)
    message(FATAL_ERROR "keldora@.service lacks the line ${line}")
  endif()
endforeach()
if(NOT unitText MATCHES "\nExecStart=(/[^ \n]*)/keldora --headless \\$KELDORA_OPTIONS\n")
  message(FATAL_ERROR "keldora@.service does not start keldora --headless $KELDORA_OPTIONS")
endif()
set(configuredBindir ${CMAKE_MATCH_1})
if(unitText MATCHES "network|\nAfter=|\nRequires=")
  message(FATAL_ERROR "keldora@.service orders itself after a unit that a user manager lacks")
endif()
# systemd-analyze checks a copy that starts the program of this installation.
find_program(SYSTEMD_ANALYZE systemd-analyze)
if(SYSTEMD_ANALYZE)
  set(check ${PREFIX}/unit-check)
  file(MAKE_DIRECTORY ${check}/runtime)
  string(REPLACE "ExecStart=${configuredBindir}/" "ExecStart=${PREFIX}/${BINDIR}/" copy
                 "${unitText}")
  file(WRITE ${check}/keldora@check.service "${copy}")
  execute_process(COMMAND ${CMAKE_COMMAND} -E env XDG_RUNTIME_DIR=${check}/runtime
                          ${SYSTEMD_ANALYZE} --user --man=no verify ${check}/keldora@check.service
                  RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
  if(NOT result EQUAL 0 OR NOT output STREQUAL "")
    message(FATAL_ERROR "systemd-analyze verify rejects keldora@.service (${result}):\n${output}")
  endif()
endif()
message(STATUS "installed into ${PREFIX}")

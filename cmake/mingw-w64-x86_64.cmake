# Cross build for 64-bit Windows with Debian's mingw-w64 compilers (posix threads, which
# std::thread needs) against the Qt for mingw unpacked in KELDORA_QT_MINGW (/opt/qt6-mingw).
#
#   cmake -S . -B build-win -G Ninja --toolchain cmake/mingw-w64-x86_64.cmake
#
# Qt's own toolchain file is loaded last and chain-loads the compiler part below, so that
# find_package(Qt6) finds the Windows Qt while moc, rcc and uic come from Debian's Qt.
if(NOT DEFINED KELDORA_QT_MINGW)
  if(DEFINED ENV{KELDORA_QT_MINGW})
    set(KELDORA_QT_MINGW "$ENV{KELDORA_QT_MINGW}")
  else()
    set(KELDORA_QT_MINGW /opt/qt6-mingw)
  endif()
endif()
set(KELDORA_QT_MINGW "${KELDORA_QT_MINGW}" CACHE PATH "The Qt for mingw-w64 to build against")
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES KELDORA_QT_MINGW)

if(NOT EXISTS "${KELDORA_QT_MINGW}/lib/cmake/Qt6/qt.toolchain.cmake")
  message(FATAL_ERROR "No Qt for mingw-w64 in ${KELDORA_QT_MINGW}: scripts/build-windows unpacks it")
endif()

# The tools of the build machine's own Qt (same version).
set(QT_HOST_PATH /usr CACHE PATH "")
set(QT_HOST_PATH_CMAKE_DIR /usr/lib/x86_64-linux-gnu/cmake CACHE PATH "")

set(QT_CHAINLOAD_TOOLCHAIN_FILE "${CMAKE_CURRENT_LIST_DIR}/mingw-w64-x86_64-compilers.cmake")
include("${KELDORA_QT_MINGW}/lib/cmake/Qt6/qt.toolchain.cmake")

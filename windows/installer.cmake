# The per-user installer vantorell-<version>-setup.exe, made with NSIS from
# packaging/windows/vantorell.nsi:
#
#   cmake --build build/windows --target installer   (scripts/package windows)
#
# It carries the program, the WebView2 loader beside it, the licence and a
# README, and takes its name, maker, version and icon from the values the
# program's own resources are made from (the top-level CMakeLists.txt).
find_program(VANTORELL_MAKENSIS makensis)
if(NOT VANTORELL_MAKENSIS)
  message(STATUS "makensis not found: no installer target (scripts/setup installs nsis)")
  return()
endif()

set(INSTALLER_SOURCE_DIR "${PROJECT_SOURCE_DIR}/packaging/windows")
set(INSTALLER_STAGE "${CMAKE_BINARY_DIR}/installer")
set(VANTORELL_INSTALLER "${CMAKE_BINARY_DIR}/vantorell-${PROJECT_VERSION}-setup.exe")

# The installer's copyright line is the licence's own.
set(INSTALLER_LICENCE "${PROJECT_SOURCE_DIR}/packaging/linux/copyright")
file(STRINGS "${INSTALLER_LICENCE}" VANTORELL_COPYRIGHT REGEX "^Copyright " LIMIT_COUNT 1)
if(NOT VANTORELL_COPYRIGHT)
  message(FATAL_ERROR "${INSTALLER_LICENCE} has no line beginning with \"Copyright \"")
endif()

# Text files get Windows line ends, so that every editor shows their lines.
# The README and the installer's definitions name the program's file, which
# only the generator knows: configured first, then generated.
configure_file("${INSTALLER_LICENCE}" "${INSTALLER_STAGE}/LICENSE.txt"
               @ONLY NEWLINE_STYLE CRLF)
foreach(file IN ITEMS README.txt installer.nsh)
  configure_file("${INSTALLER_SOURCE_DIR}/${file}.in" "${INSTALLER_STAGE}/${file}.configured" @ONLY)
endforeach()
file(GENERATE OUTPUT "${INSTALLER_STAGE}/README.txt" INPUT "${INSTALLER_STAGE}/README.txt.configured"
     NEWLINE_STYLE CRLF)
file(GENERATE OUTPUT "${INSTALLER_STAGE}/installer.nsh" INPUT "${INSTALLER_STAGE}/installer.nsh.configured")

add_custom_command(
  OUTPUT "${VANTORELL_INSTALLER}"
  COMMAND "${VANTORELL_MAKENSIS}" -V2 -WX -INPUTCHARSET UTF8
          "-DCONFIG=${INSTALLER_STAGE}/installer.nsh" "${INSTALLER_SOURCE_DIR}/vantorell.nsi"
  DEPENDS "${INSTALLER_SOURCE_DIR}/vantorell.nsi" "${INSTALLER_STAGE}/installer.nsh"
          "${INSTALLER_STAGE}/LICENSE.txt" "${INSTALLER_STAGE}/README.txt"
          "${APP_ICON}" "${CMAKE_BINARY_DIR}/WebView2Loader.dll" vantorell-win
  COMMENT "Making the installer vantorell-${PROJECT_VERSION}-setup.exe"
  VERBATIM)
add_custom_target(installer DEPENDS "${VANTORELL_INSTALLER}")

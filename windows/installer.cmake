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
# A build for the local reference service (every service address on
# loopback: scripts/package windows says which, as for the Debian package) is
# a test build, and its installer says so in its file name, its title and
# the uninstall entry's name and version text. The numeric version of the
# version blocks stays the program's: Windows takes only numbers there.
option(VANTORELL_LOCAL_SERVICE_PACKAGE
       "The package is a test package for the local reference coaching service (its version and description say so)" ON)
if(VANTORELL_LOCAL_SERVICE_PACKAGE)
  set(VANTORELL_INSTALLER_VERSION "${PROJECT_VERSION}-localtest")
  set(VANTORELL_INSTALLER_DISPLAY_NAME "${VANTORELL_PRODUCT_NAME} (local test build)")
else()
  set(VANTORELL_INSTALLER_VERSION "${PROJECT_VERSION}")
  set(VANTORELL_INSTALLER_DISPLAY_NAME "${VANTORELL_PRODUCT_NAME}")
endif()
set(VANTORELL_INSTALLER "${CMAKE_BINARY_DIR}/vantorell-${VANTORELL_INSTALLER_VERSION}-setup.exe")

# The installer's copyright line is the licence's own.
set(INSTALLER_LICENCE "${INSTALLER_SOURCE_DIR}/LICENSE.txt")
file(STRINGS "${INSTALLER_LICENCE}" VANTORELL_COPYRIGHT REGEX "^Copyright " LIMIT_COUNT 1)
if(NOT VANTORELL_COPYRIGHT)
  message(FATAL_ERROR "${INSTALLER_LICENCE} has no line beginning with \"Copyright \"")
endif()

# The licence page and LICENSE.txt: the program's own terms, then the notices
# of what the program carries whose licences ask for them to travel with it
# (Boost's and fmt's do not for compiled code). The texts are Debian's
# copyright files of the same libraries, which scripts/setup installs.
set(INSTALLER_NOTICES
  "OpenSSL (libssl, libcrypto)|/usr/share/doc/libssl-dev/copyright"
  "OpenSSL's licence, the Apache License 2.0|/usr/share/common-licenses/Apache-2.0"
  "curl (libcurl)|/usr/share/doc/libcurl4-openssl-dev/copyright"
  "Brotli|/usr/share/doc/libbrotli-dev/copyright"
  "The mingw-w64 runtime|/usr/share/doc/mingw-w64-common/copyright"
  "Microsoft Edge WebView2 loader (WebView2Loader.dll)|${VANTORELL_WEBVIEW2_SDK}/LICENSE.txt")
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${INSTALLER_LICENCE}")
file(READ "${INSTALLER_LICENCE}" licence_text)
foreach(notice IN LISTS INSTALLER_NOTICES)
  string(REPLACE "|" ";" notice "${notice}")
  list(GET notice 0 notice_title)
  list(GET notice 1 notice_file)
  if(NOT EXISTS "${notice_file}")
    message(FATAL_ERROR "${notice_file} is missing: the licence of ${notice_title} (scripts/setup installs it)")
  endif()
  file(READ "${notice_file}" notice_text)
  string(APPEND licence_text "\n\n==============================================================================\n"
                             "${notice_title}\n"
                             "==============================================================================\n\n"
                             "${notice_text}")
endforeach()
# Windows line ends, so that every editor shows its lines, and a byte-order
# mark, so that the installer's licence page reads it as UTF-8 (the notices
# name people and places in their own spelling).
string(REPLACE "\r\n" "\n" licence_text "${licence_text}")
string(REPLACE "\n" "\r\n" licence_text "${licence_text}")
string(ASCII 239 187 191 utf8_mark)
file(WRITE "${INSTALLER_STAGE}/LICENSE.txt" "${utf8_mark}${licence_text}")

# The README and the installer's definitions name the program's file, which
# only the generator knows: configured first, then generated.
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
  COMMENT "Making the installer vantorell-${VANTORELL_INSTALLER_VERSION}-setup.exe"
  VERBATIM)
add_custom_target(installer DEPENDS "${VANTORELL_INSTALLER}")

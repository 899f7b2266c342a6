# The Windows parts of the build, included by the top-level CMakeLists.txt
# when it cross-compiles with mingw-w64 (cmake/mingw-w64.cmake; run under Wine
# by scripts/test-windows): the WASAPI backend and the Win32 layer, the
# program with its resources, and their tests. The asset tables: assets.cmake;
# the WebView2 host and its SDK: webview2.cmake; the installer: installer.cmake.
set(VANTORELL_WINDOWS_DIR "${CMAKE_CURRENT_LIST_DIR}")
enable_language(RC)
find_package(Python3 REQUIRED COMPONENTS Interpreter)

# ---- the Windows platform layer ---------------------------------------------
# Its OS services (os_*.cpp, with command_line.cpp and win_text.cpp) are the
# OS layer, vantorell_os; its web-view host is webview2.cmake's.
file(GLOB WINDOWS_SOURCES CONFIGURE_DEPENDS "${PROJECT_SOURCE_DIR}/src/platform/windows/*.cpp")
get_target_property(os_sources vantorell_os SOURCES)
list(REMOVE_ITEM WINDOWS_SOURCES ${os_sources})
add_library(vantorell_windows STATIC ${WINDOWS_SOURCES})
target_link_libraries(vantorell_windows PUBLIC vantorell_core
  ole32 oleaut32 uuid propsys shell32 shlwapi user32 ksuser)
vantorell_warnings(vantorell_windows)

# ---- the program ---------------------------------------------------------------
# Its identity (the top-level CMakeLists.txt) as the resource compiler reads
# it: identity.h; the installer takes the same values (installer.cmake).
configure_file("${VANTORELL_WINDOWS_DIR}/identity.h.in" "${CMAKE_BINARY_DIR}/identity.h" @ONLY)

set(ICON_SIZES 16 32 48 64 128 256)
set(ICON_IMAGES)
foreach(size IN LISTS ICON_SIZES)
  list(APPEND ICON_IMAGES "${VANTORELL_WINDOWS_DIR}/icons/icon-${size}.png")
endforeach()
set(APP_ICON "${CMAKE_BINARY_DIR}/vantorell.ico")
set(MAKE_ICO "${VANTORELL_WINDOWS_DIR}/tools/make_ico.py")
add_custom_command(
  OUTPUT "${APP_ICON}"
  COMMAND Python3::Interpreter "${MAKE_ICO}" "${APP_ICON}" ${ICON_IMAGES}
  DEPENDS "${MAKE_ICO}" ${ICON_IMAGES}
  COMMENT "Packing the application icon")
add_custom_target(vantorell_icon DEPENDS "${APP_ICON}")

set(APP_RESOURCES "${VANTORELL_WINDOWS_DIR}/vantorell.rc")
add_executable(vantorell-win WIN32 "${VANTORELL_WINDOWS_DIR}/main.cpp" "${APP_RESOURCES}")
add_dependencies(vantorell-win vantorell_icon)
set_source_files_properties("${APP_RESOURCES}" PROPERTIES
  OBJECT_DEPENDS "${APP_ICON};${VANTORELL_WINDOWS_DIR}/vantorell.manifest;${CMAKE_BINARY_DIR}/identity.h"
  INCLUDE_DIRECTORIES "${CMAKE_BINARY_DIR};${VANTORELL_WINDOWS_DIR}")
target_link_libraries(vantorell-win PRIVATE vantorell_windows vantorell_commands)
target_link_options(vantorell-win PRIVATE -municode)
vantorell_warnings(vantorell-win)

# ---- the command harness ----------------------------------------------------------
# The top-level CMakeLists.txt defines it; here it gets the WASAPI backend.
target_link_libraries(vantorell-harness PRIVATE vantorell_windows)
target_compile_definitions(vantorell-harness PRIVATE VANTORELL_HAVE_WASAPI=1)

# ---- tests -----------------------------------------------------------------------
if(VANTORELL_BUILD_TESTS)
  # The portable tests of the core's audio part (tests/unit/tests.cmake),
  # unchanged, plus the Windows layer's own.
  vantorell_unit_test_sources(PORTABLE_TEST_SOURCES ${VANTORELL_AUDIO_TESTS})
  file(GLOB WINDOWS_TEST_SOURCES CONFIGURE_DEPENDS "${VANTORELL_WINDOWS_DIR}/tests/*_test.cpp")
  add_executable(vantorell_win_tests ${PORTABLE_TEST_SOURCES} ${WINDOWS_TEST_SOURCES})
  # The portable tests use a few POSIX calls (mkdtemp, setenv); the shim
  # supplies them on Windows.
  target_compile_options(vantorell_win_tests PRIVATE
    -include "${VANTORELL_WINDOWS_DIR}/tests/posix_shim.hpp")
  target_include_directories(vantorell_win_tests PRIVATE "${VANTORELL_UNIT_TEST_DIR}")
  target_link_libraries(vantorell_win_tests PRIVATE vantorell_fake vantorell_windows GTest::gtest_main)

  # The portable tests of the framework, the network core and the program's
  # commands, unchanged, in a program of their own: they link the commands,
  # Asio and Beast, OpenSSL and libcurl.
  vantorell_unit_test_sources(PORTABLE_CORE_TEST_SOURCES ${VANTORELL_FRAMEWORK_TESTS} ${VANTORELL_NETWORK_TESTS})
  add_executable(vantorell_win_core_tests ${PORTABLE_CORE_TEST_SOURCES})
  target_compile_options(vantorell_win_core_tests PRIVATE
    -include "${VANTORELL_WINDOWS_DIR}/tests/posix_shim.hpp")
  vantorell_unit_test_definitions(vantorell_win_core_tests)
  target_link_libraries(vantorell_win_core_tests PRIVATE vantorell_commands vantorell_fake vantorell_windows
                                                         vantorell_fixture_assets vantorell_test_peers
                                                         GTest::gtest_main)
  target_precompile_headers(vantorell_win_core_tests PRIVATE <gtest/gtest.h>
                            ${VANTORELL_PCH_HEADERS} ${VANTORELL_PCH_ASIO_HEADERS})

  # Needs a sound server that Wine's audio layer talks to; scripts/test-windows
  # starts the test server and feeds it.
  add_executable(wasapi_live_test "${VANTORELL_WINDOWS_DIR}/tests/live/wasapi_live_test.cpp")
  target_link_libraries(wasapi_live_test PRIVATE vantorell_fake vantorell_windows GTest::gtest_main)
  vantorell_warnings(wasapi_live_test)

  vantorell_test_options(vantorell_win_tests vantorell_win_core_tests wasapi_live_test)

  # The child program of the process tests, beside the test binary.
  add_executable(win_test_child "${VANTORELL_WINDOWS_DIR}/tests/test_child.cpp")
  target_link_options(win_test_child PRIVATE -municode)
  target_link_libraries(win_test_child PRIVATE vantorell_os)
  add_dependencies(vantorell_win_tests win_test_child)

  # Puts a test authority into the user's ROOT or Disallowed store for the
  # wss:// sessions under Wine (tests/network.test.mjs).
  add_executable(cert_store_tool "${VANTORELL_WINDOWS_DIR}/tests/cert_store_tool.cpp")
  target_link_options(cert_store_tool PRIVATE -municode)
  target_link_libraries(cert_store_tool PRIVATE crypt32)
endif()

include("${VANTORELL_WINDOWS_DIR}/assets.cmake")
include("${VANTORELL_WINDOWS_DIR}/webview2.cmake")
include("${VANTORELL_WINDOWS_DIR}/installer.cmake")

# The Linux parts of the build, included by the top-level CMakeLists.txt when
# it builds natively: the PulseAudio backend, the GTK/WebKitGTK layer, the
# program, its tests, benchmarks and fuzz targets, and its installation. The
# libraries they build on: dependencies.cmake beside this file.
if(NOT VANTORELL_HAVE_WEB_BUILD)
  message(STATUS "No web build in ${VANTORELL_DIST_DIR}: the program is not built "
                 "(scripts/build builds the web interface first)")
endif()

if(VANTORELL_BUILD_PULSE)
  pkg_check_modules(PULSE REQUIRED IMPORTED_TARGET libpulse)
  file(GLOB PULSE_SOURCES CONFIGURE_DEPENDS src/platform/pulse/*.cpp)
  add_library(vantorell_pulse STATIC ${PULSE_SOURCES})
  target_link_libraries(vantorell_pulse PUBLIC vantorell_core PkgConfig::PULSE)
  vantorell_warnings(vantorell_pulse)
endif()

if(VANTORELL_BUILD_GTK)
  pkg_check_modules(GTKWEB REQUIRED IMPORTED_TARGET gtk+-3.0 webkit2gtk-4.1 ayatana-appindicator3-0.1)
  file(GLOB GTK_SOURCES CONFIGURE_DEPENDS src/platform/linux/*.cpp)
  add_library(vantorell_gtk STATIC ${GTK_SOURCES})
  target_link_libraries(vantorell_gtk PUBLIC vantorell_core PkgConfig::GTKWEB)
  vantorell_warnings(vantorell_gtk)
  # The sanitized copies of libstdc++ templates stay private to the program:
  # WebKit would otherwise call them and trip the sanitizer's type checks.
  target_link_options(vantorell_gtk INTERFACE "LINKER:--version-script=${PROJECT_SOURCE_DIR}/src/platform/linux/webkit_symbols.map")

  # The program's own sources, compiled once for the program and for the
  # test build of it over another page.
  file(GLOB APP_SOURCES CONFIGURE_DEPENDS src/app/*.cpp)
  add_library(vantorell_app OBJECT ${APP_SOURCES})
  target_link_libraries(vantorell_app PUBLIC vantorell_commands vantorell_gtk vantorell_pulse)
  vantorell_warnings(vantorell_app)
  if(VANTORELL_HAVE_WEB_BUILD)
    add_executable(vantorell)
    target_link_libraries(vantorell PRIVATE vantorell_app vantorell_assets)
  endif()
endif()

# ---- the command harness's backend
if(VANTORELL_BUILD_PULSE)
  target_link_libraries(vantorell-harness PRIVATE vantorell_pulse)
  target_compile_definitions(vantorell-harness PRIVATE VANTORELL_HAVE_PULSE=1)
endif()

# The program's page policy, for the browser tests (web/browser-tests).
if(VANTORELL_HAVE_WEB_BUILD)
  add_executable(vantorell-page-policy tools/page_policy.cpp)
  target_link_libraries(vantorell-page-policy PRIVATE vantorell_framework vantorell_assets)
  vantorell_warnings(vantorell-page-policy)
endif()

# ---- fuzz targets (clang only; scripts/fuzz builds and runs them) ---------
option(VANTORELL_FUZZ "Build the libFuzzer targets in fuzz/" OFF)
if(VANTORELL_FUZZ)
  add_subdirectory(fuzz)
endif()

# ---- tests and benchmarks ------------------------------------------------
if(VANTORELL_BUILD_TESTS)
  enable_testing()
  # The framework's own tests link the framework without the program's
  # commands or the core, which shows that it needs neither.
  vantorell_unit_test_sources(FRAMEWORK_TEST_SOURCES ${VANTORELL_FRAMEWORK_TESTS})
  add_executable(vantorell_framework_tests ${FRAMEWORK_TEST_SOURCES})
  target_link_libraries(vantorell_framework_tests PRIVATE vantorell_headless vantorell_fixture_assets
                                                          GTest::gtest GTest::gtest_main)
  vantorell_warnings(vantorell_framework_tests)

  # Every other test: the portable ones and those of the Linux layer.
  file(GLOB UNIT_SOURCES CONFIGURE_DEPENDS "${VANTORELL_UNIT_TEST_DIR}/*.cpp")
  list(REMOVE_ITEM UNIT_SOURCES ${FRAMEWORK_TEST_SOURCES})
  add_executable(vantorell_tests ${UNIT_SOURCES})
  target_link_libraries(vantorell_tests PRIVATE vantorell_commands vantorell_fake vantorell_fixture_assets
                                                vantorell_test_peers vantorell_tls_test_peers
                                                GTest::gtest GTest::gtest_main GTest::gmock)
  vantorell_warnings(vantorell_tests)
  target_precompile_headers(vantorell_tests PRIVATE <gtest/gtest.h> <gmock/gmock.h>
                            ${VANTORELL_PCH_HEADERS} ${VANTORELL_PCH_ASIO_HEADERS})
  vantorell_unit_test_definitions(vantorell_tests)
  if(VANTORELL_BUILD_GTK)
    # The GTK backend's display-free parts (navigation policy, bridge scripts)
    # are tested as well.
    target_link_libraries(vantorell_tests PRIVATE vantorell_gtk)
    target_compile_definitions(vantorell_tests PRIVATE VANTORELL_HAVE_GTK=1)
  endif()
  if(VANTORELL_BUILD_GTK AND VANTORELL_BUILD_PULSE)
    # The real program over a page whose frames of other origins try to call
    # its commands (tests/integration/frame-origin.test.mjs).
    add_asset_table(vantorell_frame_origin_assets "${PROJECT_SOURCE_DIR}/tests/fixtures/frame-origin")
    add_executable(vantorell-frame-origin)
    target_link_libraries(vantorell-frame-origin PRIVATE vantorell_app vantorell_frame_origin_assets)
  endif()
  vantorell_test_options(vantorell_framework_tests vantorell_tests)
  include(GoogleTest)
  # A fault fails its test instead of hanging the suite.
  gtest_discover_tests(vantorell_framework_tests DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 60)
  gtest_discover_tests(vantorell_tests DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 60)
endif()

if(VANTORELL_BUILD_BENCH)
  find_package(benchmark REQUIRED)
  file(GLOB BENCH_SOURCES CONFIGURE_DEPENDS bench/*.cpp)
  foreach(src ${BENCH_SOURCES})
    get_filename_component(name ${src} NAME_WE)
    add_executable(${name} ${src})
    target_link_libraries(${name} PRIVATE vantorell_core benchmark::benchmark)
    vantorell_warnings(${name})
  endforeach()
endif()

include(cmake/Install.cmake)

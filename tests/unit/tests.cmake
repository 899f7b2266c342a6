# The unit tests as both platforms' builds take them. Linux builds every
# tests/unit/*_test.cpp; the lists below name the portable ones, which the
# Windows build runs under Wine as well (windows/windows.cmake). A test that
# needs a POSIX-only piece (FIFOs, signals, shell scripts as programs,
# PulseAudio, GTK) is simply left out of them.

# The framework alone, without the core or the program's commands.
set(VANTORELL_FRAMEWORK_TESTS framework_base_test event_outbox_test acl_test text_test user_consent_test)
# The core's audio part on the scripted backend.
set(VANTORELL_AUDIO_TESTS audio_convert_test audio_capture_test audio_recorder_test audio_probe_test
                          audio_devices_test)
# The network core, the program's commands and the framework over them.
set(VANTORELL_NETWORK_TESTS relay_protocol_test relay_session_test relay_commands_test upload_test
                            dispatch_test log_test framework_test contract_test)

set(VANTORELL_UNIT_TEST_DIR "${PROJECT_SOURCE_DIR}/tests/unit")

# vantorell_unit_test_sources(OUT NAME...): the source files of the named tests.
function(vantorell_unit_test_sources out)
  set(sources)
  foreach(name IN LISTS ARGN)
    set(source "${VANTORELL_UNIT_TEST_DIR}/${name}.cpp")
    if(NOT EXISTS "${source}")
      message(FATAL_ERROR "No unit test ${name} (${source}) for the lists in tests/unit/tests.cmake")
    endif()
    list(APPEND sources "${source}")
  endforeach()
  set(${out} ${sources} PARENT_SCOPE)
endfunction()

# What every unit test program defines: where the fixture page and the
# source tree are.
function(vantorell_unit_test_definitions target)
  target_include_directories(${target} PRIVATE "${VANTORELL_UNIT_TEST_DIR}")
  target_compile_definitions(${target} PRIVATE
    VANTORELL_DIST_DIR="${VANTORELL_FIXTURE_DIST}"
    VANTORELL_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
endfunction()

# vantorell_test_options(TARGET...): the test programs' own code is compiled
# for a quick build rather than for speed, -O1, and where the build has debug
# information with line tables and functions only (-g1), which is what a
# failure's backtrace needs. The code under test keeps the build's options.
# Mixing levels is safe because no build lets a caller rely on how its own
# copy of a shared template function uses registers (-fno-ipa-ra in
# CMakeLists.txt).
function(vantorell_test_options)
  set(lower_optimization ON)
  if(CMAKE_BUILD_TYPE STREQUAL "Debug")
    set(lower_optimization OFF)
  endif()
  foreach(target IN LISTS ARGN)
    if(lower_optimization)
      target_compile_options(${target} PRIVATE -O1)
      # GCC 12 at -O1 reports the inlined copy of a concatenated temporary
      # string (std::string(a) + "b") as out of bounds, a known false
      # positive of that release's -Warray-bounds and -Wstringop-overflow.
      if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
        target_compile_options(${target} PRIVATE -Wno-array-bounds -Wno-stringop-overflow)
      endif()
    endif()
    if(CMAKE_BUILD_TYPE MATCHES "^(RelWithDebInfo|Debug)$")
      target_compile_options(${target} PRIVATE -g1)
    endif()
  endforeach()
endfunction()

# The relay tests' peers: a coaching service over WebSocket and one over TLS
# (relay_test_server.hpp, tls_test_server.hpp). Beast's server-side streams
# are instantiated here once, not in every test that talks to a service.
add_library(vantorell_test_peers STATIC "${VANTORELL_UNIT_TEST_DIR}/peers/ws_server.cpp")
target_include_directories(vantorell_test_peers PUBLIC "${VANTORELL_UNIT_TEST_DIR}")
target_link_libraries(vantorell_test_peers PUBLIC vantorell_core vantorell_headless)
vantorell_warnings(vantorell_test_peers)
# Only the builds that run the wss tests build it.
add_library(vantorell_tls_test_peers STATIC EXCLUDE_FROM_ALL "${VANTORELL_UNIT_TEST_DIR}/peers/tls_server.cpp")
target_include_directories(vantorell_tls_test_peers PUBLIC "${VANTORELL_UNIT_TEST_DIR}")
target_link_libraries(vantorell_tls_test_peers PUBLIC vantorell_core)
vantorell_warnings(vantorell_tls_test_peers)
vantorell_test_options(vantorell_test_peers vantorell_tls_test_peers)
# The peers' server-side Beast code is the costliest of the tests to compile
# (under the sanitizers the costliest of the whole build, minutes each at
# -O1), and how fast a test's peer runs hardly matters: it is built
# unoptimised, and still instrumented where the build is. Not for Windows:
# an unoptimised copy of Beast has more sections than mingw's objects hold.
if(NOT WIN32 AND NOT CMAKE_BUILD_TYPE STREQUAL "Debug")
  target_compile_options(vantorell_test_peers PRIVATE -O0)
  target_compile_options(vantorell_tls_test_peers PRIVATE -O0)
endif()

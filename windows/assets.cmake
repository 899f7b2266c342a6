# The embedded asset table of the Windows build: Brotli for mingw-w64 built
# once per machine from Debian's source package (scripts/mingw-libs), the
# table's generator built for the build machine (host-tools/), and one table
# per page: the web interface's build for the program, the small fixture
# page for the tests.
include(ExternalProject)

execute_process(
  COMMAND "${VANTORELL_ROOT}/scripts/mingw-libs" brotli
  OUTPUT_VARIABLE VANTORELL_MINGW_BROTLI
  OUTPUT_STRIP_TRAILING_WHITESPACE
  RESULT_VARIABLE brotli_built)
if(NOT brotli_built EQUAL 0)
  message(FATAL_ERROR "Brotli for Windows could not be built (see scripts/mingw-libs' message above)")
endif()
add_library(vantorell_brotli INTERFACE)
target_include_directories(vantorell_brotli SYSTEM INTERFACE "${VANTORELL_MINGW_BROTLI}/include")
# The decoder needs the common part after it on the link line.
target_link_libraries(vantorell_brotli INTERFACE "${VANTORELL_MINGW_BROTLI}/lib/libbrotlidec-static.a"
                                                 "${VANTORELL_MINGW_BROTLI}/lib/libbrotlicommon-static.a")

target_sources(vantorell_framework PRIVATE "${VANTORELL_ROOT}/src/core/framework/assets.cpp")
target_link_libraries(vantorell_framework PUBLIC vantorell_brotli)

# The generator runs here, on the build machine: a project of its own that
# the cross toolchain does not reach.
set(HOST_TOOLS_BIN "${CMAKE_BINARY_DIR}/host-tools")
set(EMBED_ASSETS "${HOST_TOOLS_BIN}/embed_assets")
ExternalProject_Add(host_tools
  SOURCE_DIR "${PROJECT_SOURCE_DIR}/host-tools"
  BINARY_DIR "${HOST_TOOLS_BIN}"
  CMAKE_GENERATOR "${CMAKE_GENERATOR}"
  CMAKE_ARGS -DCMAKE_BUILD_TYPE=Release
  BUILD_ALWAYS ON
  INSTALL_COMMAND ""
  BUILD_BYPRODUCTS "${EMBED_ASSETS}")

set(VANTORELL_ICONS "${VANTORELL_ROOT}/icons/16x16.png" "${VANTORELL_ROOT}/icons/32x32.png")

# add_asset_table(TARGET DIR): an object library holding DIR's files.
function(add_asset_table target dir)
  file(GLOB_RECURSE files CONFIGURE_DEPENDS "${dir}/*")
  set(out "${CMAKE_CURRENT_BINARY_DIR}/generated/${target}.cpp")
  add_custom_command(
    OUTPUT "${out}"
    COMMAND "${EMBED_ASSETS}" "${dir}" "${out}" ${VANTORELL_ICONS}
    DEPENDS host_tools "${EMBED_ASSETS}" "${VANTORELL_ROOT}/tools/embed_assets.cpp" ${files} ${VANTORELL_ICONS}
    COMMENT "Compressing ${dir} into ${target}")
  # Objects, not an archive: the core refers to the table, and an archive
  # placed before the core on the link line would not resolve it.
  add_library(${target} OBJECT "${out}")
  target_link_libraries(${target} PUBLIC vantorell_headers)
  set_source_files_properties("${out}" PROPERTIES COMPILE_OPTIONS "-w")
endfunction()

# The program embeds the web interface's build; without one (the web build
# is made by scripts/build) it embeds an empty table and answers every
# request with 404.
set(VANTORELL_DIST_DIR "${VANTORELL_ROOT}/dist" CACHE PATH
    "The web interface's build output, embedded as the asset table")
set(program_page "${VANTORELL_DIST_DIR}")
if(NOT EXISTS "${VANTORELL_DIST_DIR}/index.html")
  message(STATUS "No web build in ${VANTORELL_DIST_DIR}: vantorell-win.exe embeds no page")
  set(program_page "${CMAKE_BINARY_DIR}/no-page")
  file(MAKE_DIRECTORY "${program_page}")
endif()
add_asset_table(vantorell_assets "${program_page}")
target_link_libraries(vantorell-win PRIVATE vantorell_assets)

add_asset_table(vantorell_fixture_assets "${VANTORELL_ROOT}/tests/fixtures/web-page")
# Every test program that links the framework needs a table: the fixture page.
foreach(test_program IN ITEMS vantorell_win_tests wasapi_live_test)
  target_link_libraries(${test_program} PRIVATE vantorell_fixture_assets)
endforeach()
target_compile_definitions(vantorell_win_tests PRIVATE
  VANTORELL_FIXTURE_PAGE="${VANTORELL_ROOT}/tests/fixtures/web-page")

# The Windows program's and tests' asset tables (add_asset_table, in the
# top-level CMakeLists.txt): the web interface's build for the program, the
# small fixture page for the tests.

# Without a web build (scripts/build makes one) the program embeds an empty
# table and answers every request with 404.
if(NOT VANTORELL_HAVE_WEB_BUILD)
  message(STATUS "No web build in ${VANTORELL_DIST_DIR}: vantorell-win.exe embeds no page")
  set(no_page "${CMAKE_BINARY_DIR}/no-page")
  file(MAKE_DIRECTORY "${no_page}")
  add_asset_table(vantorell_assets "${no_page}")
endif()
target_link_libraries(vantorell-win PRIVATE vantorell_assets)

if(VANTORELL_BUILD_TESTS)
  # Every test program that links the framework needs a table: the fixture page.
  foreach(test_program IN ITEMS vantorell_win_tests wasapi_live_test)
    target_link_libraries(${test_program} PRIVATE vantorell_fixture_assets)
  endforeach()
  target_compile_definitions(vantorell_win_tests PRIVATE
    VANTORELL_FIXTURE_PAGE="${VANTORELL_FIXTURE_DIST}")
endif()

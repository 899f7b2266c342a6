# The WebView2 host of the Windows program (src/platform/windows/webview):
# Microsoft's WebView2 SDK restored at configure time into the build folder
# by scripts/webview2-sdk (pinned version and hash), the host library built
# against its header, and the SDK's WebView2Loader.dll put beside the program.
execute_process(
  COMMAND "${PROJECT_SOURCE_DIR}/scripts/webview2-sdk" "${CMAKE_BINARY_DIR}/nuget"
  OUTPUT_VARIABLE VANTORELL_WEBVIEW2_SDK
  OUTPUT_STRIP_TRAILING_WHITESPACE
  RESULT_VARIABLE webview2_restored)
if(NOT webview2_restored EQUAL 0)
  message(FATAL_ERROR "The WebView2 SDK could not be restored (see scripts/webview2-sdk's message above)")
endif()

set(WEBVIEW_HOST_DIR "${PROJECT_SOURCE_DIR}/src/platform/windows/webview")
file(GLOB WEBVIEW_HOST_SOURCES CONFIGURE_DEPENDS "${WEBVIEW_HOST_DIR}/*.cpp")
add_library(vantorell_webview STATIC ${WEBVIEW_HOST_SOURCES})
target_include_directories(vantorell_webview SYSTEM PUBLIC
  "${VANTORELL_WEBVIEW2_SDK}/build/native/include" "${WEBVIEW_HOST_DIR}/compat")
target_link_libraries(vantorell_webview PUBLIC vantorell_windows dwmapi shlwapi shell32 user32 ole32)
vantorell_warnings(vantorell_webview)

target_link_libraries(vantorell-win PRIVATE vantorell_webview)
if(VANTORELL_BUILD_TESTS)
  target_link_libraries(vantorell_win_tests PRIVATE vantorell_webview)
endif()

# The loader is redistributable and must sit beside the program.
configure_file("${VANTORELL_WEBVIEW2_SDK}/build/native/x64/WebView2Loader.dll"
               "${CMAKE_BINARY_DIR}/WebView2Loader.dll" COPYONLY)

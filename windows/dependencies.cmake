# The libraries the Windows build's code builds on, under the names the Linux
# build's packages give them (see the top-level CMakeLists.txt), and the asset
# table's generator, built for the build machine.
#
# The network parts of the core and the program's commands are built: OpenSSL
# and libcurl come from scripts/mingw-libs, the system's certificate
# authorities from the OS layer (os_tls_roots.cpp).
set(VANTORELL_NETWORK ON)

# Every file compiles against the same Windows API: the wide-character
# functions, no min/max macros, Windows 10.
add_compile_definitions(UNICODE _UNICODE NOMINMAX _WIN32_WINNT=0x0A00 WINVER=0x0A00)

# ---- Boost and fmt, header-only, from the build machine -----------------------
# Their headers come from the build machine's own include folder. Only those
# two folders are put on the include path (through links in the build
# folder), never the build machine's C library headers.
find_path(VANTORELL_HOST_BOOST_DIR boost/json.hpp NO_CMAKE_FIND_ROOT_PATH REQUIRED)
find_path(VANTORELL_HOST_FMT_DIR fmt/format.h NO_CMAKE_FIND_ROOT_PATH REQUIRED)
set(HOST_HEADERS "${CMAKE_BINARY_DIR}/host-headers")
file(MAKE_DIRECTORY "${HOST_HEADERS}")
file(CREATE_LINK "${VANTORELL_HOST_BOOST_DIR}/boost" "${HOST_HEADERS}/boost" SYMBOLIC)
file(CREATE_LINK "${VANTORELL_HOST_FMT_DIR}/fmt" "${HOST_HEADERS}/fmt" SYMBOLIC)

add_library(fmt::fmt INTERFACE IMPORTED)
target_include_directories(fmt::fmt INTERFACE "${HOST_HEADERS}")
target_compile_definitions(fmt::fmt INTERFACE FMT_HEADER_ONLY)
add_library(Boost::headers INTERFACE IMPORTED)
target_include_directories(Boost::headers INTERFACE "${HOST_HEADERS}")
# Boost's system error texts in UTF-8 (FormatMessageW), not in the ANSI code
# page, which shows as replacement characters on a non-English Windows.
target_compile_definitions(Boost::headers INTERFACE BOOST_ALL_NO_LIB BOOST_SYSTEM_USE_UTF8)

# Boost.JSON's and Boost.URL's compiled parts, once.
add_library(vantorell_boost_src STATIC "${CMAKE_CURRENT_LIST_DIR}/json_src.cpp")
target_link_libraries(vantorell_boost_src PUBLIC Boost::headers)
add_library(Boost::json ALIAS vantorell_boost_src)
add_library(Boost::url ALIAS vantorell_boost_src)

# ---- Brotli's decoder ---------------------------------------------------------
# Built for mingw-w64 once per machine from Debian's source package.
execute_process(
  COMMAND "${PROJECT_SOURCE_DIR}/scripts/mingw-libs" brotli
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

# ---- OpenSSL and libcurl -------------------------------------------------------
# Static OpenSSL 3.0 and libcurl with Schannel, built for mingw-w64 once per
# machine from Debian's source packages.
function(vantorell_mingw_lib name out)
  execute_process(
    COMMAND "${PROJECT_SOURCE_DIR}/scripts/mingw-libs" ${name}
    OUTPUT_VARIABLE prefix
    OUTPUT_STRIP_TRAILING_WHITESPACE
    RESULT_VARIABLE built)
  if(NOT built EQUAL 0)
    message(FATAL_ERROR "${name} for Windows could not be built (see scripts/mingw-libs' message above)")
  endif()
  set(${out} "${prefix}" PARENT_SCOPE)
endfunction()

vantorell_mingw_lib(openssl VANTORELL_MINGW_OPENSSL)
add_library(OpenSSL::Crypto STATIC IMPORTED)
set_target_properties(OpenSSL::Crypto PROPERTIES
  IMPORTED_LOCATION "${VANTORELL_MINGW_OPENSSL}/lib/libcrypto.a"
  INTERFACE_INCLUDE_DIRECTORIES "${VANTORELL_MINGW_OPENSSL}/include"
  INTERFACE_LINK_LIBRARIES "ws2_32;gdi32;crypt32")
add_library(OpenSSL::SSL STATIC IMPORTED)
set_target_properties(OpenSSL::SSL PROPERTIES
  IMPORTED_LOCATION "${VANTORELL_MINGW_OPENSSL}/lib/libssl.a"
  INTERFACE_INCLUDE_DIRECTORIES "${VANTORELL_MINGW_OPENSSL}/include"
  INTERFACE_LINK_LIBRARIES OpenSSL::Crypto)

# Its own package configuration: CURL::libcurl with CURL_STATICLIB and the
# system libraries it needs. The toolchain keeps find_package inside the
# toolchain's root, so the folder is named outright.
vantorell_mingw_lib(curl VANTORELL_MINGW_CURL)
find_package(CURL REQUIRED CONFIG PATHS "${VANTORELL_MINGW_CURL}/lib/cmake/CURL"
             NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH)

# Asio's sockets: Winsock and its extensions (AcceptEx, ConnectEx).
target_link_libraries(Boost::headers INTERFACE ws2_32 mswsock)

# ---- the asset table's generator ------------------------------------------------
# It runs here, on the build machine: this project configured natively in a
# folder of its own, which the cross toolchain does not reach, building
# nothing but the build machine's tools.
include(ExternalProject)
set(HOST_TOOLS_BIN "${CMAKE_BINARY_DIR}/host-tools")
set(VANTORELL_EMBED_ASSETS "${HOST_TOOLS_BIN}/embed_assets")
ExternalProject_Add(host_tools
  SOURCE_DIR "${PROJECT_SOURCE_DIR}"
  BINARY_DIR "${HOST_TOOLS_BIN}"
  CMAKE_GENERATOR "${CMAKE_GENERATOR}"
  # The Linux build's optimisation, with which its warnings are checked.
  CMAKE_ARGS -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVANTORELL_HOST_TOOLS_ONLY=ON
  BUILD_ALWAYS ON
  INSTALL_COMMAND ""
  BUILD_BYPRODUCTS "${VANTORELL_EMBED_ASSETS}")
set(VANTORELL_EMBED_ASSETS_DEPENDS host_tools "${VANTORELL_EMBED_ASSETS}"
    "${PROJECT_SOURCE_DIR}/tools/embed_assets.cpp")

# ---- GoogleTest ------------------------------------------------------------------
# Built from the build machine's source package for this toolchain, as
# GTest::gtest and GTest::gtest_main.
if(VANTORELL_BUILD_TESTS)
  find_path(VANTORELL_GTEST_SOURCE_DIR googletest/include/gtest/gtest.h
            PATH_SUFFIXES src/googletest NO_CMAKE_FIND_ROOT_PATH REQUIRED)
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
  set(gtest_disable_pthreads ON CACHE BOOL "" FORCE)
  add_subdirectory("${VANTORELL_GTEST_SOURCE_DIR}" googletest EXCLUDE_FROM_ALL)
endif()

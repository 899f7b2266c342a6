# The libraries the Linux build's code builds on, from the system's packages
# (scripts/setup installs them), under the names the top-level CMakeLists.txt
# expects, and the asset table's generator, built here as one of the targets.
set(VANTORELL_NETWORK ON)
find_package(Boost 1.81 CONFIG REQUIRED COMPONENTS json url)
find_package(fmt REQUIRED)
find_package(OpenSSL REQUIRED)
find_package(CURL REQUIRED)
find_package(PkgConfig REQUIRED)
pkg_check_modules(BROTLI REQUIRED IMPORTED_TARGET libbrotlidec libbrotlienc)
add_library(vantorell_brotli INTERFACE)
target_link_libraries(vantorell_brotli INTERFACE PkgConfig::BROTLI)
include(cmake/EmbedAssets.cmake)
set(VANTORELL_EMBED_ASSETS embed_assets)
set(VANTORELL_EMBED_ASSETS_DEPENDS embed_assets)

# GoogleTest as GTest::gtest, GTest::gtest_main and GTest::gmock.
if(VANTORELL_BUILD_TESTS)
  find_package(GTest REQUIRED)
endif()

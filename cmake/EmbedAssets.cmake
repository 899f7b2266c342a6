# The asset table's generator (tools/embed_assets.cpp), a program of the build
# machine: built by the Linux build itself, and for a cross-build by this
# project configured natively with VANTORELL_HOST_TOOLS_ONLY
# (windows/dependencies.cmake).
find_package(fmt REQUIRED)
find_package(OpenSSL REQUIRED)
find_package(PkgConfig REQUIRED)
pkg_check_modules(BROTLI_ENCODER REQUIRED IMPORTED_TARGET libbrotlienc)
pkg_check_modules(PNG REQUIRED IMPORTED_TARGET libpng)

add_executable(embed_assets tools/embed_assets.cpp)
target_link_libraries(embed_assets PRIVATE PkgConfig::BROTLI_ENCODER PkgConfig::PNG fmt::fmt OpenSSL::Crypto)
vantorell_warnings(embed_assets)

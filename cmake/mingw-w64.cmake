# Cross-builds for 64-bit Windows with the mingw-w64 GCC toolchain:
#   cmake -S . -B build/windows -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake
# (scripts/configure-windows)
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(VANTORELL_MINGW_TRIPLET x86_64-w64-mingw32)
# The posix thread model: std::thread, std::mutex and friends need it.
find_program(CMAKE_C_COMPILER NAMES ${VANTORELL_MINGW_TRIPLET}-gcc-posix ${VANTORELL_MINGW_TRIPLET}-gcc REQUIRED)
find_program(CMAKE_CXX_COMPILER NAMES ${VANTORELL_MINGW_TRIPLET}-g++-posix ${VANTORELL_MINGW_TRIPLET}-g++ REQUIRED)
find_program(CMAKE_RC_COMPILER NAMES ${VANTORELL_MINGW_TRIPLET}-windres REQUIRED)

# Libraries and headers of the target come from the toolchain's own root;
# programs run on the build machine.
get_filename_component(_vantorell_mingw_bin "${CMAKE_CXX_COMPILER}" DIRECTORY)
get_filename_component(_vantorell_mingw_prefix "${_vantorell_mingw_bin}" DIRECTORY)
set(CMAKE_FIND_ROOT_PATH "${_vantorell_mingw_prefix}/${VANTORELL_MINGW_TRIPLET}")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# One self-contained executable each: no libstdc++/libgcc/winpthread DLLs to ship.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")

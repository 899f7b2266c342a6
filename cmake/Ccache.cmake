# Compiles through ccache when it is installed, so that a machine's later
# builds (another build folder, a fresh clone, the next CI run) reuse what it
# compiled before. The cache lives outside the tree (ccache's own default,
# ~/.cache/ccache). The sloppiness lets precompiled headers be cached too:
# their creation and the compilations that use them.
option(VANTORELL_CCACHE "Compile through ccache when it is installed" ON)
if(VANTORELL_CCACHE AND NOT CMAKE_CXX_COMPILER_LAUNCHER)
  find_program(VANTORELL_CCACHE_PROGRAM ccache)
  if(VANTORELL_CCACHE_PROGRAM)
    set(launcher "${CMAKE_COMMAND}" -E env
        "CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime"
        "${VANTORELL_CCACHE_PROGRAM}")
    set(CMAKE_C_COMPILER_LAUNCHER ${launcher})
    set(CMAKE_CXX_COMPILER_LAUNCHER ${launcher})
  endif()
endif()

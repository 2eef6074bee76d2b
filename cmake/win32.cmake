# Windows specifics of the build, included by the top-level CMakeLists when
# ZOV_PLATFORM is win32.

# Target Windows 7 and later API (QueryPerformanceCounter, Winsock 2).
add_compile_definitions(_WIN32_WINNT=0x0601 WIN32_LEAN_AND_MEAN NOMINMAX)
# 64-bit off_t, so fseeko/ftello measure images past 2 GiB as on Linux.
add_compile_definitions(_FILE_OFFSET_BITS=64)

# One self-contained .exe: no libgcc, libstdc++ or winpthread DLLs to ship.
add_link_options(-static -static-libgcc -static-libstdc++)

# Cross builds run their test executables under Wine, in a prefix of their own
# inside the build folder; the wrapper script sets that prefix up on first use.
if(CMAKE_CROSSCOMPILING AND NOT CMAKE_CROSSCOMPILING_EMULATOR)
  set(ZOV_WINEPREFIX "${CMAKE_BINARY_DIR}/wineprefix" CACHE PATH "Wine prefix of the test runs")
  configure_file("${CMAKE_SOURCE_DIR}/cmake/wine-run.in" "${CMAKE_BINARY_DIR}/wine-run" @ONLY
                 FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
                                  WORLD_READ WORLD_EXECUTE)
  set(CMAKE_CROSSCOMPILING_EMULATOR "${CMAKE_BINARY_DIR}/wine-run")
endif()

set(ZOV_PLATFORM_LIBS ws2_32 iphlpapi winmm setupapi)

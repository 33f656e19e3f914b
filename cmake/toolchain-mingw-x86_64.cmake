# Cross build for 64-bit Windows hosts with Debian's mingw-w64. Test programs
# run under wine64.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(LIM_MINGW_PREFIX x86_64-w64-mingw32)
set(LIM_WINE_NAMES wine64 wine)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-common.cmake)

# Cross build for 32-bit Windows hosts with Debian's mingw-w64. Test programs
# run under wine.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR i686)
set(LIM_MINGW_PREFIX i686-w64-mingw32)
set(LIM_WINE_NAMES wine)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-common.cmake)

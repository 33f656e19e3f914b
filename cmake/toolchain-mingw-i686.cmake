# Cross build for 32-bit Windows with Debian's mingw-w64 (posix thread model,
# which the core's std::thread and std::mutex need). Test programs run under
# wine through the cross-compiling emulator.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR i686)

set(LIM_MINGW_PREFIX i686-w64-mingw32)
find_program(CMAKE_C_COMPILER NAMES ${LIM_MINGW_PREFIX}-gcc-posix REQUIRED)
find_program(CMAKE_CXX_COMPILER NAMES ${LIM_MINGW_PREFIX}-g++-posix REQUIRED)
find_program(CMAKE_RC_COMPILER NAMES ${LIM_MINGW_PREFIX}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${LIM_MINGW_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Hosts get a DLL that needs nothing but system DLLs: the GCC runtime and
# winpthread go inside. -static also keeps test programs runnable under wine
# without copying runtime DLLs next to them.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
# Release DLLs ship without their symbol tables; the export table is kept.
set(CMAKE_SHARED_LINKER_FLAGS_RELEASE_INIT "-s")

find_program(LIM_WINE NAMES wine)
if(LIM_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${LIM_WINE})
endif()

# What both Windows cross builds share; the toolchain files set
# CMAKE_SYSTEM_PROCESSOR, LIM_MINGW_PREFIX and LIM_WINE_NAMES first. Debian's
# mingw-w64 with the posix thread model, which the core's std::thread and
# std::mutex need. Test programs run under wine through the cross-compiling
# emulator.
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

find_program(LIM_WINE NAMES ${LIM_WINE_NAMES} PATHS /usr/lib/wine)
if(LIM_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${LIM_WINE})
endif()

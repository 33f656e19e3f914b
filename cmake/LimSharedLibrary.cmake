# lim_add_export_library(NAME EXPORTS source LINK lib... MAP file DEF file
#                        [DEF64 file])
#
# One of the two host-facing libraries: the file that exports the C ABI, linked
# with the static libraries that do the work. Only the exports are visible: a
# version script limits the dynamic symbols on Linux, a module-definition file
# gives the decorated stdcall names on 32-bit Windows (DEF64 the plain names of
# 64-bit Windows, which has one calling convention). On Windows the runtime is
# linked in statically so that the DLL needs system DLLs only.
include(GNUInstallDirs)

function(lim_add_export_library name)
  cmake_parse_arguments(ARG "" "EXPORTS;MAP;DEF;DEF64" "LINK" ${ARGN})
  set(sources ${ARG_EXPORTS})
  set(def ${ARG_DEF})
  if(CMAKE_SIZEOF_VOID_P EQUAL 8 AND ARG_DEF64)
    set(def ${ARG_DEF64})
  endif()
  if(WIN32 AND EXISTS ${def})
    list(APPEND sources ${def} ${PROJECT_SOURCE_DIR}/platform/win32/DllMain.cpp)
  endif()
  add_library(${name} SHARED ${sources})
  target_link_libraries(${name} PRIVATE ${ARG_LINK})
  target_include_directories(${name} PUBLIC $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}/include>
                                            $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
  target_compile_definitions(${name} PRIVATE LIM_BUILDING_LIBRARY)
  set_target_properties(${name} PROPERTIES OUTPUT_NAME ${name})
  if(WIN32)
    set_target_properties(${name} PROPERTIES PREFIX "")
    target_link_options(${name} PRIVATE -static -static-libgcc -static-libstdc++)
  else()
    # SONAME libNAME.so.MAJOR, with libNAME.so.MAJOR.MINOR behind it: a host
    # built against 1.x keeps loading any later 1.y.
    set_target_properties(${name} PROPERTIES PREFIX "lib" LINK_DEPENDS ${ARG_MAP}
                          VERSION ${PROJECT_VERSION} SOVERSION ${PROJECT_VERSION_MAJOR})
    target_link_options(${name} PRIVATE -Wl,--version-script=${ARG_MAP})
    # With the fuzzers' coverage the objects call into clang's coverage and
    # sanitizer run-times, which only the program that loads the library
    # links; elsewhere every name must resolve at link time.
    if(NOT LIM_BUILD_FUZZ)
      target_link_options(${name} PRIVATE -Wl,--no-undefined)
    endif()
  endif()
endfunction()

# lim_add_export_library(NAME EXPORTS source LINK lib... MAP file DEF file)
#
# One of the two host-facing libraries: the file that exports the C ABI, linked
# with the static libraries that do the work. Only the exports are visible: a
# version script limits the dynamic symbols on Linux, a module-definition file
# gives the decorated stdcall names on Windows, where the runtime is linked in
# statically so that the DLL needs system DLLs only.
function(lim_add_export_library name)
  cmake_parse_arguments(ARG "" "EXPORTS;MAP;DEF" "LINK" ${ARGN})
  set(sources ${ARG_EXPORTS})
  if(WIN32 AND EXISTS ${ARG_DEF})
    list(APPEND sources ${ARG_DEF} ${PROJECT_SOURCE_DIR}/platform/win32/DllMain.cpp)
  endif()
  add_library(${name} SHARED ${sources})
  target_link_libraries(${name} PRIVATE ${ARG_LINK})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/include)
  target_compile_definitions(${name} PRIVATE LIM_BUILDING_LIBRARY)
  set_target_properties(${name} PROPERTIES OUTPUT_NAME ${name})
  if(WIN32)
    set_target_properties(${name} PROPERTIES PREFIX "")
    target_link_options(${name} PRIVATE -static -static-libgcc -static-libstdc++)
  else()
    set_target_properties(${name} PROPERTIES PREFIX "lib" LINK_DEPENDS ${ARG_MAP})
    target_link_options(${name} PRIVATE -Wl,--version-script=${ARG_MAP} -Wl,--no-undefined)
  endif()
endfunction()

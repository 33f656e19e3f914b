# What `cmake --install` puts where, and the Debian packages CPack makes of it.
#
# Components: Runtime (the two shared libraries), Development (headers,
# the name links, the CMake packages Gearlink and Gearscout with their
# imported targets Gearlink::Gearlink and Gearscout::Gearscout, and the
# pkg-config files gearlink.pc and gearscout.pc) and Tools (limsim, limctl
# and the Wireshark dissector), Bridge (limbridge, where it is built) and
# Python. The CMake packages find everything relative to where they lie.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

install(FILES include/gearlink.h include/gearscout.h include/lim_api.h include/lim_frame.h
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT Development)

set(LIM_DESCRIPTION_Gearlink "one reconnecting TCP connection per LIM device")
set(LIM_DESCRIPTION_Gearscout "discovery and configuration of LIM devices over UDP multicast")
foreach(lib Gearlink Gearscout)
  if(NOT TARGET ${lib})
    continue()
  endif()
  string(TOLOWER ${lib} LIM_PC_NAME)
  set(LIM_PACKAGE ${lib})
  set(LIM_PC_DESCRIPTION ${LIM_DESCRIPTION_${lib}})
  set(config_dir ${CMAKE_INSTALL_LIBDIR}/cmake/${lib})
  set(pc_dir ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

  install(TARGETS ${lib} EXPORT ${lib}Targets
          RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT Runtime
          LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT Runtime
                  NAMELINK_COMPONENT Development
          ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT Development)
  install(EXPORT ${lib}Targets NAMESPACE ${lib}:: DESTINATION ${config_dir}
          COMPONENT Development)

  configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/LimPackageConfig.cmake.in
                                ${CMAKE_CURRENT_BINARY_DIR}/${lib}Config.cmake
                                INSTALL_DESTINATION ${config_dir})
  # A host built against 1.x works with every later 1.y.
  write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/${lib}ConfigVersion.cmake
                                   COMPATIBILITY SameMajorVersion)
  install(FILES ${CMAKE_CURRENT_BINARY_DIR}/${lib}Config.cmake
                ${CMAKE_CURRENT_BINARY_DIR}/${lib}ConfigVersion.cmake
          DESTINATION ${config_dir} COMPONENT Development)

  # The pkg-config file names the prefix it is installed under, as Debian's
  # do; `cmake --install --prefix` is known only then, so the prefix goes in
  # at install time. The Windows SDK is unpacked anywhere: there the file
  # finds the prefix from where it lies.
  if(WIN32)
    file(RELATIVE_PATH LIM_PC_PREFIX /${pc_dir} /)
    string(REGEX REPLACE "/$" "" LIM_PC_PREFIX "\${pcfiledir}/${LIM_PC_PREFIX}")
  else()
    set(LIM_PC_PREFIX "@LIM_PC_PREFIX@")
  endif()
  set(pc_template ${CMAKE_CURRENT_BINARY_DIR}/${LIM_PC_NAME}.pc.in)
  set(pc_file ${CMAKE_CURRENT_BINARY_DIR}/install/${LIM_PC_NAME}.pc)
  configure_file(${CMAKE_CURRENT_LIST_DIR}/lim.pc.in ${pc_template} @ONLY)
  install(CODE "set(LIM_PC_PREFIX \"\${CMAKE_INSTALL_PREFIX}\")
                configure_file(\"${pc_template}\" \"${pc_file}\" @ONLY)"
          COMPONENT Development)
  install(FILES ${pc_file} DESTINATION ${pc_dir} COMPONENT Development)
endforeach()

# The tools find the libraries installed beside them wherever the tree is
# put, unless the libraries land where the loader looks anyway (as in the
# packages, whose binaries Debian wants without a search path).
file(RELATIVE_PATH lim_lib_from_bin /${CMAKE_INSTALL_BINDIR} /${CMAKE_INSTALL_LIBDIR})
list(FIND CMAKE_CXX_IMPLICIT_LINK_DIRECTORIES "${CMAKE_INSTALL_FULL_LIBDIR}" lim_libdir_is_system)
set(LIM_TOOL_SUMMARY_limsim "simulated LIM field devices for testing hosts")
set(LIM_TOOL_SUMMARY_limctl "drive LIM devices through the Gearlink and Gearscout libraries")
set(LIM_TOOL_SUBCOMMANDS_limctl connect watch discover config)
set(LIM_TOOL_SUMMARY_limbridge "bridge LIM devices to an MQTT broker")
set(LIM_TOOL_COMPONENT_limbridge Bridge)
find_program(LIM_HELP2MAN help2man)
if(NOT LIM_HELP2MAN AND NOT CMAKE_CROSSCOMPILING)
  message(WARNING "help2man not found: the manual pages of limsim, limctl and limbridge are not made "
                  "(apt-get install help2man, then configure again)")
endif()
foreach(tool limsim limctl limbridge)
  if(NOT TARGET ${tool})
    continue()
  endif()
  if(NOT WIN32 AND lim_libdir_is_system EQUAL -1)
    set_target_properties(${tool} PROPERTIES INSTALL_RPATH "$ORIGIN/${lim_lib_from_bin}")
  endif()
  set(component Tools)
  if(DEFINED LIM_TOOL_COMPONENT_${tool})
    set(component ${LIM_TOOL_COMPONENT_${tool}})
  endif()
  install(TARGETS ${tool} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT ${component})
  if(LIM_HELP2MAN AND NOT CMAKE_CROSSCOMPILING)
    set(page ${CMAKE_CURRENT_BINARY_DIR}/man/${tool}.1.gz)
    add_custom_command(OUTPUT ${page}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_CURRENT_BINARY_DIR}/man
      COMMAND ${CMAKE_COMMAND} -DTOOL=$<TARGET_FILE:${tool}> -DNAME=${tool}
              "-DSUMMARY=${LIM_TOOL_SUMMARY_${tool}}" -DVERSION=${PROJECT_VERSION}
              "-DSUBCOMMANDS=${LIM_TOOL_SUBCOMMANDS_${tool}}" -DOUT=${page}
              -P ${CMAKE_CURRENT_LIST_DIR}/LimManPage.cmake
      DEPENDS ${tool} ${CMAKE_CURRENT_LIST_DIR}/LimManPage.cmake VERBATIM)
    add_custom_target(${tool}_manpage ALL DEPENDS ${page})
    install(FILES ${page} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT ${component})
  endif()
endforeach()
if(NOT WIN32)
  # Wireshark loads every Lua file in this folder of its global plugins when
  # the prefix is /usr; docs/tools.md says where to put it otherwise.
  install(FILES tools/wireshark/lim.lua DESTINATION ${CMAKE_INSTALL_LIBDIR}/wireshark/plugins
          COMPONENT Tools)
endif()

# Debian packages: one per component, named as Debian names such packages.
# The first line of each description is its summary.
set(CPACK_PACKAGE_NAME limlink)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(LIM_PACKAGE_CONTACT "Gearlink and Gearscout developers <limlink@example.org>"
    CACHE STRING "The maintainer named in the Debian packages")
set(CPACK_PACKAGE_CONTACT ${LIM_PACKAGE_CONTACT})
# Debian ships binaries stripped (the symbols would go into -dbgsym packages).
set(CPACK_STRIP_FILES ON)
set(CPACK_GENERATOR DEB)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL Runtime Development Tools)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# Library dependencies come from the binaries themselves; the tools find the
# package's own libraries in the staging tree.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY "=")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${PROJECT_BINARY_DIR}/gearlink
                                               ${PROJECT_BINARY_DIR}/gearscout)

set(lim_runtime_package liblimlink${PROJECT_VERSION_MAJOR})
# Every package, by component; other components add themselves here.
set(LIM_DEBIAN_PACKAGES Runtime=${lim_runtime_package} Development=liblimlink-dev
                        Tools=limlink-tools)
set(lim_exact_runtime "${lim_runtime_package} (= ${PROJECT_VERSION})")
set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME ${lim_runtime_package})
# The loader's cache is renewed by dpkg's ldconfig trigger, which Debian
# wants instead of maintainer scripts that call ldconfig themselves.
set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_EXTRA
    ${PROJECT_SOURCE_DIR}/packaging/debian/liblimlink/triggers
    ${PROJECT_SOURCE_DIR}/packaging/debian/liblimlink/postinst
    ${PROJECT_SOURCE_DIR}/packaging/debian/liblimlink/postrm)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_NAME liblimlink-dev)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_DEPENDS ${lim_exact_runtime})
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SUGGESTS "cmake, pkg-config")
set(CPACK_DEBIAN_TOOLS_PACKAGE_NAME limlink-tools)
set(CPACK_DEBIAN_TOOLS_PACKAGE_SECTION net)
set(CPACK_DEBIAN_TOOLS_PACKAGE_DEPENDS ${lim_exact_runtime})
set(CPACK_DEBIAN_TOOLS_PACKAGE_SUGGESTS "tshark | wireshark")
set(CPACK_DEBIAN_RUNTIME_DESCRIPTION
    "LIM device links and discovery: shared libraries\nGearlink keeps one reconnecting TCP connection per LIM field device, with\nkeep-alives and link notifications; Gearscout discovers and configures\ndevices over UDP multicast.")
set(CPACK_DEBIAN_DEVELOPMENT_DESCRIPTION
    "LIM device links and discovery: development files\nHeaders, CMake packages (find_package(Gearlink), find_package(Gearscout))\nand pkg-config files (gearlink, gearscout) for building host applications.")
set(CPACK_DEBIAN_TOOLS_DESCRIPTION
    "LIM device links and discovery: limsim, limctl and a Wireshark dissector\nlimsim simulates LIM devices; limctl drives the libraries from the command\nline; lim.lua dissects LIM frames on TCP and on UDP port 2111.")
# The MQTT bridge's package, where it is built, and the Python binding's are
# kept in files of their own.
include(${CMAKE_CURRENT_LIST_DIR}/LimBridgePackage.cmake)
include(${CMAKE_CURRENT_LIST_DIR}/LimPythonPackage.cmake)
list(APPEND LIM_DEBIAN_PACKAGES Python=python3-limlink)

# Each package carries the copyright file and the changelog, as Debian asks
# (a native package: changelog.gz).
if(NOT WIN32)
  set(lim_changelog ${CMAKE_CURRENT_BINARY_DIR}/debian/changelog.gz)
  add_custom_command(OUTPUT ${lim_changelog}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_CURRENT_BINARY_DIR}/debian
    COMMAND sh -c "gzip -9nc '${PROJECT_SOURCE_DIR}/packaging/debian/changelog' > '${lim_changelog}'"
    DEPENDS ${PROJECT_SOURCE_DIR}/packaging/debian/changelog VERBATIM)
  add_custom_target(lim_debian_changelog ALL DEPENDS ${lim_changelog})
  foreach(entry ${LIM_DEBIAN_PACKAGES})
    string(REPLACE "=" ";" entry ${entry})
    list(GET entry 0 component)
    list(GET entry 1 package)
    install(FILES ${PROJECT_SOURCE_DIR}/packaging/debian/copyright ${lim_changelog}
            DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${package} COMPONENT ${component})
  endforeach()
endif()
include(CPack)

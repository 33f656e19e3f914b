# The Python package limlink (bindings/python) as the install component
# Python and the Debian package python3-limlink. The package is pure Python
# and loads the libraries of liblimlink1 at run time, so it is the same on
# every architecture. LIM_INSTALL_PYTHONDIR is where Debian's python3 finds
# packages under /usr; for another prefix, point PYTHONPATH there or install
# the package with pip instead.
if(WIN32)
  return()
endif()

set(LIM_INSTALL_PYTHONDIR lib/python3/dist-packages
    CACHE STRING "Where the Python package limlink is installed, relative to the prefix")
set(lim_python_src ${PROJECT_SOURCE_DIR}/bindings/python)

install(DIRECTORY ${lim_python_src}/src/limlink DESTINATION ${LIM_INSTALL_PYTHONDIR}
        COMPONENT Python PATTERN __pycache__ EXCLUDE)
# The metadata pip and importlib.metadata read, so that the package counts
# as installed and pip does not install it a second time.
set(lim_python_info ${CMAKE_CURRENT_BINARY_DIR}/limlink-${PROJECT_VERSION}.egg-info)
file(WRITE ${lim_python_info}
     "Metadata-Version: 2.1\nName: limlink\nVersion: ${PROJECT_VERSION}\n"
     "Summary: LIM field devices from Python: the Gearlink and Gearscout libraries through ctypes\n"
     "Requires-Python: >=3.9\n")
install(FILES ${lim_python_info} DESTINATION ${LIM_INSTALL_PYTHONDIR} COMPONENT Python)

list(APPEND CPACK_COMPONENTS_ALL Python)
set(CPACK_DEBIAN_PYTHON_PACKAGE_NAME python3-limlink)
set(CPACK_DEBIAN_PYTHON_PACKAGE_SECTION python)
set(CPACK_DEBIAN_PYTHON_PACKAGE_ARCHITECTURE all)
set(CPACK_DEBIAN_PYTHON_PACKAGE_DEPENDS
    "python3:any (>= 3.9), ${lim_runtime_package} (= ${PROJECT_VERSION})")
set(CPACK_DEBIAN_PYTHON_PACKAGE_SUGGESTS "limlink-tools")
set(CPACK_DEBIAN_PYTHON_DESCRIPTION
    "LIM device links and discovery: Python package limlink\nA pure-Python binding of Gearlink and Gearscout on ctypes: LIM frames and\ntheir stream scanner, device links with frames and link events, discovery\nand configuration, every refusal as an exception.")

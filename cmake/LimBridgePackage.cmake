# The MQTT bridge limbridge as the install component Bridge and the Debian
# package limbridge: the program and its manual page (from LimInstall.cmake's
# tool loop), an example configuration and a systemd unit. A package of its
# own, so that limlink-tools does not pull in an MQTT client library; the unit
# is not enabled by installing it (no maintainer script enables it): the
# configuration has to be written first.
if(WIN32 OR NOT TARGET limbridge)
  return()
endif()

set(lim_bridge_src ${PROJECT_SOURCE_DIR}/tools/limbridge)
install(FILES ${lim_bridge_src}/limbridge.example.toml
        DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/limbridge/examples RENAME limbridge.toml
        COMPONENT Bridge)
# The Sparkplug B payload definition, for consumers to make their decoders from.
if(LIM_BRIDGE_HAS_SPARKPLUG)
  install(FILES ${lim_bridge_src}/sparkplug_b.proto DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/limbridge
          COMPONENT Bridge)
endif()
# Debian 12 keeps packaged units in /lib/systemd/system; another prefix
# keeps them under itself.
if(CMAKE_INSTALL_PREFIX STREQUAL "/usr")
  set(LIM_INSTALL_SYSTEMDDIR /lib/systemd/system)
else()
  set(LIM_INSTALL_SYSTEMDDIR lib/systemd/system)
endif()
install(FILES ${lim_bridge_src}/limbridge.service DESTINATION ${LIM_INSTALL_SYSTEMDDIR}
        COMPONENT Bridge)

list(APPEND CPACK_COMPONENTS_ALL Bridge)
list(APPEND LIM_DEBIAN_PACKAGES Bridge=limbridge)
set(CPACK_DEBIAN_BRIDGE_PACKAGE_NAME limbridge)
set(CPACK_DEBIAN_BRIDGE_PACKAGE_SECTION net)
set(CPACK_DEBIAN_BRIDGE_PACKAGE_DEPENDS ${lim_exact_runtime})
set(CPACK_DEBIAN_BRIDGE_PACKAGE_SUGGESTS "mosquitto, mosquitto-clients, limlink-tools")
set(CPACK_DEBIAN_BRIDGE_DESCRIPTION
    "LIM device links and discovery: limbridge, a gateway to MQTT\nlimbridge connects to the LIM devices named in its configuration and to an\nMQTT broker: every frame of a device to a topic, frames from a topic to the\ndevice, the link's status retained, counters, discovery, and the bridge's\nown state with a last will; optionally as a Sparkplug B edge node.")

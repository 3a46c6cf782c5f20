# Installing the agent the way rigs run it: the binary as /usr/bin/kolv-agent-bin (the path the
# kolv-agent unit starts and the self-update replaces) and the unit under lib/systemd/system, and
# a Debian package of both built by CPack (`cpack -G DEB` in the build folder).

# The unit names /usr/bin/kolv-agent-bin, so /usr is the prefix unless one is given.
if(CMAKE_INSTALL_PREFIX_INITIALIZED_TO_DEFAULT)
  set(CMAKE_INSTALL_PREFIX "/usr" CACHE PATH "Install prefix" FORCE)
endif()

install(PROGRAMS $<TARGET_FILE:kolv-agent> DESTINATION bin RENAME kolv-agent-bin)
install(FILES ${PROJECT_SOURCE_DIR}/packaging/kolv-agent.service DESTINATION lib/systemd/system)

set(KOLV_PACKAGE_CONTACT "kolv <agent@kolv.io>" CACHE STRING "Maintainer of the Debian package")

string(REGEX REPLACE "^v" "" kolv_package_version "${KOLV_VERSION}")
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME kolv-agent)
set(CPACK_PACKAGE_VERSION "${kolv_package_version}")
set(CPACK_PACKAGE_CONTACT "${KOLV_PACKAGE_CONTACT}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "KOLV mining rig agent")
set(CPACK_PACKAGE_DESCRIPTION
    "Reports the rig's CPU, GPU, miner and hardware state to the KOLV backend over one WebSocket\n"
    "connection and lets the backend operate the rig: shell commands, miner service control and\n"
    "logs, NVIDIA overclock, remote terminals and self-update with rollback. Runs as the\n"
    "kolv-agent systemd service.")
set(CPACK_PACKAGING_INSTALL_PREFIX "/usr")
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# Shared libraries (libcurl, OpenSSL, RE2, fmt, libstdc++) are found by dpkg-shlibdeps; the rest
# are the tools the agent runs.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "bash, coreutils, systemd")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS
    "at, curl, dmidecode, iproute2, lm-sensors, procps, screen, util-linux")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    "${PROJECT_SOURCE_DIR}/packaging/postinst;${PROJECT_SOURCE_DIR}/packaging/prerm;${PROJECT_SOURCE_DIR}/packaging/postrm")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)

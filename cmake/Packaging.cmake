# Installing the agent the way rigs run it: the binary as /usr/bin/kolv-agent-bin (the path the
# kolv-agent unit starts and the self-update replaces) and the unit under lib/systemd/system, and
# a Debian package of both built by CPack (`cpack -G DEB` in the build folder).

# The unit names /usr/bin/kolv-agent-bin, so /usr is the prefix unless one is given.
if(CMAKE_INSTALL_PREFIX_INITIALIZED_TO_DEFAULT)
  set(CMAKE_INSTALL_PREFIX "/usr" CACHE PATH "Install prefix" FORCE)
endif()

install(PROGRAMS $<TARGET_FILE:kolv-agent> DESTINATION bin RENAME kolv-agent-bin)
# The name a rig owner types (`sudo kolv-agent -print-metrics`): a link, so a self-update that
# replaces kolv-agent-bin is what it starts too.
install(CODE [[
  file(CREATE_LINK kolv-agent-bin "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}/bin/kolv-agent" SYMBOLIC)
]])
# install(PROGRAMS) is never stripped by itself; the package (CPACK_STRIP_FILES) and
# `cmake --install --strip` want it stripped as Debian's own helpers do: half the size on the rig
# and in every self-update download.
install(CODE "set(kolv_strip \"${CMAKE_STRIP}\")
  set(kolv_changelog \"${PROJECT_BINARY_DIR}/packaging/changelog\")
  set(kolv_readme \"${PROJECT_SOURCE_DIR}/README.md\")")
install(CODE [[
  if(CMAKE_INSTALL_DO_STRIP)
    execute_process(COMMAND "${kolv_strip}" --strip-unneeded --remove-section=.comment
      --remove-section=.note "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}/bin/kolv-agent-bin"
      COMMAND_ERROR_IS_FATAL ANY)
  endif()
]])
install(FILES ${PROJECT_SOURCE_DIR}/packaging/kolv-agent.service DESTINATION lib/systemd/system)
# Settings for the service; it may hold the token, so root alone reads it.
install(FILES ${PROJECT_SOURCE_DIR}/packaging/default DESTINATION /etc/default RENAME kolv-agent
  PERMISSIONS OWNER_READ OWNER_WRITE)
# The documentation a Debian package carries, compressed as Debian's helpers do (gzip -9n: no name,
# no time stamp, so the same sources give the same package).
install(FILES ${PROJECT_SOURCE_DIR}/packaging/copyright DESTINATION share/doc/kolv-agent)
install(FILES ${PROJECT_SOURCE_DIR}/packaging/lintian-overrides DESTINATION share/lintian/overrides
  RENAME kolv-agent)
install(CODE [[
  set(doc "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}/share/doc/kolv-agent")
  file(MAKE_DIRECTORY "${doc}")
  foreach(pair "${kolv_changelog}:changelog.gz" "${kolv_readme}:README.md.gz")
    string(REPLACE ":" ";" parts "${pair}")
    list(GET parts 0 from)
    list(GET parts 1 to)
    execute_process(COMMAND gzip -9n -c "${from}" OUTPUT_FILE "${doc}/${to}"
      COMMAND_ERROR_IS_FATAL ANY)
  endforeach()
]])

set(KOLV_PACKAGE_CONTACT "kolv <agent@kolv.io>" CACHE STRING "Maintainer of the Debian package")

string(REGEX REPLACE "^v" "" kolv_package_version "${KOLV_VERSION}")
# The changelog's entry is dated with the build date, so a rebuild gives the same file.
execute_process(COMMAND date -u -R -d "${KOLV_BUILD_DATE}" OUTPUT_VARIABLE kolv_changelog_date
  OUTPUT_STRIP_TRAILING_WHITESPACE)
configure_file(${PROJECT_SOURCE_DIR}/packaging/changelog.in
  ${PROJECT_BINARY_DIR}/packaging/changelog @ONLY)
# The package's time stamps (the ar members, every file in its archives) are the build date's, so
# two cpack runs of one build give the same bytes: cpack reads SOURCE_DATE_EPOCH, set here at its
# start unless the caller gave one.
execute_process(COMMAND date -u +%s -d "${KOLV_BUILD_DATE}" OUTPUT_VARIABLE kolv_source_date_epoch
  OUTPUT_STRIP_TRAILING_WHITESPACE)
file(WRITE ${PROJECT_BINARY_DIR}/packaging/cpack-project-config.cmake
  "if(NOT DEFINED ENV{SOURCE_DATE_EPOCH})\n  set(ENV{SOURCE_DATE_EPOCH} ${kolv_source_date_epoch})\nendif()\n")
set(CPACK_PROJECT_CONFIG_FILE ${PROJECT_BINARY_DIR}/packaging/cpack-project-config.cmake)
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME kolv-agent)
set(CPACK_PACKAGE_VERSION "${kolv_package_version}")
set(CPACK_PACKAGE_CONTACT "${KOLV_PACKAGE_CONTACT}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "KOLV mining rig agent")
# One string: separate quoted pieces would make a CMake list, whose ";" starts every continuation
# line of the package's Description.
string(CONCAT CPACK_PACKAGE_DESCRIPTION
    "Reports the rig's CPU, GPU, miner and hardware state to the KOLV backend\n"
    "over one WebSocket connection and lets the backend operate the rig: shell\n"
    "commands, miner service control and logs, NVIDIA overclock, remote\n"
    "terminals and self-update with rollback. Runs as the kolv-agent systemd\n"
    "service.")
set(CPACK_PACKAGING_INSTALL_PREFIX "/usr")
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# Shared libraries (libcurl, OpenSSL, RE2, fmt, libsystemd, libstdc++) are found by
# dpkg-shlibdeps; the rest are what the agent needs on a minimal system (ps, ip, and the trust
# store every wss:// dial verifies against). Essential packages (bash, coreutils, util-linux) are
# never named. at is only a fallback of the self-update and pulls in a mail server: suggested.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# (deb-systemd-invoke and deb-systemd-helper, which the maintainer scripts use, come with the
# essential init-system-helpers.)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "systemd, procps, iproute2, ca-certificates")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "curl, dmidecode, lm-sensors, screen")
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "at")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    "${PROJECT_SOURCE_DIR}/packaging/conffiles;${PROJECT_SOURCE_DIR}/packaging/postinst;${PROJECT_SOURCE_DIR}/packaging/prerm;${PROJECT_SOURCE_DIR}/packaging/postrm")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)

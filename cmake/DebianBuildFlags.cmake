# Release builds take the compiler and linker flags of the distribution's own packages, as
# dpkg-buildflags gives them with every hardening feature on: stack protector, _FORTIFY_SOURCE,
# format checks, full RELRO and bind-now. Debug and sanitizer builds keep their own flags.
option(KOLV_DEBIAN_BUILDFLAGS "Use dpkg-buildflags (hardening=+all) for non-Debug builds" ON)
find_program(DPKG_BUILDFLAGS dpkg-buildflags)
if(KOLV_DEBIAN_BUILDFLAGS AND DPKG_BUILDFLAGS AND NOT CMAKE_BUILD_TYPE STREQUAL "Debug"
   AND NOT KOLV_SANITIZE AND NOT KOLV_TSAN AND NOT KOLV_FUZZ)
  foreach(kind CPPFLAGS CXXFLAGS LDFLAGS)
    execute_process(
      COMMAND ${CMAKE_COMMAND} -E env DEB_BUILD_MAINT_OPTIONS=hardening=+all
              ${DPKG_BUILDFLAGS} --get ${kind}
      OUTPUT_VARIABLE kolv_deb_${kind} OUTPUT_STRIP_TRAILING_WHITESPACE)
  endforeach()
  # dpkg-buildflags' own -O2 is left to the build type.
  string(REGEX REPLACE "(^| )-O[0-9s]( |$)" " " kolv_deb_CXXFLAGS "${kolv_deb_CXXFLAGS}")
  string(APPEND CMAKE_CXX_FLAGS " ${kolv_deb_CPPFLAGS} ${kolv_deb_CXXFLAGS}")
  string(APPEND CMAKE_EXE_LINKER_FLAGS " ${kolv_deb_LDFLAGS}")
  message(STATUS "Debian build flags: ${kolv_deb_CPPFLAGS} ${kolv_deb_CXXFLAGS} ${kolv_deb_LDFLAGS}")
endif()

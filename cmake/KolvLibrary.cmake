# kolv_library(NAME DEPS... [EXCLUDE file...]) builds src/<dir> into the static library kolv_<NAME>
# from every .cpp in the folder (main.cpp and the EXCLUDE files excepted), so adding a file needs no
# CMake change.
function(kolv_library name)
  cmake_parse_arguments(ARG "" "" "EXCLUDE" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/*.cpp")
  list(FILTER srcs EXCLUDE REGEX "/main\\.cpp$")
  foreach(ex ${ARG_EXCLUDE})
    list(REMOVE_ITEM srcs "${CMAKE_CURRENT_SOURCE_DIR}/${ex}")
  endforeach()
  if(NOT srcs)
    set(srcs "${CMAKE_CURRENT_BINARY_DIR}/empty.cpp")
    file(WRITE "${srcs}" "")
  endif()
  add_library(kolv_${name} STATIC ${srcs})
  target_include_directories(kolv_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(kolv_${name} PUBLIC ${ARG_UNPARSED_ARGUMENTS})
endfunction()

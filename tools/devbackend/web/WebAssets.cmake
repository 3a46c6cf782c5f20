# The web console's page and the browser libraries it uses, built into kolv-devbackend. The
# libraries come from the npm registry at build time, at the exact versions of package-lock.json
# (npm ci, no install scripts); once installed they are not fetched again until the lock file
# changes, so later builds work offline. Sets web_assets_cpp, the generated source.

find_program(KOLV_NPM npm)
if(NOT KOLV_NPM)
  message(FATAL_ERROR "kolv-devbackend's web console needs npm (Debian packages nodejs and npm): "
    "run scripts/setup-deps.sh")
endif()

set(web_src ${CMAKE_CURRENT_SOURCE_DIR}/web)
set(web_npm ${CMAKE_CURRENT_BINARY_DIR}/web-npm)
set(web_modules ${web_npm}/node_modules)
set(web_npm_stamp ${web_npm}/npm-ci.stamp)
add_custom_command(OUTPUT ${web_npm_stamp}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${web_npm}
  COMMAND ${CMAKE_COMMAND} -E copy ${web_src}/package.json ${web_src}/package-lock.json ${web_npm}
  COMMAND ${CMAKE_COMMAND} -E env npm_config_update_notifier=false npm_config_fund=false
    npm_config_audit=false ${KOLV_NPM} ci --prefer-offline --ignore-scripts --loglevel=error
  COMMAND ${CMAKE_COMMAND} -E touch ${web_npm_stamp}
  WORKING_DIRECTORY ${web_npm}
  DEPENDS ${web_src}/package.json ${web_src}/package-lock.json
  COMMENT "npm ci: the web console's browser libraries"
  VERBATIM)

# url=file pairs: the page's own files, then the libraries' built files.
set(web_page_files index.html console.css util.js rigs.js rig_page.js terminal.js console.js)
set(web_files "")
set(web_deps ${web_npm_stamp} ${PROJECT_SOURCE_DIR}/cmake/EmbedFiles.cmake)
foreach(f ${web_page_files})
  if(f STREQUAL "index.html")
    list(APPEND web_files "/=${web_src}/page/${f}")
  else()
    list(APPEND web_files "/${f}=${web_src}/page/${f}")
  endif()
  list(APPEND web_deps ${web_src}/page/${f})
endforeach()
list(APPEND web_files
  "/lib/xterm.js=${web_modules}/@xterm/xterm/lib/xterm.js"
  "/lib/xterm.css=${web_modules}/@xterm/xterm/css/xterm.css"
  "/lib/addon-fit.js=${web_modules}/@xterm/addon-fit/lib/addon-fit.js"
  "/lib/uPlot.js=${web_modules}/uplot/dist/uPlot.iife.min.js"
  "/lib/uPlot.css=${web_modules}/uplot/dist/uPlot.min.css")

set(web_assets_cpp ${CMAKE_CURRENT_BINARY_DIR}/web_assets.cpp)
string(REPLACE ";" "|" web_files_arg "${web_files}")
add_custom_command(OUTPUT ${web_assets_cpp}
  COMMAND ${CMAKE_COMMAND} -DOUT=${web_assets_cpp} -DHEADER=web/embedded_files.h
    -DNAMESPACE=kolv::devbackend::web "-DFILES=${web_files_arg}"
    -P ${PROJECT_SOURCE_DIR}/cmake/EmbedFiles.cmake
  DEPENDS ${web_deps}
  COMMENT "Embedding the web console's files"
  VERBATIM)

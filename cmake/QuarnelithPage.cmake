# The page the program embeds is the page's build output, ui/dist. The build makes it itself when
# it is missing or older than its sources: `npm ci` from the committed lock file (only when
# ui/node_modules is missing or older than the lock file), then `npm run build`. Its output is
# declared, so an unchanged page is not built again.
#
# quarnelith_page_dir(<var>): sets <var> to the folder to embed and defines the target
# quarnelith-page that brings it up to date (nothing to do for the placeholder page).
option(QUARNELITH_PLACEHOLDER_PAGE
       "Embed a placeholder page instead of building ui/ (for work on the core alone; needs no Node.js)" OFF)

set(QUARNELITH_UI_DIR "${PROJECT_SOURCE_DIR}/ui")
# Vite's own floor, as ui/package.json's engines says.
set(QUARNELITH_NODE_MINIMUM 20.19)

if(NOT QUARNELITH_PLACEHOLDER_PAGE)
  find_program(QUARNELITH_NODE node)
  find_program(QUARNELITH_NPM npm)
  set(node_version "")
  if(QUARNELITH_NODE)
    execute_process(COMMAND "${QUARNELITH_NODE}" --version OUTPUT_VARIABLE node_version
                    OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE node_status)
    if(NOT node_status EQUAL 0)
      set(node_version "")
    endif()
    string(REGEX REPLACE "^v" "" node_version "${node_version}")
  endif()
  if(NOT QUARNELITH_NPM OR node_version STREQUAL "" OR node_version VERSION_LESS QUARNELITH_NODE_MINIMUM)
    if(node_version STREQUAL "")
      set(found "no node")
    else()
      set(found "node ${node_version}")
    endif()
    if(NOT QUARNELITH_NPM)
      string(APPEND found ", no npm")
    endif()
    message(FATAL_ERROR
      "The launcher's page (ui/) is built with Node.js ${QUARNELITH_NODE_MINIMUM} or newer and npm "
      "(found: ${found}). Install them (Debian 12's own nodejs is too old: take Node.js ${QUARNELITH_NODE_MINIMUM} or newer "
      "from nodejs.org or NodeSource, which brings npm), or configure with "
      "-DQUARNELITH_PLACEHOLDER_PAGE=ON to embed a placeholder page instead of the launcher's page.")
  endif()
endif()

function(quarnelith_page_dir var)
  if(QUARNELITH_PLACEHOLDER_PAGE)
    message(STATUS "QUARNELITH_PLACEHOLDER_PAGE is on: embedding the placeholder page, not ui/")
    set(${var} "${PROJECT_SOURCE_DIR}/app/context/placeholder" PARENT_SCOPE)
    add_custom_target(quarnelith-page)
    return()
  endif()
  set(ui "${QUARNELITH_UI_DIR}")
  file(GLOB_RECURSE page_sources CONFIGURE_DEPENDS "${ui}/src/*" "${ui}/public/*")
  list(APPEND page_sources "${ui}/index.html" "${ui}/package.json" "${ui}/package-lock.json"
       "${ui}/tsconfig.json" "${ui}/vite.config.ts")
  add_custom_command(OUTPUT "${ui}/dist/index.html"
    COMMAND "${CMAKE_COMMAND}" -DUI_DIR=${ui} -DNPM=${QUARNELITH_NPM}
            -P "${PROJECT_SOURCE_DIR}/cmake/QuarnelithBuildPage.cmake"
    DEPENDS ${page_sources} "${PROJECT_SOURCE_DIR}/cmake/QuarnelithBuildPage.cmake"
    COMMENT "Building the page (ui/dist)"
    USES_TERMINAL
    VERBATIM)
  add_custom_target(quarnelith-page DEPENDS "${ui}/dist/index.html")
  set(${var} "${ui}/dist" PARENT_SCOPE)
endfunction()

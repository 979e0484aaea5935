# Run by the build (cmake -P) with UI_DIR and NPM: installs the page's packages from the lock file
# when ui/node_modules is missing or older than it, then builds the page into ui/dist.
set(installed "${UI_DIR}/node_modules/.package-lock.json")
if(NOT EXISTS "${installed}" OR "${UI_DIR}/package-lock.json" IS_NEWER_THAN "${installed}")
  execute_process(COMMAND "${NPM}" ci --no-audit --no-fund WORKING_DIRECTORY "${UI_DIR}"
                  RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "npm ci in ${UI_DIR} failed (${status})")
  endif()
endif()
execute_process(COMMAND "${NPM}" run build WORKING_DIRECTORY "${UI_DIR}" RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "npm run build in ${UI_DIR} failed (${status})")
endif()
# index.html is the build's declared output: its time is this build's.
file(TOUCH "${UI_DIR}/dist/index.html")

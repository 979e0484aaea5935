# quarnelith_deferred_depends(<var>): the package's dependencies on the libraries that the program
# loads on first use, as dpkg-shlibdeps writes them for a program that links them in the usual
# way: a stand-in (app/entry/deferred/uses.c) that calls every function the program calls in them
# is built and read at configure time, so each library gets the lowest version that defines all
# of those functions, from its symbols file. Without dpkg-shlibdeps the names alone.
function(quarnelith_deferred_depends out_var)
  set(${out_var} "libcurl4, libssl3, libsodium23, libuuid1" PARENT_SCOPE)
  find_program(QUARNELITH_DPKG_SHLIBDEPS dpkg-shlibdeps)
  if(NOT QUARNELITH_DPKG_SHLIBDEPS)
    message(STATUS "dpkg-shlibdeps is missing: the package's deferred libraries carry no versions")
    return()
  endif()
  set(work "${CMAKE_CURRENT_BINARY_DIR}/deferred-depends")
  file(REMOVE_RECURSE "${work}")
  try_compile(built "${work}/build"
    SOURCES "${PROJECT_SOURCE_DIR}/app/entry/deferred/uses.c"
    LINK_LIBRARIES PkgConfig::CURL OpenSSL::SSL OpenSSL::Crypto PkgConfig::SODIUM PkgConfig::UUID
    OUTPUT_VARIABLE log
    COPY_FILE "${work}/uses")
  if(NOT built)
    message(FATAL_ERROR "the stand-in of the deferred libraries did not build:\n${log}")
  endif()
  # dpkg-shlibdeps wants a package's control file where it runs; an empty one serves.
  file(WRITE "${work}/debian/control" "")
  execute_process(COMMAND "${QUARNELITH_DPKG_SHLIBDEPS}" -O "-e${work}/uses"
    WORKING_DIRECTORY "${work}"
    OUTPUT_VARIABLE found ERROR_VARIABLE errors RESULT_VARIABLE status)
  if(NOT status EQUAL 0 OR NOT found MATCHES "shlibs:Depends=([^\n]*)")
    message(FATAL_ERROR "dpkg-shlibdeps on the stand-in of the deferred libraries failed: ${errors}")
  endif()
  # The stand-in also needs the C library, whose dependency the program's own brings.
  string(REPLACE ", " ";" depends "${CMAKE_MATCH_1}")
  list(FILTER depends EXCLUDE REGEX "^libc6( |$)")
  list(JOIN depends ", " depends)
  message(STATUS "The deferred libraries' dependencies: ${depends}")
  set(${out_var} "${depends}" PARENT_SCOPE)
endfunction()

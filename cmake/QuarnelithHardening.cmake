# The hardening a distribution builds its programs with, in every Release build and not only the
# package's: stack protector, fortified C library calls, stack clash protection, control-flow
# protection where the compiler offers it, position-independent executables, and full RELRO with
# every symbol bound at start. Included before the targets, so that each of them gets it.
#
# Sanitizer and fuzz builds are left as they are: the sanitizers replace the very functions that
# fortification wraps, and their trees are not Release builds anyway.
include(CheckCCompilerFlag)
include(CheckCXXCompilerFlag)
include(CheckPIESupported)

option(QUARNELITH_HARDENING "Build Release trees with the distribution's hardening flags" ON)

# Executables link with -pie, not only their objects compiled with -fPIE.
check_pie_supported(LANGUAGES C CXX)

if(QUARNELITH_HARDENING AND NOT (QUARNELITH_SANITIZE OR QUARNELITH_TSAN OR QUARNELITH_FUZZ))
  set(hardening_flags -fstack-protector-strong -fstack-clash-protection)
  # A flag one of the two compilers lacks is left out for both, so that C, C++ and the assembly
  # files (preprocessed by the C compiler) agree on the control-flow property that the linker
  # keeps only when every object has it.
  check_c_compiler_flag(-fcf-protection QUARNELITH_C_HAS_CF_PROTECTION)
  check_cxx_compiler_flag(-fcf-protection QUARNELITH_CXX_HAS_CF_PROTECTION)
  if(QUARNELITH_C_HAS_CF_PROTECTION AND QUARNELITH_CXX_HAS_CF_PROTECTION)
    list(APPEND hardening_flags -fcf-protection)
  endif()
  # Fortification needs the optimiser, which Release has; a packager who chose a level in the
  # flags keeps it.
  if(NOT "${CMAKE_C_FLAGS} ${CMAKE_CXX_FLAGS} ${CMAKE_C_FLAGS_RELEASE} ${CMAKE_CXX_FLAGS_RELEASE}"
     MATCHES "_FORTIFY_SOURCE")
    list(APPEND hardening_flags -D_FORTIFY_SOURCE=2)
  endif()
  add_compile_options("$<$<CONFIG:Release>:${hardening_flags}>")
  add_link_options("$<$<CONFIG:Release>:LINKER:-z,relro;LINKER:-z,now>")
endif()

# The hardening flags of a Debian build, for builds outside one (the
# release, sample and developer presets turn KRAVN_HARDEN on; a package
# build leaves it off and takes the same flags from dpkg-buildflags):
#   -fstack-protector-strong, -fstack-clash-protection, -D_FORTIFY_SOURCE=3
#   where the compiler can size buffers at run time (else 2; optimized
#   builds only: fortify needs the optimizer), -Wformat
#   -Werror=format-security, -fcf-protection where the compiler has it,
#   position-independent executables, -z relro -z now.
#
# kravn_hardening_test() adds the "hardening" test, which reads the built
# libraries and tool back with readelf.
include(CheckCCompilerFlag)
include(CheckCSourceCompiles)
include(CheckPIESupported)

set(KRAVN_CET OFF)
if(KRAVN_HARDEN)
  check_c_compiler_flag(-fcf-protection KRAVN_HAVE_CF_PROTECTION)
  check_c_compiler_flag(-fstack-clash-protection KRAVN_HAVE_STACK_CLASH)
  # Level 3 also checks copies into buffers whose size is known only at
  # run time, as most of the library's are.
  check_c_source_compiles("int main(int c, char **v) { (void)v; return (int)__builtin_dynamic_object_size(&c, 0); }"
    KRAVN_HAVE_DYNAMIC_OBJECT_SIZE)
  set(fortify_level 2)
  if(KRAVN_HAVE_DYNAMIC_OBJECT_SIZE)
    set(fortify_level 3)
  endif()
  add_compile_options(-fstack-protector-strong -Wformat -Werror=format-security
    $<$<NOT:$<CONFIG:Debug>>:-U_FORTIFY_SOURCE> $<$<NOT:$<CONFIG:Debug>>:-D_FORTIFY_SOURCE=${fortify_level}>)
  if(KRAVN_HAVE_STACK_CLASH)
    add_compile_options(-fstack-clash-protection)
  endif()
  if(KRAVN_HAVE_CF_PROTECTION)
    add_compile_options(-fcf-protection)
    if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|i.86)$")
      set(KRAVN_CET ON)
    endif()
  endif()
  add_link_options(LINKER:-z,relro LINKER:-z,now)
  check_pie_supported(LANGUAGES C CXX)
  set(CMAKE_POSITION_INDEPENDENT_CODE ON)
endif()

function(kravn_hardening_test)
  if(NOT KRAVN_HARDEN)
    return()
  endif()
  set(fortify ON)
  if(CMAKE_BUILD_TYPE STREQUAL "Debug")
    set(fortify OFF)
  endif()
  add_test(NAME hardening
    COMMAND ${PROJECT_SOURCE_DIR}/tests/package/hardening_test.sh
            --cet=${KRAVN_CET} --fortify=${fortify}
            $<TARGET_FILE:varidarareviVE> $<TARGET_FILE:kravnbase> $<TARGET_FILE:kravncat>)
  set_tests_properties(hardening PROPERTIES LABELS hardening)
endfunction()

# How the project's libraries are compiled and linked.
#
# kravn_c_runtime_only(target) keeps a library, shared or static, free of
# the C++ runtime: it can neither throw nor ask for type information, so no
# exception can cross the C ABI and a C host never loads libstdc++ or
# libgcc_s for it.  The exports test checks the result on the shared
# libraries.
#
# kravn_shared_library(target MAP) gives an installed shared library its
# exports: hidden visibility, the version script MAP, no undefined symbols,
# only the NEEDED entries it uses, and an $ORIGIN run path so that it finds
# its sibling libraries in whatever directory they are installed to.
set(KRAVN_C_RUNTIME_ONLY_FLAGS -fno-exceptions -fno-rtti)

function(kravn_c_runtime_only target)
  target_compile_options(${target} PRIVATE
    $<$<COMPILE_LANGUAGE:CXX>:${KRAVN_C_RUNTIME_ONLY_FLAGS}>)
endfunction()

function(kravn_shared_library target map)
  kravn_c_runtime_only(${target})
  target_link_options(${target} PRIVATE
    -Wl,--version-script=${map} -Wl,--no-undefined -Wl,--as-needed)
  set_target_properties(${target} PROPERTIES
    VERSION ${PROJECT_VERSION} SOVERSION ${PROJECT_VERSION_MAJOR}
    C_VISIBILITY_PRESET hidden CXX_VISIBILITY_PRESET hidden
    VISIBILITY_INLINES_HIDDEN ON
    LINK_DEPENDS ${map}
    INSTALL_RPATH "$ORIGIN")
endfunction()

# Each library source is compiled once, into an object library, for both
# the installed shared library and its sandbox copy: the installation root,
# the only difference between the two, lives in one translation unit of its
# own (src/common/catalog/root.cpp), compiled once per root.
#
# kravn_objects(target SOURCES...) makes such an object library: position
# independent, hidden visibility, free of the C++ runtime, with the
# project's warnings.
function(kravn_objects target)
  add_library(${target} OBJECT ${ARGN})
  set_target_properties(${target} PROPERTIES
    POSITION_INDEPENDENT_CODE ON
    C_VISIBILITY_PRESET hidden CXX_VISIBILITY_PRESET hidden
    VISIBILITY_INLINES_HIDDEN ON)
  kravn_c_runtime_only(${target})
  kravn_warnings(${target})
endfunction()

# Fuzzing instruments the sandbox copies alone (a shared library cannot
# carry libFuzzer's coverage hooks): there they are a second compile of
# the same sources with these flags.
set(KRAVN_FUZZ_LIB_FLAGS -fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=all)
if(KRAVN_BUILD_FUZZ AND CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  set(KRAVN_FUZZ_INSTRUMENT ON)
else()
  set(KRAVN_FUZZ_INSTRUMENT OFF)
endif()

# kravn_sandbox_objects(OUT objects): in OUT, the object library a sandbox
# copy is made of: `objects` itself, or under fuzz instrumentation an
# instrumented compile of its sources with its include directories and
# definitions.
function(kravn_sandbox_objects out objects)
  if(NOT KRAVN_FUZZ_INSTRUMENT)
    set(${out} ${objects} PARENT_SCOPE)
    return()
  endif()
  get_target_property(sources ${objects} SOURCES)
  kravn_objects(${objects}_fuzz ${sources})
  target_include_directories(${objects}_fuzz PRIVATE
    $<TARGET_PROPERTY:${objects},INCLUDE_DIRECTORIES>)
  target_compile_definitions(${objects}_fuzz PRIVATE
    $<TARGET_PROPERTY:${objects},COMPILE_DEFINITIONS>)
  target_compile_options(${objects}_fuzz PRIVATE ${KRAVN_FUZZ_LIB_FLAGS})
  set(${out} ${objects}_fuzz PARENT_SCOPE)
endfunction()

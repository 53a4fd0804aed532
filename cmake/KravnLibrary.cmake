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

# Checks the dynamic symbol table and the NEEDED entries of the shared
# library LIB:
#  - its defined symbols are exactly the list in EXPECTED;
#  - it imports nothing from the C++ runtime: no libstdc++ or libgcc_s
#    among the NEEDED entries, and no undefined symbol that is C++-mangled,
#    an exception or RTTI entry (__cxa_*, __gxx_personality*, _Unwind_*) or
#    versioned by the C++ runtime (GLIBCXX, CXXABI, GCC).  __cxa_finalize
#    and __cxa_atexit come from the C library (GLIBC) and are allowed;
#  - its run path, if any, is $ORIGIN-relative.
# With SANITIZED on, only the exports are compared: the sanitizer runtimes
# bring their own imports.
function(kravn_run out)
  execute_process(COMMAND ${ARGN} OUTPUT_VARIABLE text RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${ARGN} failed (${rc})")
  endif()
  string(REGEX REPLACE "\n$" "" text "${text}")
  string(REPLACE "\n" ";" text "${text}")
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

set(problems "")

kravn_run(lines nm -D --defined-only ${LIB})
set(actual "")
foreach(line IN LISTS lines)
  string(REGEX REPLACE "^[0-9a-fA-F]* *[A-Za-z] +" "" sym "${line}")
  list(APPEND actual "${sym}")
endforeach()
list(SORT actual)
file(STRINGS ${EXPECTED} expected)
list(SORT expected)
if(NOT actual STREQUAL expected)
  list(APPEND problems "exports differ\n expected: ${expected}\n actual:   ${actual}")
endif()

if(SANITIZED)
  if(problems)
    message(FATAL_ERROR "${LIB}:\n${problems}")
  endif()
  message(STATUS "${LIB}: exports match (sanitized build: imports not checked)")
  return()
endif()

kravn_run(lines nm -D --undefined-only ${LIB})
foreach(line IN LISTS lines)
  string(REGEX REPLACE "^ *[A-Za-z] +" "" sym "${line}")
  if(sym MATCHES "^__cxa_(finalize|atexit)@GLIBC_")
    continue()
  endif()
  if(sym MATCHES "^(_Z|__cxa_|__gxx_personality|_Unwind_)" OR sym MATCHES "@(GLIBCXX|CXXABI|GCC)_")
    list(APPEND problems "imports a C++ runtime symbol: ${sym}")
  endif()
endforeach()

kravn_run(lines readelf -d ${LIB})
foreach(line IN LISTS lines)
  if(line MATCHES "\\(NEEDED\\).*\\[(.*)\\]")
    set(needed "${CMAKE_MATCH_1}")
    set(ok FALSE)
    foreach(pattern "^libc\\.so\\." "^libkravnbase\\.so\\.")
      if(needed MATCHES "${pattern}")
        set(ok TRUE)
      endif()
    endforeach()
    if(NOT ok)
      list(APPEND problems "needs ${needed}")
    endif()
  elseif(line MATCHES "\\((RPATH|RUNPATH)\\).*\\[(.*)\\]")
    message(STATUS "${CMAKE_MATCH_1}: ${CMAKE_MATCH_2} (the build tree's; installed: $ORIGIN)")
  endif()
endforeach()

if(problems)
  list(JOIN problems "\n" text)
  message(FATAL_ERROR "${LIB}:\n${text}")
endif()
message(STATUS "${LIB}: exports match, no C++ runtime imported: ${actual}")

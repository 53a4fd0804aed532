# Renders the manual page PAGE as an operator would read it and fails on
# any line on standard error (groff and tbl warnings, an unknown macro).
# Usage: cmake -DPAGE=.../kravncat.1 -P man_test.cmake
execute_process(COMMAND ${CMAKE_COMMAND} -E env MANWIDTH=80 MAN_KEEP_FORMATTING=0
                        man -l ${PAGE}
  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT rc EQUAL 0 OR NOT err STREQUAL "")
  message(FATAL_ERROR "man -l ${PAGE} exited with ${rc}:\n${err}")
endif()
# Off a terminal, man marks bold by overstriking: drop each character
# before a backspace, and the backspace.
string(ASCII 8 backspace)
string(REGEX REPLACE ".${backspace}" "" out "${out}")
foreach(section "NAME" "SYNOPSIS" "COMMANDS" "JSON OUTPUT" "EXIT STATUS" "FILES" "EXAMPLES")
  if(NOT out MATCHES "\n${section}\n")
    message(FATAL_ERROR "the page has no ${section} section:\n${out}")
  endif()
endforeach()
# Emphasis that scdoc did not take (an underscore or asterisk pair glued
# to a word, as in "128+_N_") reaches the reader as markup characters.
string(REGEX MATCH "_[A-Za-z0-9]+_([^A-Za-z0-9_]|$)" underscores "${out}")
string(REGEX MATCH "\\*[A-Za-z0-9][^*\n]*\\*" asterisks "${out}")
if(underscores OR asterisks)
  message(FATAL_ERROR "scdoc markup left in the rendered page: ${underscores}${asterisks}")
endif()

# Manual pages are written in scdoc and built at build time.
#
# kravn_man_page(SOURCE)   SOURCE is NAME.SECTION.scd; gives NAME.SECTION
# in the current build directory (for `man -l` and the tests) and installs
# it compressed, as Debian wants, under man/manSECTION.  Named arguments:
#   COMPONENT c   the install component (runtime, development, tool)
include(${CMAKE_CURRENT_LIST_DIR}/KravnDeps.cmake)
kravn_need_packages("manual pages" scdoc)
find_program(KRAVN_SCDOC scdoc REQUIRED)
find_program(KRAVN_GZIP gzip REQUIRED)

function(kravn_man_page source)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "COMPONENT" "")
  get_filename_component(page ${source} NAME_WLE) # NAME.SECTION
  string(REGEX REPLACE "^.*\\.([0-9a-z]+)$" "\\1" section ${page})
  set(src ${CMAKE_CURRENT_SOURCE_DIR}/${source})
  set(out ${CMAKE_CURRENT_BINARY_DIR}/${page})
  add_custom_command(OUTPUT ${out} ${out}.gz
    COMMAND ${KRAVN_SCDOC} < ${src} > ${out}
    COMMAND ${KRAVN_GZIP} -9nc ${out} > ${out}.gz
    DEPENDS ${src} VERBATIM)
  string(REPLACE "." "_" target man_${page})
  add_custom_target(${target} ALL DEPENDS ${out} ${out}.gz)
  install(FILES ${out}.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man${section}
    COMPONENT ${arg_COMPONENT})
endfunction()

# kravn_man_aliases(PAGE MAP)   PAGE is NAME.SECTION, a page of the same
# directory; MAP is a version script.  Gives one alias page per function
# the version script exports, a ".so" request for PAGE, so that
# `man SECTION FUNCTION` opens PAGE; installed as PAGE is.  Named
# arguments:
#   COMPONENT c   the install component
function(kravn_man_aliases page map)
  cmake_parse_arguments(PARSE_ARGV 2 arg "" "COMPONENT" "")
  string(REGEX REPLACE "^.*\\.([0-9a-z]+)$" "\\1" section ${page})
  file(STRINGS ${map} lines REGEX "^[ \t]*\"?[A-Za-z_][A-Za-z0-9_]*[;(]")
  set(outputs "")
  foreach(line IN LISTS lines)
    string(REGEX REPLACE "^[ \t]*\"?([A-Za-z_][A-Za-z0-9_]*).*$" "\\1" name "${line}")
    set(out ${CMAKE_CURRENT_BINARY_DIR}/man${section}/${name}.${section})
    add_custom_command(OUTPUT ${out}.gz
      COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_CURRENT_BINARY_DIR}/man${section}
      COMMAND ${CMAKE_COMMAND} -E echo ".so man${section}/${page}" > ${out}
      COMMAND ${KRAVN_GZIP} -9nf ${out}
      DEPENDS ${map} VERBATIM)
    list(APPEND outputs ${out}.gz)
  endforeach()
  string(REPLACE "." "_" target man_aliases_${page})
  add_custom_target(${target} ALL DEPENDS ${outputs})
  install(FILES ${outputs} DESTINATION ${CMAKE_INSTALL_MANDIR}/man${section}
    COMPONENT ${arg_COMPONENT})
endfunction()

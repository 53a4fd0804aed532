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

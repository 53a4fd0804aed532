# Installation of the two shared libraries and what a host developer needs.
#
# Install components (every install() of the project names one):
#   runtime      libvaridarareviVE.so.1
#   base         libkravnbase.so.1, the base layer under it
#   development  headers, the .so links, varidarareviVE.pc, the CMake
#                package, the section-3 manual page
#   tool         kravncat, its manual page and its bash completion
#
# Run paths: each library finds its siblings through $ORIGIN; an installed
# program finds them through KRAVN_TOOL_RPATH, the path from the bindir to
# the libdir (or the libdir itself when it is absolute).  Nothing installed
# points into the build tree.  A distribution package that puts the
# libraries in the linker's own directories turns them off altogether
# (-DCMAKE_SKIP_INSTALL_RPATH=ON, as debian/rules does).
#
# The build tree's run paths are $ORIGIN-relative as well: an absolute one
# leaves the build directory's length in each binary (CMake pads the
# string to make room for the install run path), so two builds in
# different directories would give different installed bytes.
include(CMakePackageConfigHelpers)

if(NOT DEFINED CMAKE_BUILD_RPATH_USE_ORIGIN)
  set(CMAKE_BUILD_RPATH_USE_ORIGIN ON)
endif()

set(KRAVN_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/varidarareviVE)
set(KRAVN_PC_DIR ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

# The libdir relative to the bindir when both move with the prefix, else
# the absolute libdir.
function(kravn_tool_rpath out)
  if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}")
    # The dynamic linker searches its own directories without being told.
    if(CMAKE_INSTALL_LIBDIR IN_LIST CMAKE_C_IMPLICIT_LINK_DIRECTORIES)
      set(path "")
    else()
      set(path "${CMAKE_INSTALL_LIBDIR}")
    endif()
  else()
    file(RELATIVE_PATH rel "/p/${CMAKE_INSTALL_BINDIR}" "/p/${CMAKE_INSTALL_LIBDIR}")
    set(path "$ORIGIN/${rel}")
  endif()
  set(${out} "${path}" PARENT_SCOPE)
endfunction()
kravn_tool_rpath(KRAVN_TOOL_RPATH)

# The .pc file's three paths, in one of two forms:
#   system       the prefix as it is (prefix=/usr): pkg-config leaves out
#                the system's own include and library directories only
#                when they are spelled plainly, so a host's own -L options
#                keep their place;
#   relocatable  a prefix relative to the .pc file itself, so that an
#                installation under another prefix can be moved.
# An absolute libdir or includedir is written as it is, and the prefix is
# then the one of the installation.
function(kravn_pc_paths form)
  if(form STREQUAL "system" OR IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}")
    set(prefix "@KRAVN_INSTALL_PREFIX@")
  else()
    file(RELATIVE_PATH up "/p/${KRAVN_PC_DIR}" "/p")
    string(REGEX REPLACE "/$" "" up "${up}")
    set(prefix "\${pcfiledir}/${up}")
  endif()
  if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}")
    set(libdir "${CMAKE_INSTALL_LIBDIR}")
  else()
    set(libdir "\${prefix}/${CMAKE_INSTALL_LIBDIR}")
  endif()
  if(IS_ABSOLUTE "${CMAKE_INSTALL_INCLUDEDIR}")
    set(includedir "${CMAKE_INSTALL_INCLUDEDIR}")
  else()
    set(includedir "\${prefix}/${CMAKE_INSTALL_INCLUDEDIR}")
  endif()
  set(KRAVN_PC_PREFIX "${prefix}" PARENT_SCOPE)
  set(KRAVN_PC_LIBDIR "${libdir}" PARENT_SCOPE)
  set(KRAVN_PC_INCLUDEDIR "${includedir}" PARENT_SCOPE)
endfunction()

# Configured twice: now with the project's values in both forms, then at
# install time with the prefix of that installation, which also chooses
# the form (system for /usr), into a file of its own per destination so
# that installations can run side by side.
function(kravn_install_pc)
  foreach(form system relocatable)
    kravn_pc_paths(${form})
    configure_file(${PROJECT_SOURCE_DIR}/cmake/varidarareviVE.pc.in
      ${PROJECT_BINARY_DIR}/varidarareviVE-${form}.pc.in @ONLY)
  endforeach()
  if(IS_ABSOLUTE "${KRAVN_PC_DIR}")
    set(dest "${KRAVN_PC_DIR}")
  else()
    set(dest "\${CMAKE_INSTALL_PREFIX}/${KRAVN_PC_DIR}")
  endif()
  install(CODE "
    set(KRAVN_INSTALL_PREFIX \"\${CMAKE_INSTALL_PREFIX}\")
    set(kravn_pc_form relocatable)
    if(CMAKE_INSTALL_PREFIX STREQUAL \"/usr\")
      set(kravn_pc_form system)
    endif()
    string(MD5 kravn_pc_key \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}\")
    set(kravn_pc \"${PROJECT_BINARY_DIR}/pc/\${kravn_pc_key}/varidarareviVE.pc\")
    configure_file(\"${PROJECT_BINARY_DIR}/varidarareviVE-\${kravn_pc_form}.pc.in\" \"\${kravn_pc}\" @ONLY)
    file(INSTALL DESTINATION \"${dest}\" TYPE FILE FILES \"\${kravn_pc}\")"
    COMPONENT development)
endfunction()

function(kravn_install_libraries)
  install(TARGETS varidarareviVE EXPORT varidarareviVETargets
    LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime
      NAMELINK_COMPONENT development
    PUBLIC_HEADER DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT development)
  install(TARGETS kravnbase EXPORT varidarareviVETargets
    LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT base
      NAMELINK_COMPONENT development
    PUBLIC_HEADER DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT development)

  install(EXPORT varidarareviVETargets NAMESPACE varidarareviVE::
    DESTINATION ${KRAVN_CMAKE_DIR} COMPONENT development)
  configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/varidarareviVEConfig.cmake.in
    ${PROJECT_BINARY_DIR}/varidarareviVEConfig.cmake
    INSTALL_DESTINATION ${KRAVN_CMAKE_DIR})
  write_basic_package_version_file(${PROJECT_BINARY_DIR}/varidarareviVEConfigVersion.cmake
    COMPATIBILITY SameMajorVersion)
  install(FILES ${PROJECT_BINARY_DIR}/varidarareviVEConfig.cmake
    ${PROJECT_BINARY_DIR}/varidarareviVEConfigVersion.cmake
    DESTINATION ${KRAVN_CMAKE_DIR} COMPONENT development)

  kravn_install_pc()
endfunction()

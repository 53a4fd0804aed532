# Debian packages from the install components:  cpack -G DEB  in a build
# tree configured with CMAKE_INSTALL_PREFIX=/usr (the "package" preset).
#
#   libvaridararevive1     runtime      libvaridarareviVE.so.1
#   libkravnbase1          base         libkravnbase.so.1
#   libvaridararevive-dev  development  headers, .so links, .pc, CMake files,
#                                       varidarareviVE(3)
#   kravncat               tool         the operator's command line
#
# Library packages are named after their SONAME, as Debian names them.  The
# base layer has no development package of its own: its header and link
# are part of the catalog library's, which is the only way hosts use it.
# Depends come from dpkg-shlibdeps (the C library) and from the component
# dependencies (the project's own packages, at the exact version).
set(KRAVN_DEB_REVISION 1)
set(KRAVN_DEB_VERSION ${PROJECT_VERSION}-${KRAVN_DEB_REVISION})
set(KRAVN_DEB_MAINTAINER "varidarareviVE developers <developers@varidararevive.org>")

set(CPACK_PACKAGE_NAME varidararevive)
set(CPACK_PACKAGE_VENDOR "varidarareviVE developers")
set(CPACK_PACKAGE_CONTACT "${KRAVN_DEB_MAINTAINER}")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
# Each package's Description is its component's description, synopsis
# first.  cpack puts a package summary above it unless the summary is its
# own default, so the summary is set to that default.
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${CMAKE_PROJECT_NAME} built using CMake")
set(CPACK_GENERATOR DEB)
# Packages install under /usr whatever the build tree's own prefix; the
# libdir is the build tree's (multiarch when configured for /usr).
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_COMPONENTS_ALL runtime base development tool)

set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE ${KRAVN_DEB_REVISION})
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${KRAVN_DEB_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_ENABLE_COMPONENT_DEPENDS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY "=")
# dpkg-shlibdeps looks up the base layer in its own package's staging tree.
set(CPACK_PROJECT_CONFIG_FILE ${PROJECT_BINARY_DIR}/KravnCPackProject.cmake)
configure_file(${PROJECT_SOURCE_DIR}/cmake/KravnCPackProject.cmake.in
  ${CPACK_PROJECT_CONFIG_FILE} @ONLY)

# The linker cache is updated by dpkg's ldconfig trigger; the scripts stand
# in for the ones cpack would write, which call ldconfig themselves.
set(KRAVN_DEB_LIBRARY_CONTROL
  ${PROJECT_SOURCE_DIR}/packaging/triggers
  ${PROJECT_SOURCE_DIR}/packaging/postinst
  ${PROJECT_SOURCE_DIR}/packaging/postrm)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_EXTRA ${KRAVN_DEB_LIBRARY_CONTROL})
set(CPACK_DEBIAN_BASE_PACKAGE_CONTROL_EXTRA ${KRAVN_DEB_LIBRARY_CONTROL})
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME libvaridararevive${PROJECT_VERSION_MAJOR})
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION libs)
set(CPACK_COMPONENT_RUNTIME_DEPENDS base)
set(CPACK_COMPONENT_RUNTIME_DESCRIPTION "catalog backup selection and image locking library
The catalog library of the backup product's master server: it selects
what one catalog backup contains, locks catalog images with one-byte
record locks, lists the files that hold one image and classifies catalog
file names.
.
This package holds the shared library.")

set(CPACK_DEBIAN_BASE_PACKAGE_NAME libkravnbase${PROJECT_VERSION_MAJOR})
set(CPACK_DEBIAN_BASE_PACKAGE_SECTION libs)
set(CPACK_COMPONENT_BASE_DESCRIPTION "base layer of the catalog backup library
Logging through a host callback, bounded string functions, directory
listing and the master configuration, as the catalog library uses them.
.
This package holds the shared library.")

set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_NAME libvaridararevive-dev)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SECTION libdevel)
set(CPACK_COMPONENT_DEVELOPMENT_DEPENDS runtime base)
set(CPACK_COMPONENT_DEVELOPMENT_DESCRIPTION "catalog backup selection and image locking library - development files
The catalog library of the backup product's master server: it selects
what one catalog backup contains, locks catalog images with one-byte
record locks, lists the files that hold one image and classifies catalog
file names.
.
This package holds the C headers, the pkg-config file, the CMake package
and the varidarareviVE(3) manual page.")

set(CPACK_DEBIAN_TOOL_PACKAGE_NAME kravncat)
set(CPACK_DEBIAN_TOOL_PACKAGE_SECTION admin)
set(CPACK_COMPONENT_TOOL_DEPENDS runtime)
set(CPACK_COMPONENT_TOOL_DESCRIPTION "operator's command line for the backup catalog
Runs a catalog backup selection, lists the files that hold one catalog
image under its read lock, checks an image header for a catstore list
file and classifies catalog file names, through the catalog library.")

# Every package carries its copyright file and changelog where Debian
# wants them.
foreach(comp IN LISTS CPACK_COMPONENTS_ALL)
  string(TOUPPER ${comp} COMP)
  set(pkg ${CPACK_DEBIAN_${COMP}_PACKAGE_NAME})
  set(doc ${PROJECT_BINARY_DIR}/debian-doc/${pkg})
  string(TIMESTAMP KRAVN_DEB_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)
  set(KRAVN_DEB_PACKAGE ${pkg})
  configure_file(${PROJECT_SOURCE_DIR}/packaging/changelog.Debian.in ${doc}/changelog.Debian @ONLY)
  execute_process(COMMAND gzip -9nc INPUT_FILE ${doc}/changelog.Debian
    OUTPUT_FILE ${doc}/changelog.Debian.gz COMMAND_ERROR_IS_FATAL ANY)
  install(FILES ${PROJECT_SOURCE_DIR}/packaging/copyright ${doc}/changelog.Debian.gz
    DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${pkg} COMPONENT ${comp})
endforeach()

include(CPack)

# The package check: build the packages, list them, and run lintian.
if(KRAVN_PACKAGE_CHECK)
  kravn_need_packages("package check" lintian)
  add_test(NAME deb
    COMMAND ${PROJECT_SOURCE_DIR}/tests/package/deb_test.sh ${PROJECT_BINARY_DIR})
  set_tests_properties(deb PROPERTIES TIMEOUT 600 LABELS deb)
endif()

# The Debian packages, built by dpkg-buildpackage from debian/ in a copy of
# the source tree (it writes into its tree and next to it), and their test.
#
#   target deb          builds the source and binary packages into
#                       ${PROJECT_BINARY_DIR}/debs
#   test deb            their contents, Depends, symbols, maintainer
#                       scripts, run paths and lintian, and that a second
#                       build in a directory of another length gives the
#                       same bytes (label deb)
#   test chroot-build   the packages built in a clean buildd chroot as an
#                       ordinary user, tests on, for a binNMU; into
#                       ${PROJECT_BINARY_DIR}/debs-binnmu (label chroot)
#   test chroot         the packages installed in that chroot, their
#                       autopkgtests run by autopkgtest, the binNMU's
#                       installed over them, the timer's enable links
#                       purged, removed and purged (label chroot)
#
# deb and chroot-build do not wait for each other (the test preset runs
# them side by side); chroot needs both.
#
# KRAVN_DEB_BUILD_OPTIONS is the package build's DEB_BUILD_OPTIONS: nocheck
# by default, since the suite runs in its own build; empty runs the package
# build's own check set.
set(KRAVN_DEB_BUILD_OPTIONS "nocheck" CACHE STRING "DEB_BUILD_OPTIONS of the package build")

# The package build installs nothing itself (dpkg-buildpackage stops on a
# missing Build-Depends); the preset's configure step provides them and
# the tools of the checks, when missing.
# dch (devscripts) writes the binNMU entry of the chroot build, the way a
# build daemon's is made; autopkgtest runs debian/tests in the chroot.
set(kravn_deb_needs debhelper cmake scdoc nlohmann-json3-dev lintian mmdebstrap devscripts
  autopkgtest)
if(NOT KRAVN_DEB_BUILD_OPTIONS MATCHES "nocheck")
  list(APPEND kravn_deb_needs libgtest-dev pkgconf file)
endif()
kravn_need_packages("Debian packages" ${kravn_deb_needs})
set(KRAVN_DEB_DIR ${PROJECT_BINARY_DIR}/debs)
set(KRAVN_DEB_BUILD ${PROJECT_SOURCE_DIR}/tests/package/build_debs.sh)

add_custom_target(deb
  COMMAND ${KRAVN_DEB_BUILD} ${PROJECT_SOURCE_DIR} ${KRAVN_DEB_DIR} "${KRAVN_DEB_BUILD_OPTIONS}"
  USES_TERMINAL VERBATIM)

add_test(NAME deb
  COMMAND ${PROJECT_SOURCE_DIR}/tests/package/deb_test.sh ${PROJECT_SOURCE_DIR} ${KRAVN_DEB_DIR}
          "${KRAVN_DEB_BUILD_OPTIONS}")
set_tests_properties(deb PROPERTIES TIMEOUT 1800 LABELS deb)
# The chroot tarball is kept between runs under the build tree's parent
# (build/chroot-cache), keyed by what it holds.
get_filename_component(KRAVN_CHROOT_CACHE ${PROJECT_BINARY_DIR}/../chroot-cache ABSOLUTE)
set(KRAVN_BINNMU_DIR ${PROJECT_BINARY_DIR}/debs-binnmu)
add_test(NAME chroot-build
  COMMAND ${PROJECT_SOURCE_DIR}/tests/package/chroot_build_test.sh ${PROJECT_SOURCE_DIR}
          ${KRAVN_BINNMU_DIR} ${KRAVN_CHROOT_CACHE})
set_tests_properties(chroot-build PROPERTIES TIMEOUT 1800 LABELS chroot SKIP_RETURN_CODE 77)
add_test(NAME chroot
  COMMAND ${PROJECT_SOURCE_DIR}/tests/package/chroot_test.sh ${PROJECT_SOURCE_DIR} ${KRAVN_DEB_DIR}
          ${KRAVN_BINNMU_DIR} ${KRAVN_CHROOT_CACHE})
set_tests_properties(chroot PROPERTIES TIMEOUT 1800 LABELS chroot DEPENDS "deb;chroot-build"
  SKIP_RETURN_CODE 77)

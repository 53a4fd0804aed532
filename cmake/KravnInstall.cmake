# Installs both libraries, both headers, a pkg-config file and a CMake
# package: find_package(varidarareviVE) gives varidarareviVE::varidarareviVE.
include(CMakePackageConfigHelpers)

install(TARGETS kravnbase varidarareviVE EXPORT varidarareviVETargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  PUBLIC_HEADER DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})

install(EXPORT varidarareviVETargets NAMESPACE varidarareviVE::
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/varidarareviVE)

configure_package_config_file(cmake/varidarareviVEConfig.cmake.in
  ${CMAKE_CURRENT_BINARY_DIR}/varidarareviVEConfig.cmake
  INSTALL_DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/varidarareviVE)
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/varidarareviVEConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/varidarareviVEConfig.cmake
  ${CMAKE_CURRENT_BINARY_DIR}/varidarareviVEConfigVersion.cmake
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/varidarareviVE)

configure_file(cmake/varidarareviVE.pc.in ${CMAKE_CURRENT_BINARY_DIR}/varidarareviVE.pc @ONLY)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/varidarareviVE.pc
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

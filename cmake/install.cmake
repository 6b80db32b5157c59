# Install rules: the shared library with its version and SONAME, the exported header, a
# pkg-config file and a CMake package with the imported target
# Dovrel_SearchAndNotify::Dovrel_SearchAndNotify. Nothing else of the tree is installed.
include(CMakePackageConfigHelpers)

set(DOVREL_PACKAGE Dovrel_SearchAndNotify)
set(DOVREL_CMAKE_PACKAGE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/${DOVREL_PACKAGE})

install(TARGETS Dovrel_SearchAndNotify EXPORT ${DOVREL_PACKAGE}Targets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
          COMPONENT Runtime
          NAMELINK_COMPONENT Development)
install(FILES ${CMAKE_SOURCE_DIR}/commonlibsrc/dovrel_searchandnotify/dovrel_searchandnotifysdk.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}
  COMPONENT Development)

# CMake package: relocatable, found under <prefix>/<libdir>/cmake.
install(EXPORT ${DOVREL_PACKAGE}Targets
  NAMESPACE ${DOVREL_PACKAGE}::
  DESTINATION ${DOVREL_CMAKE_PACKAGE_DIR}
  COMPONENT Development)
configure_package_config_file(${CMAKE_SOURCE_DIR}/cmake/${DOVREL_PACKAGE}Config.cmake.in
  ${CMAKE_BINARY_DIR}/${DOVREL_PACKAGE}Config.cmake
  INSTALL_DESTINATION ${DOVREL_CMAKE_PACKAGE_DIR})
write_basic_package_version_file(${CMAKE_BINARY_DIR}/${DOVREL_PACKAGE}ConfigVersion.cmake
  VERSION ${PROJECT_VERSION}
  COMPATIBILITY SameMajorVersion)
install(FILES
  ${CMAKE_BINARY_DIR}/${DOVREL_PACKAGE}Config.cmake
  ${CMAKE_BINARY_DIR}/${DOVREL_PACKAGE}ConfigVersion.cmake
  DESTINATION ${DOVREL_CMAKE_PACKAGE_DIR}
  COMPONENT Development)

# pkg-config file. Its paths are those of the prefix the install runs with (also
# `cmake --install --prefix DIR`), so the file is written when the install runs.
configure_file(${CMAKE_SOURCE_DIR}/cmake/write_pkgconfig.cmake.in
  ${CMAKE_BINARY_DIR}/pkgconfig/write_pkgconfig.cmake @ONLY)
install(SCRIPT ${CMAKE_BINARY_DIR}/pkgconfig/write_pkgconfig.cmake COMPONENT Development)
install(FILES ${CMAKE_BINARY_DIR}/pkgconfig/${DOVREL_PACKAGE}.pc
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig
  COMPONENT Development)

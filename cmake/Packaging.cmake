# Installation and packages: on Linux the CMake package, the pkg-config file
# and the Debian package; on Windows a zip of bin/hlsfilter.dll,
# include/hlsfilter.h, the README and the licence.
set(CPACK_PACKAGE_NAME hlsfilter)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "HLS adjustment filter plug-in and the hlsadjust command")
set(CPACK_PACKAGE_CONTACT "hlsfilter developers <maintainers@users.noreply.c-seed-e89e3671.example>")

if(WIN32)
  install(FILES README.md LICENSE DESTINATION .)
  # hlsfilter-VERSION-win32.zip or -win64.zip
  set(CPACK_GENERATOR ZIP)
  include(CPack)
  return()
endif()

include(CMakePackageConfigHelpers)

install(TARGETS hlsfilter_interface hlscolor EXPORT hlsfilterTargets
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(FILES color/hls_image.h DESTINATION ${HLSFILTER_INCLUDE_INSTALL_DIR})
set(HLSFILTER_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/hlsfilter)
install(EXPORT hlsfilterTargets NAMESPACE hlsfilter:: DESTINATION ${HLSFILTER_CMAKE_DIR})
configure_package_config_file(cmake/hlsfilterConfig.cmake.in
  ${CMAKE_CURRENT_BINARY_DIR}/hlsfilterConfig.cmake
  INSTALL_DESTINATION ${HLSFILTER_CMAKE_DIR}
  PATH_VARS HLSFILTER_PLUGIN_INSTALL_DIR)
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/hlsfilterConfigVersion.cmake
  COMPATIBILITY SameMinorVersion)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/hlsfilterConfig.cmake
  ${CMAKE_CURRENT_BINARY_DIR}/hlsfilterConfigVersion.cmake
  DESTINATION ${HLSFILTER_CMAKE_DIR})

# Relative to the .pc file, so that the installed tree can move.
file(RELATIVE_PATH HLSFILTER_PC_TO_PREFIX "/prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig" "/prefix")
configure_file(cmake/hlsfilter.pc.in ${CMAKE_CURRENT_BINARY_DIR}/hlsfilter.pc @ONLY)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/hlsfilter.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
install(FILES README.md LICENSE DESTINATION ${CMAKE_INSTALL_DOCDIR})

set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_PACKAGE_SECTION graphics)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_STRIP_FILES ON)
include(CPack)

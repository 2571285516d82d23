# Installs the tool, its manual page and README (component "tool"), and the image and metric
# libraries with their headers as the CMake package psnr (component "development").
include(CMakePackageConfigHelpers)

install(TARGETS psnr RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT tool)
install(FILES ${PROJECT_BINARY_DIR}/psnr.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT tool)
install(FILES README.md DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT tool)
# What a Debian package must carry beside the program: the copyright and a compressed changelog.
configure_file(cmake/debian/changelog.in ${PROJECT_BINARY_DIR}/changelog @ONLY)
add_custom_command(OUTPUT ${PROJECT_BINARY_DIR}/changelog.gz
                   COMMAND gzip -9n -c ${PROJECT_BINARY_DIR}/changelog > ${PROJECT_BINARY_DIR}/changelog.gz
                   DEPENDS ${PROJECT_BINARY_DIR}/changelog VERBATIM)
add_custom_target(changelog ALL DEPENDS ${PROJECT_BINARY_DIR}/changelog.gz)
install(FILES cmake/debian/copyright ${PROJECT_BINARY_DIR}/changelog.gz
        DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT tool)
if(psnr_static_pie)
  install(FILES cmake/debian/psnr.lintian-overrides DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/lintian/overrides
          RENAME psnr COMPONENT tool)
endif()

install(TARGETS image metric EXPORT psnrTargets
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT development
        PUBLIC_HEADER DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/psnr COMPONENT development)
install(EXPORT psnrTargets NAMESPACE psnr:: DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/psnr
        COMPONENT development)
configure_package_config_file(cmake/psnrConfig.cmake.in ${PROJECT_BINARY_DIR}/psnrConfig.cmake
                              INSTALL_DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/psnr)
write_basic_package_version_file(${PROJECT_BINARY_DIR}/psnrConfigVersion.cmake
                                 COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/psnrConfig.cmake ${PROJECT_BINARY_DIR}/psnrConfigVersion.cmake
        DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/psnr COMPONENT development)

# `cpack -G DEB`: the package psnr (the tool, its manual page and README) and, when the module
# is built, python3-psnr.
set(CPACK_PACKAGE_NAME psnr)
set(CPACK_PACKAGE_VENDOR "psnr maintainers")
set(CPACK_PACKAGE_CONTACT "psnr maintainers <maintainers@users.noreply.c-seed-b92ee904.example>")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_GROUPING IGNORE)
set(CPACK_COMPONENTS_ALL tool)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
# Each description begins with its summary line. Depends comes from the binaries themselves (dpkg-shlibdeps, Debian: dpkg-dev).
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_TOOL_PACKAGE_NAME psnr)
set(CPACK_DEBIAN_TOOL_PACKAGE_SECTION graphics)
set(CPACK_DEBIAN_TOOL_DESCRIPTION
    "peak signal-to-noise ratio of two 8-bit PGM images\nThe tool prints the peak signal-to-noise ratio in dB between a test image\nand a reference image, both 8-bit binary PGM (P5, MaxVal 255), read with a\nstrict parser. It is made for image- and codec-testing scripts.")
if(psnr_python)
  list(APPEND CPACK_COMPONENTS_ALL python)
  set(CPACK_DEBIAN_PYTHON_PACKAGE_NAME python3-psnr)
  set(CPACK_DEBIAN_PYTHON_PACKAGE_SECTION python)
  set(CPACK_DEBIAN_PYTHON_PACKAGE_DEPENDS
      "python3 (>= ${Python3_VERSION_MAJOR}.${Python3_VERSION_MINOR}~), python3 (<< ${Python3_VERSION_MAJOR}.${Python3_VERSION_MINOR_NEXT}), python3-numpy")
  set(CPACK_DEBIAN_PYTHON_DESCRIPTION
      "Python module for the psnr tool's PGM reader and PSNR\nThe module psnr reads binary PGM files (P5, MaxVal 255) as strictly as the\npsnr tool does, into read-only numpy arrays that view the file in place,\nand computes the exact PSNR of two files or two uint8 arrays.")
  install(FILES cmake/debian/copyright ${PROJECT_BINARY_DIR}/changelog.gz
          DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/python3-psnr COMPONENT python)
endif()
include(CPack)

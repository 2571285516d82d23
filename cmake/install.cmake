# Installs the tools (psnr, psnr-batch, psnr-video and psnr-report), their manual pages and README (component "tool"), and the image and metric
# libraries with their headers as the CMake package psnr and a pkg-config file (component
# "development"). Headers go to include/psnr/ and are included as <psnr/PGM.h>.
include(CMakePackageConfigHelpers)

# Debian ships documentation compressed; the install and the packages take the same files. The
# README and docs/ go together, their links led to the compressed names, so that each still
# reaches the others where they are installed.
configure_file(cmake/debian/changelog.in ${PROJECT_BINARY_DIR}/debian/changelog @ONLY)
add_custom_command(OUTPUT ${PROJECT_BINARY_DIR}/debian/changelog.gz
                   COMMAND gzip -9n -c ${PROJECT_BINARY_DIR}/debian/changelog > ${PROJECT_BINARY_DIR}/debian/changelog.gz
                   DEPENDS ${PROJECT_BINARY_DIR}/debian/changelog VERBATIM)
set(psnr_gzipped ${PROJECT_BINARY_DIR}/debian/changelog.gz)
file(GLOB psnr_docs RELATIVE ${PROJECT_SOURCE_DIR} CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/docs/*.md)
set(psnr_installed_docs "")
foreach(document README.md ${psnr_docs})
  set(copy ${PROJECT_BINARY_DIR}/debian/${document})
  add_custom_command(OUTPUT ${copy}.gz
                     COMMAND ${CMAKE_COMMAND} -DINPUT=${PROJECT_SOURCE_DIR}/${document} -DOUTPUT=${copy}
                             -P ${PROJECT_SOURCE_DIR}/cmake/installedDoc.cmake
                     COMMAND gzip -9n -f ${copy}
                     DEPENDS ${PROJECT_SOURCE_DIR}/${document} ${PROJECT_SOURCE_DIR}/cmake/installedDoc.cmake
                     VERBATIM)
  list(APPEND psnr_gzipped ${copy}.gz)
  if(NOT document STREQUAL README.md)
    list(APPEND psnr_installed_docs ${copy}.gz)
  endif()
endforeach()
add_custom_target(debian_docs ALL DEPENDS ${psnr_gzipped})
set(psnr_package_docs cmake/debian/copyright ${PROJECT_BINARY_DIR}/debian/changelog.gz)

install(TARGETS psnr psnr-batch psnr-video psnr-report RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT tool)
install(FILES ${PROJECT_BINARY_DIR}/psnr.1.gz ${PROJECT_BINARY_DIR}/psnr-batch.1.gz
              ${PROJECT_BINARY_DIR}/psnr-video.1.gz ${PROJECT_BINARY_DIR}/psnr-report.1.gz
        DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT tool)
install(FILES ${psnr_package_docs} ${PROJECT_BINARY_DIR}/debian/README.md.gz
        DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/psnr COMPONENT tool)
install(FILES ${psnr_installed_docs} docs/report.png
        DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/psnr/docs COMPONENT tool)
if(psnr_static_pie)
  install(FILES cmake/debian/psnr.lintian-overrides DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/lintian/overrides
          RENAME psnr COMPONENT tool)
endif()

install(TARGETS platform image metric EXPORT psnrTargets
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT development
        PUBLIC_HEADER DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/psnr COMPONENT development)
install(EXPORT psnrTargets NAMESPACE psnr:: DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/psnr
        COMPONENT development)
install(FILES ${psnr_package_docs} DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/psnr-dev
        COMPONENT development)
# The .pc file finds its prefix from where it lies, so that an unpacked copy works too. It names
# static libraries of this architecture, so on a multiarch system it goes to the arch's folder.
set(psnr_pc_dir ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
if(CMAKE_LIBRARY_ARCHITECTURE AND NOT CMAKE_INSTALL_LIBDIR MATCHES "${CMAKE_LIBRARY_ARCHITECTURE}")
  set(psnr_pc_dir lib/${CMAKE_LIBRARY_ARCHITECTURE}/pkgconfig)
endif()
file(RELATIVE_PATH psnr_pc_prefix /${psnr_pc_dir} /)
string(REGEX REPLACE "/$" "" psnr_pc_prefix "${psnr_pc_prefix}")
configure_file(cmake/psnr.pc.in ${PROJECT_BINARY_DIR}/psnr.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/psnr.pc DESTINATION ${psnr_pc_dir} COMPONENT development)

configure_package_config_file(cmake/psnrConfig.cmake.in ${PROJECT_BINARY_DIR}/psnrConfig.cmake
                              INSTALL_DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/psnr)
write_basic_package_version_file(${PROJECT_BINARY_DIR}/psnrConfigVersion.cmake
                                 COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/psnrConfig.cmake ${PROJECT_BINARY_DIR}/psnrConfigVersion.cmake
        DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/psnr COMPONENT development)

# `cpack -G DEB`: the packages psnr (the tool, its manual page and README), psnr-dev (headers,
# static libraries, CMake package, psnr.pc) and, when the module is built, python3-psnr.
set(CPACK_PACKAGE_NAME psnr)
set(CPACK_PACKAGE_VENDOR "psnr maintainers")
set(CPACK_PACKAGE_CONTACT "psnr maintainers <maintainers@users.noreply.c-seed-b92ee904.example>")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_GROUPING IGNORE)
set(CPACK_COMPONENTS_ALL tool development)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
# Each description begins with its summary line. Depends comes from the binaries themselves (dpkg-shlibdeps, Debian: dpkg-dev).
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_TOOL_PACKAGE_NAME psnr)
set(CPACK_DEBIAN_TOOL_PACKAGE_SECTION graphics)
set(CPACK_DEBIAN_TOOL_DESCRIPTION
    "peak signal-to-noise ratio of two 8-bit PGM images\nThe tool prints the peak signal-to-noise ratio in dB between a test image\nand a reference image, both 8-bit binary PGM (P5, MaxVal 255), read with a\nstrict parser. It is made for image- and codec-testing scripts.\npsnr-batch scores lists of pairs; psnr-report draws the per-frame curves\nand summaries of runs as one self-contained HTML page.")
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_NAME psnr-dev)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEVELOPMENT_DESCRIPTION
    "psnr's strict PGM reader and exact PSNR as C++ static libraries\nHeaders (included as <psnr/PGM.h> and <psnr/computePSNR.h>), the static\nlibraries psnr_image and psnr_metric, the CMake package psnr (targets\npsnr::image and psnr::metric) and psnr.pc for pkg-config, for C++20 test\nharnesses that read PGM files and score them as the psnr tool does.")
if(psnr_python)
  list(APPEND CPACK_COMPONENTS_ALL python)
  set(CPACK_DEBIAN_PYTHON_PACKAGE_NAME python3-psnr)
  set(CPACK_DEBIAN_PYTHON_PACKAGE_SECTION python)
  set(CPACK_DEBIAN_PYTHON_PACKAGE_DEPENDS
      "python3 (>= ${Python3_VERSION_MAJOR}.${Python3_VERSION_MINOR}~), python3 (<< ${Python3_VERSION_MAJOR}.${Python3_VERSION_MINOR_NEXT}), python3-numpy")
  set(CPACK_DEBIAN_PYTHON_DESCRIPTION
      "Python module for the psnr tool's PGM reader and PSNR\nThe module psnr reads binary PGM files (P5, MaxVal 255) as strictly as the\npsnr tool does, into read-only numpy arrays that view the file in place,\nand computes the exact PSNR of two files or two uint8 arrays.")
  install(FILES ${psnr_package_docs} DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/python3-psnr COMPONENT python)
endif()
include(CPack)

# SPDX-License-Identifier: GPL-3.0-or-later
# The Debian package (cpack -G DEB in the build folder, or
# cpack --config BUILD/CPackConfig.cmake -B OUT): everything the
# install puts under the prefix, under /usr, with its dependencies computed
# from the binaries by dpkg-shlibdeps.
set(CPACK_PACKAGE_NAME ${MSP_PACKAGE_NAME})
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "signal plug-ins, their command-line host msphost, Pd externals and LV2 plug-ins")
set(CPACK_PACKAGE_DESCRIPTION "Max/MSP-style signal plug-ins: the stereo plate reverb platetank~, the
spectral converters binlevel~, framelevel~ and levelrect~ and the complex
operators ztimes~, zratio~ and zrecip~. msphost loads them on a stand-in
host to list, run, render audio files through, measure and validate them;
the same classes come as a Pure Data library in
/usr/lib/pd/extra/${MSP_PACKAGE_NAME}, platetank~ as LV2 plug-ins (mono and
stereo input) in /usr/lib/lv2/${MSP_PACKAGE_NAME}.lv2, and all of them to
Python 3 as the module msp_plugins, numpy arrays in and out.")
set(CPACK_PACKAGE_CONTACT "msp-plugins maintainers <maintainers@example.com>")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_GENERATOR DEB)
# The build keeps its debug information; the package ships without it.
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION sound)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE ${MSP_MAKER_URL})
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# msphost's pictures name this font; the libraries' own dependencies
# promise only some font.
set(CPACK_DEBIAN_PACKAGE_DEPENDS fonts-dejavu-core)
# The Python module's interpreter and numpy, which no library dependency
# names; what its batch() reads files with and runs a cluster with is optional.
if(MSP_PYTHON_DEBIAN_DEPENDS)
  string(APPEND CPACK_DEBIAN_PACKAGE_DEPENDS ", ${MSP_PYTHON_DEBIAN_DEPENDS}")
  set(CPACK_DEBIAN_PACKAGE_RECOMMENDS ${MSP_PYTHON_DEBIAN_RECOMMENDS})
  set(CPACK_DEBIAN_PACKAGE_SUGGESTS ${MSP_PYTHON_DEBIAN_SUGGESTS})
endif()
# The plug-ins and msphost find the private libraries through their
# RUNPATHs, inside the package; no other program links them, and nothing
# the package holds is for ldconfig.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${MSP_LIBRARY_OUTPUT_DIR})
set(CPACK_POST_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/cmake/deb_without_ldconfig.cmake)
include(CPack)

# Beside README.md and LICENSE, in every install: the licence in Debian's
# machine-readable copyright format and the changelog, as Debian asks of a
# package (that of a native package, named changelog.gz: the version is
# the project's own, with no Debian revision).
set(changelog ${PROJECT_SOURCE_DIR}/packaging/changelog)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${changelog})
file(STRINGS ${changelog} latest_entry LIMIT_COUNT 1)
string(REPLACE "." "\\." version_pattern ${PROJECT_VERSION})
if(NOT latest_entry MATCHES "^${MSP_PACKAGE_NAME} \\(${version_pattern}\\) ")
  message(FATAL_ERROR "packaging/changelog begins with '${latest_entry}': "
                      "give version ${PROJECT_VERSION} an entry of its own at its top")
endif()
set(package_doc_dir ${CMAKE_BINARY_DIR}/packaging)
configure_file(${PROJECT_SOURCE_DIR}/packaging/copyright.in ${package_doc_dir}/copyright @ONLY)
add_custom_command(OUTPUT ${package_doc_dir}/changelog.gz
  COMMAND ${CMAKE_COMMAND} -DINPUT=${changelog} -DOUTPUT=${package_doc_dir}/changelog.gz
          -P ${PROJECT_SOURCE_DIR}/cmake/gzip.cmake
  DEPENDS ${changelog} ${PROJECT_SOURCE_DIR}/cmake/gzip.cmake
  COMMENT "Compressing the package's changelog")
add_custom_target(msp_package_changelog ALL DEPENDS ${package_doc_dir}/changelog.gz)
install(FILES ${package_doc_dir}/copyright ${package_doc_dir}/changelog.gz DESTINATION share/doc/${MSP_PACKAGE_NAME})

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
operators ztimes~, zratio~ and zrecip~. msphost loads them on a stand-in host
to list, run, render audio files through, measure and validate them; the same
classes come as a Pure Data library in /usr/lib/pd/extra/${MSP_PACKAGE_NAME}, and
platetank~ as LV2 plug-ins (mono and stereo input) in /usr/lib/lv2/${MSP_PACKAGE_NAME}.lv2.")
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
# The plug-ins find libmsp_runtime.so through their RUNPATH, inside the package.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${CMAKE_BINARY_DIR}/lib)
include(CPack)

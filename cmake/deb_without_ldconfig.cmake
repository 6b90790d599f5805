# SPDX-License-Identifier: GPL-3.0-or-later
# Run by cpack once it has made the Debian package (CPACK_POST_BUILD_SCRIPTS).
# CPack gives a package maintainer scripts that call ldconfig as soon as a
# shared object lies in a folder of /usr/lib: here the plug-ins in
# /usr/lib/NAME, where the dynamic linker never looks (for the folders where
# it does, dpkg's trigger runs ldconfig). The package is made again without
# those scripts, after checking that they hold that call and nothing else.
foreach(package IN LISTS CPACK_PACKAGE_FILES)
  if(NOT package MATCHES "\\.deb$")
    continue()
  endif()
  set(tree ${package}.tree)
  file(REMOVE_RECURSE ${tree})
  execute_process(COMMAND dpkg-deb --raw-extract ${package} ${tree} COMMAND_ERROR_IS_FATAL ANY)
  foreach(script postinst postrm)
    set(file ${tree}/DEBIAN/${script})
    if(EXISTS ${file})
      file(READ ${file} text)
      if(NOT text MATCHES "^#!/bin/sh\n\nset -e\n\nif \\[ \"\\$1\" = \"[a-z]+\" \\]; then\n\tldconfig\nfi\n$")
        message(FATAL_ERROR "${package}: its ${script} does more than CPack's call of ldconfig:\n${text}")
      endif()
      file(REMOVE ${file})
    endif()
  endforeach()
  execute_process(COMMAND dpkg-deb --root-owner-group --build ${tree} ${package} OUTPUT_QUIET COMMAND_ERROR_IS_FATAL ANY)
  file(REMOVE_RECURSE ${tree})
endforeach()

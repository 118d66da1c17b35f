# The Debian packages, made by `cpack` from the install components (cmake/MirraneInstall.cmake),
# split the way Debian splits a library: libmirrane1, libmirrane-dev, mirrane-tools and
# nbdkit-plugin-mirrane, each with its copyright, changelog and description, stripped, with the
# debug information in mirrane-dbg. scripts/build-packages configures a build for them
# (prefix /usr, no RUNPATH) and runs cpack.
if(WIN32)
  return()
endif()

set(MIRRANE_MAINTAINER "Mirrane developers <mirrane-devel@lists.mirrane.invalid>")
# The Debian revision: the packaging's own count, raised when the packages change and the
# upstream version does not.
set(MIRRANE_DEBIAN_REVISION 1)
set(MIRRANE_DEBIAN_VERSION ${PROJECT_VERSION}-${MIRRANE_DEBIAN_REVISION})
set(MIRRANE_SOVERSION ${PROJECT_VERSION_MAJOR})
set(MIRRANE_LIBRARY_PACKAGE libmirrane${MIRRANE_SOVERSION})
set(MIRRANE_PACKAGE_NAMES runtime ${MIRRANE_LIBRARY_PACKAGE} development libmirrane-dev
  tools mirrane-tools plugin nbdkit-plugin-mirrane debug mirrane-dbg)

# The debug information of every installed binary, as Debian keeps it: in
# /usr/lib/debug/.build-id/NN/REST.debug, NNREST being the binary's build ID. The installed
# binaries are stripped (cpack strips them); only the packages install this component.
foreach(target mirrane mirrane-share mirrane-device nbdkit-mirrane-plugin)
  if(NOT TARGET ${target})
    continue()
  endif()
  install(CODE "
    set(binary \"$<TARGET_FILE:${target}>\")
    execute_process(COMMAND ${CMAKE_READELF} -n \${binary} OUTPUT_VARIABLE notes
      COMMAND_ERROR_IS_FATAL ANY)
    if(NOT notes MATCHES \"Build ID: ([0-9a-f][0-9a-f])([0-9a-f]+)\")
      message(FATAL_ERROR \"\${binary} has no build ID\")
    endif()
    set(dir \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/lib/debug/.build-id/\${CMAKE_MATCH_1}\")
    set(debug_file \"\${dir}/\${CMAKE_MATCH_2}.debug\")
    file(MAKE_DIRECTORY \${dir})
    execute_process(COMMAND ${CMAKE_OBJCOPY} --only-keep-debug --compress-debug-sections
      \${binary} \${debug_file} COMMAND_ERROR_IS_FATAL ANY)
    file(CHMOD \${debug_file} PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
    message(STATUS \"Debug information: \${debug_file}\")" COMPONENT debug EXCLUDE_FROM_ALL)
endforeach()

# The copyright file in Debian's machine-readable format, from LICENSE, and the packaging's
# changelog (changelog.Debian.gz, as the version has a Debian revision): both in
# /usr/share/doc/<package> of every package.
file(READ ${PROJECT_SOURCE_DIR}/LICENSE _license)
string(REGEX REPLACE "^BSD 3-Clause License\n\n[^\n]*\n\n" "" _license "${_license}")
string(REGEX REPLACE "\n+$" "" _license "${_license}")
string(REGEX REPLACE "\n\n" "\n.\n" _license "${_license}")
string(REGEX REPLACE "\n" "\n " _license "${_license}")
file(WRITE ${CMAKE_BINARY_DIR}/package/copyright
  "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/\n"
  "Upstream-Name: Mirrane\n"
  "\n"
  "Files: *\n"
  "Copyright: 2026 The Mirrane developers\n"
  "License: BSD-3-Clause\n"
  "\n"
  "License: BSD-3-Clause\n"
  " ${_license}\n")
# SOURCE_DATE_EPOCH, when set, fixes the date (reproducible packages).
string(TIMESTAMP _changelog_date "%a, %d %b %Y %H:%M:%S +0000" UTC)
file(WRITE ${CMAKE_BINARY_DIR}/package/changelog
  "mirrane (${MIRRANE_DEBIAN_VERSION}) unstable; urgency=medium\n"
  "\n"
  "  * Mirrane ${PROJECT_VERSION}.\n"
  "\n"
  " -- ${MIRRANE_MAINTAINER}  ${_changelog_date}\n")
find_program(MIRRANE_GZIP gzip)
if(MIRRANE_GZIP)
  add_custom_command(OUTPUT ${CMAKE_BINARY_DIR}/package/changelog.gz
    COMMAND ${MIRRANE_GZIP} -9 -n -f -k ${CMAKE_BINARY_DIR}/package/changelog
    DEPENDS ${CMAKE_BINARY_DIR}/package/changelog VERBATIM)
  add_custom_target(mirrane-changelog ALL DEPENDS ${CMAKE_BINARY_DIR}/package/changelog.gz)
endif()
set(_names ${MIRRANE_PACKAGE_NAMES})
while(_names)
  list(POP_FRONT _names component package)
  set(doc ${CMAKE_INSTALL_DATAROOTDIR}/doc/${package})
  install(FILES ${CMAKE_BINARY_DIR}/package/copyright DESTINATION ${doc} COMPONENT ${component})
  if(MIRRANE_GZIP)
    install(FILES ${CMAKE_BINARY_DIR}/package/changelog.gz DESTINATION ${doc}
      RENAME changelog.Debian.gz COMPONENT ${component})
  endif()
  string(TOUPPER ${component} upper)
  set(CPACK_DEBIAN_${upper}_PACKAGE_NAME ${package})
endwhile()

set(CPACK_PACKAGE_NAME mirrane)
set(CPACK_PACKAGE_VENDOR "The Mirrane developers")
set(CPACK_PACKAGE_CONTACT "${MIRRANE_MAINTAINER}")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_DEBIAN_PACKAGE_RELEASE ${MIRRANE_DEBIAN_REVISION})
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL runtime development tools plugin debug)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "https://mirrane.invalid/")
# Directories 0755, files as installed (0644, programs 0755), whatever the umask.
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE
  GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# Dependencies from the binaries (dpkg-shlibdeps), a shlibs file for the library, the binaries
# stripped.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${CMAKE_BINARY_DIR}/lib)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_ENABLE_COMPONENT_DEPENDS ON)

set(_about
  "Mirrane shares a local drive (CD/DVD-ROM, removable disk, hard disk,\n"
  "partition) or a disk image with a remote device over TCP or TLS, so that\n"
  "the computer attached to the device boots and installs from it as from its\n"
  "own drive.")
string(CONCAT _about ${_about})

set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION libs)
# An image behind an http(s):// URL is read through nbdkit's curl plugin.
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SUGGESTS nbdkit)
set(CPACK_DEBIAN_RUNTIME_DESCRIPTION "library to share drives and disk images with a remote device\n${_about}\n\nThis package holds the shared library.")
# The maintainer scripts and triggers of each package, packaging/debian/<package>.<name>,
# under the names dpkg gives them. The library's folder is one that ldconfig caches: dpkg's
# trigger brings the cache up to date (cpack adds ldconfig calls of its own, which lintian
# warns of as needless). The tools' scripts register the service with systemd
# (deb-systemd-helper, as debhelper writes them).
function(mirrane_control_files component package)
  set(files)
  foreach(name postinst prerm postrm triggers)
    set(source ${PROJECT_SOURCE_DIR}/packaging/debian/${package}.${name})
    if(EXISTS ${source})
      configure_file(${source} ${CMAKE_BINARY_DIR}/package/${component}/${name} COPYONLY)
      list(APPEND files ${CMAKE_BINARY_DIR}/package/${component}/${name})
    endif()
  endforeach()
  string(TOUPPER ${component} upper)
  set(CPACK_DEBIAN_${upper}_PACKAGE_CONTROL_EXTRA ${files} PARENT_SCOPE)
endfunction()
mirrane_control_files(runtime ${MIRRANE_LIBRARY_PACKAGE})
mirrane_control_files(tools mirrane-tools)

set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEVELOPMENT_DESCRIPTION "library to share drives and disk images - development files\n${_about}\n\nThis package holds the C headers, the CMake package (find_package(Mirrane))\nand the pkg-config file.")

set(CPACK_DEBIAN_TOOLS_PACKAGE_SECTION net)
set(CPACK_DEBIAN_TOOLS_PACKAGE_RECOMMENDS nbdkit-plugin-mirrane)
# deb-systemd-helper and deb-systemd-invoke, for the maintainer scripts.
set(CPACK_DEBIAN_TOOLS_PACKAGE_DEPENDS "init-system-helpers (>= 1.54~)")
set(CPACK_DEBIAN_TOOLS_DESCRIPTION "share drives and disk images with a remote device - tools\n${_about}\n\nThis package holds mirrane-share, which shares a drive or an image, and\nmirrane-device, the reference device (nbdkit with its plugin) with its\nsystemd service.")

set(CPACK_DEBIAN_PLUGIN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PLUGIN_PACKAGE_DEPENDS nbdkit)
set(CPACK_DEBIAN_PLUGIN_DESCRIPTION "nbdkit plugin of the Mirrane reference device\n${_about}\n\nThis package holds the nbdkit plugin that plays the device: it takes the\nlibrary's connections and exports every shared drive over NBD\n(nbdkit mirrane ...).")

set(CPACK_DEBIAN_DEBUG_PACKAGE_SECTION debug)
set(CPACK_DEBIAN_DEBUG_PACKAGE_SHLIBDEPS OFF)
set(CPACK_DEBIAN_DEBUG_DESCRIPTION "debug symbols of the Mirrane library, tools and nbdkit plugin\n${_about}\n\nThis package holds the debug information of libmirrane1, mirrane-tools\nand nbdkit-plugin-mirrane, found by debuggers through the build ID.")

include(CPack)
cpack_add_component(runtime)
cpack_add_component(development DEPENDS runtime)
cpack_add_component(tools DEPENDS runtime)
cpack_add_component(plugin)
cpack_add_component(debug DEPENDS runtime)

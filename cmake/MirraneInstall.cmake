# What `cmake --install` puts in place, in four components that are the Debian packages
# (cmake/MirranePackage.cmake):
#   runtime      the library with its versioned name                         libmirrane1
#   development  the public headers, the unversioned link, a CMake package
#                (find_package(Mirrane), target Mirrane::mirrane), pkg-config  libmirrane-dev
#   tools        mirrane-share and mirrane-device, their man pages, the service mirrane-tools
#   plugin       the device's nbdkit plugin, in nbdkit's plugin directory    nbdkit-plugin-mirrane
# The Windows build installs Mirrane.dll with its import library and export list, its debug
# information split off into Mirrane.dll.debug beside it.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(MIRRANE_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/Mirrane)

install(TARGETS mirrane EXPORT MirraneTargets
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT runtime
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime NAMELINK_COMPONENT development
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT development
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(DIRECTORY ${PROJECT_SOURCE_DIR}/include/mirrane DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}
  COMPONENT development)
install(EXPORT MirraneTargets NAMESPACE Mirrane:: DESTINATION ${MIRRANE_CMAKE_DIR}
  COMPONENT development)
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/package/MirraneConfig.cmake.in
  ${CMAKE_BINARY_DIR}/package/MirraneConfig.cmake INSTALL_DESTINATION ${MIRRANE_CMAKE_DIR})
write_basic_package_version_file(${CMAKE_BINARY_DIR}/package/MirraneConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_BINARY_DIR}/package/MirraneConfig.cmake
  ${CMAKE_BINARY_DIR}/package/MirraneConfigVersion.cmake DESTINATION ${MIRRANE_CMAKE_DIR}
  COMPONENT development)

if(WIN32)
  install(FILES $<TARGET_PROPERTY:mirrane,MIRRANE_DEF_FILE> DESTINATION ${CMAKE_INSTALL_LIBDIR}
    COMPONENT development)
  install(FILES ${PROJECT_SOURCE_DIR}/LICENSE DESTINATION ${CMAKE_INSTALL_DOCDIR}
    COMPONENT runtime)
  # The installed DLL carries no debug information; Mirrane.dll.debug holds it, linked to the
  # DLL by name so that a debugger finds it.
  install(CODE "
    set(dll \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/Mirrane.dll\")
    execute_process(COMMAND ${CMAKE_OBJCOPY} --only-keep-debug \${dll} \${dll}.debug
      COMMAND_ERROR_IS_FATAL ANY)
    execute_process(COMMAND ${CMAKE_OBJCOPY} --strip-all --add-gnu-debuglink=\${dll}.debug
      \${dll} COMMAND_ERROR_IS_FATAL ANY WORKING_DIRECTORY \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}\")
    message(STATUS \"Split off: \${dll}.debug\")" COMPONENT runtime)
else()
  # The prefix is found from where the file lies, so that any install prefix works.
  file(RELATIVE_PATH MIRRANE_PC_TO_PREFIX ${CMAKE_INSTALL_FULL_LIBDIR}/pkgconfig
    ${CMAKE_INSTALL_PREFIX})
  configure_file(${PROJECT_SOURCE_DIR}/cmake/package/mirrane.pc.in
    ${CMAKE_BINARY_DIR}/package/mirrane.pc @ONLY)
  install(FILES ${CMAKE_BINARY_DIR}/package/mirrane.pc
    DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT development)
endif()

foreach(tool mirrane-share mirrane-device)
  if(TARGET ${tool})
    install(TARGETS ${tool} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT tools)
  endif()
endforeach()
# The device's nbdkit plugin, where nbdkit looks for plugins by name (nbdkit mirrane ...).
if(TARGET nbdkit-mirrane-plugin)
  install(TARGETS nbdkit-mirrane-plugin LIBRARY DESTINATION ${MIRRANE_NBDKIT_PLUGIN_DIR}
    COMPONENT plugin)
endif()

# The device as a systemd service, written at install time so that ExecStart= names the
# mirrane-device of the prefix being installed to (cmake --install --prefix X: X/bin). A /usr
# install puts the unit where systemd looks for the system's packages (/lib/systemd/system on
# Debian 12); any other prefix keeps it below itself, in PREFIX/lib/systemd/system (systemd
# reads /usr/local/lib/systemd/system; for another prefix, link the unit into /etc/systemd/system).
if(TARGET mirrane-device)
  set(MIRRANE_SYSTEM_UNIT_DIR /lib/systemd/system)
  if(PKG_CONFIG_FOUND)
    pkg_get_variable(_systemd_unit_dir systemd systemdsystemunitdir)
    if(_systemd_unit_dir)
      set(MIRRANE_SYSTEM_UNIT_DIR ${_systemd_unit_dir})
    endif()
  endif()
  install(CODE "
    set(prefix \"\${CMAKE_INSTALL_PREFIX}\")
    cmake_path(APPEND prefix \"${CMAKE_INSTALL_BINDIR}\" mirrane-device OUTPUT_VARIABLE program)
    if(prefix STREQUAL \"/usr\")
      set(unit_dir \"${MIRRANE_SYSTEM_UNIT_DIR}\")
    else()
      set(unit_dir \"\${CMAKE_INSTALL_PREFIX}/lib/systemd/system\")
    endif()
    file(READ \"${PROJECT_SOURCE_DIR}/packaging/systemd/mirrane-device.service.in\" unit)
    string(REPLACE \"@MIRRANE_DEVICE_PROGRAM@\" \"\${program}\" unit \"\${unit}\")
    set(file \"\$ENV{DESTDIR}\${unit_dir}/mirrane-device.service\")
    message(STATUS \"Installing: \${file} (ExecStart=\${program})\")
    file(WRITE \"\${file}\" \"\${unit}\")
    file(CHMOD \"\${file}\" PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
  " COMPONENT tools)
endif()

# Man pages of the tools, made at build time by help2man from the built tool's own --help, so
# that the page and the help never differ: build/<preset>/man/<tool>.1, with the --help of each
# of the tool's COMMANDS in a section of its own, the sections of packaging/man/<tool>.h2m
# (EXIT STATUS where the help has none, ENVIRONMENT, FILES, EXAMPLES, SEE ALSO), and installed
# compressed (<tool>.1.gz). help2man reads the help through a filter (man/filter/<tool>): an
# option whose description follows after a single space gets a line of its own, and the
# help's "Exit status:" becomes the page's EXIT STATUS. The version is the project's, without the
# library line that --version adds. Skipped where the tool cannot run here (the cross build) or
# help2man is missing.
find_program(MIRRANE_HELP2MAN help2man)
find_program(MIRRANE_GZIP gzip)
function(mirrane_man_page tool description)
  cmake_parse_arguments(ARG "" "" "COMMANDS" ${ARGN})
  if(NOT TARGET ${tool})
    return()
  endif()
  if(CMAKE_CROSSCOMPILING OR NOT MIRRANE_HELP2MAN OR NOT MIRRANE_GZIP)
    message(STATUS "No man page for ${tool}: needs help2man, gzip and a native build")
    return()
  endif()
  set(page ${CMAKE_BINARY_DIR}/man/${tool}.1)
  set(include ${CMAKE_BINARY_DIR}/man/${tool}.h2m)
  set(sections ${PROJECT_SOURCE_DIR}/packaging/man/${tool}.h2m)
  set(filter ${CMAKE_BINARY_DIR}/man/filter/${tool})
  set(MAN_TOOL ${tool})
  set(MAN_TOOL_FILE "$<TARGET_FILE:${tool}>")
  configure_file(${PROJECT_SOURCE_DIR}/packaging/man/help-filter.in ${filter}.in @ONLY)
  file(GENERATE OUTPUT ${filter} INPUT ${filter}.in FILE_PERMISSIONS OWNER_READ OWNER_WRITE
    OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
  add_custom_command(OUTPUT ${page} ${page}.gz
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/man
    COMMAND ${CMAKE_COMMAND} -DTOOL=$<TARGET_FILE:${tool}> "-DCOMMANDS=${ARG_COMMANDS}"
            -DOUT=${include} -P ${PROJECT_SOURCE_DIR}/cmake/ManPageCommands.cmake
    COMMAND ${MIRRANE_HELP2MAN} --no-info --no-discard-stderr --section=1
            --name=${description} --version-string=${PROJECT_VERSION} --include=${include}
            --include=${sections} --output=${page} ${filter}
    # -n: no name or time stamp inside, so that the same page compresses to the same bytes.
    COMMAND ${MIRRANE_GZIP} -9 -n -f -k ${page}
    DEPENDS ${tool} ${PROJECT_SOURCE_DIR}/cmake/ManPageCommands.cmake ${sections}
    COMMENT "Man page of ${tool}"
    VERBATIM)
  add_custom_target(${tool}-man ALL DEPENDS ${page} ${page}.gz)
  install(FILES ${page}.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT tools)
endfunction()

mirrane_man_page(mirrane-share "share a local drive or a disk image with a remote device"
  COMMANDS copy list)
mirrane_man_page(mirrane-device "the Mirrane reference device: exports the shared drives over NBD")

# The plugin's page, nbdkit-mirrane-plugin(1), from packaging/man/nbdkit-mirrane-plugin.1.in
# with its PARAMETERS made from the plugin's own help (cmake/PluginManPage.cmake), in the
# plugin's package.
find_program(MIRRANE_NBDKIT nbdkit)
# A sanitized plugin loads into nbdkit only with the sanitizer's runtime preloaded: such builds
# make no page (the packages' build is never sanitized).
if(TARGET nbdkit-mirrane-plugin AND MIRRANE_NBDKIT AND MIRRANE_GZIP AND NOT CMAKE_CROSSCOMPILING
   AND NOT MIRRANE_SANITIZE)
  set(page ${CMAKE_BINARY_DIR}/man/nbdkit-mirrane-plugin.1)
  set(template ${PROJECT_SOURCE_DIR}/packaging/man/nbdkit-mirrane-plugin.1.in)
  add_custom_command(OUTPUT ${page} ${page}.gz
    COMMAND ${CMAKE_COMMAND} -DNBDKIT=${MIRRANE_NBDKIT}
            -DPLUGIN=$<TARGET_FILE:nbdkit-mirrane-plugin> -DTEMPLATE=${template} -DOUT=${page}
            -DVERSION=${PROJECT_VERSION}
            -DPLUGIN_PATH=${CMAKE_INSTALL_PREFIX}/${MIRRANE_NBDKIT_PLUGIN_DIR}/$<TARGET_FILE_NAME:nbdkit-mirrane-plugin>
            -P ${PROJECT_SOURCE_DIR}/cmake/PluginManPage.cmake
    COMMAND ${MIRRANE_GZIP} -9 -n -f -k ${page}
    DEPENDS nbdkit-mirrane-plugin ${template} ${PROJECT_SOURCE_DIR}/cmake/PluginManPage.cmake
    COMMENT "Man page of nbdkit-mirrane-plugin"
    VERBATIM)
  add_custom_target(nbdkit-mirrane-plugin-man ALL DEPENDS ${page} ${page}.gz)
  install(FILES ${page}.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT plugin)
elseif(TARGET nbdkit-mirrane-plugin)
  message(STATUS "No man page for nbdkit-mirrane-plugin: needs nbdkit, gzip and a native, unsanitized build")
endif()

include(${PROJECT_SOURCE_DIR}/cmake/MirranePackage.cmake)

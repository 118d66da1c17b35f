# What `cmake --install` puts in place: the library with its versioned name, the public headers,
# the tools with their man pages, a CMake package (find_package(Mirrane), target
# Mirrane::mirrane) and a pkg-config file. The Windows build installs Mirrane.dll with its import library and export list, its
# debug information split off into Mirrane.dll.debug beside it.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(MIRRANE_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/Mirrane)

install(TARGETS mirrane EXPORT MirraneTargets
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(DIRECTORY ${PROJECT_SOURCE_DIR}/include/mirrane DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(EXPORT MirraneTargets NAMESPACE Mirrane:: DESTINATION ${MIRRANE_CMAKE_DIR})
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/package/MirraneConfig.cmake.in
  ${CMAKE_BINARY_DIR}/package/MirraneConfig.cmake INSTALL_DESTINATION ${MIRRANE_CMAKE_DIR})
write_basic_package_version_file(${CMAKE_BINARY_DIR}/package/MirraneConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_BINARY_DIR}/package/MirraneConfig.cmake
  ${CMAKE_BINARY_DIR}/package/MirraneConfigVersion.cmake DESTINATION ${MIRRANE_CMAKE_DIR})

if(WIN32)
  install(FILES $<TARGET_PROPERTY:mirrane,MIRRANE_DEF_FILE> DESTINATION ${CMAKE_INSTALL_LIBDIR})
  # The installed DLL carries no debug information; Mirrane.dll.debug holds it, linked to the
  # DLL by name so that a debugger finds it.
  install(CODE "
    set(dll \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/Mirrane.dll\")
    execute_process(COMMAND ${CMAKE_OBJCOPY} --only-keep-debug \${dll} \${dll}.debug
      COMMAND_ERROR_IS_FATAL ANY)
    execute_process(COMMAND ${CMAKE_OBJCOPY} --strip-all --add-gnu-debuglink=\${dll}.debug
      \${dll} COMMAND_ERROR_IS_FATAL ANY WORKING_DIRECTORY \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}\")
    message(STATUS \"Split off: \${dll}.debug\")")
else()
  # The prefix is found from where the file lies, so that any install prefix works.
  file(RELATIVE_PATH MIRRANE_PC_TO_PREFIX ${CMAKE_INSTALL_FULL_LIBDIR}/pkgconfig
    ${CMAKE_INSTALL_PREFIX})
  configure_file(${PROJECT_SOURCE_DIR}/cmake/package/mirrane.pc.in
    ${CMAKE_BINARY_DIR}/package/mirrane.pc @ONLY)
  install(FILES ${CMAKE_BINARY_DIR}/package/mirrane.pc
    DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
endif()

foreach(tool mirrane-share mirrane-device)
  if(TARGET ${tool})
    install(TARGETS ${tool} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  endif()
endforeach()
# The device's nbdkit plugin, where nbdkit looks for plugins by name (nbdkit mirrane ...).
if(TARGET nbdkit-mirrane-plugin)
  install(TARGETS nbdkit-mirrane-plugin LIBRARY DESTINATION ${MIRRANE_NBDKIT_PLUGIN_DIR})
endif()

# Man pages of the tools, made at build time by help2man from the built tool's own --help and
# --version, so that the page and the help never differ: build/<preset>/man/<tool>.1, with the
# --help of each of the tool's COMMANDS in a section of its own. Skipped where the tool cannot
# run here (the cross build) or help2man is missing.
find_program(MIRRANE_HELP2MAN help2man)
function(mirrane_man_page tool description)
  cmake_parse_arguments(ARG "" "" "COMMANDS" ${ARGN})
  if(NOT TARGET ${tool})
    return()
  endif()
  if(CMAKE_CROSSCOMPILING OR NOT MIRRANE_HELP2MAN)
    message(STATUS "No man page for ${tool}: needs help2man and a native build")
    return()
  endif()
  set(page ${CMAKE_BINARY_DIR}/man/${tool}.1)
  set(include ${CMAKE_BINARY_DIR}/man/${tool}.h2m)
  add_custom_command(OUTPUT ${page}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/man
    COMMAND ${CMAKE_COMMAND} -DTOOL=$<TARGET_FILE:${tool}> "-DCOMMANDS=${ARG_COMMANDS}"
            -DOUT=${include} -P ${PROJECT_SOURCE_DIR}/cmake/ManPageCommands.cmake
    COMMAND ${MIRRANE_HELP2MAN} --no-info --no-discard-stderr --section=1
            --name=${description} --include=${include} --output=${page} $<TARGET_FILE:${tool}>
    DEPENDS ${tool} ${PROJECT_SOURCE_DIR}/cmake/ManPageCommands.cmake
    COMMENT "Man page of ${tool}"
    VERBATIM)
  add_custom_target(${tool}-man ALL DEPENDS ${page})
  install(FILES ${page} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
endfunction()

mirrane_man_page(mirrane-share "share a local drive or a disk image with a remote device"
  COMMANDS copy list)
# mirrane-device gets its page the same way once its --version prints the tool's version
# (today it takes the protocol version to speak):
#   mirrane_man_page(mirrane-device "a reference device for testing the Mirrane library")

# `cpack` in a native build directory makes a Debian package of the install.
set(CPACK_PACKAGE_NAME mirrane)
set(CPACK_PACKAGE_VENDOR "Mirrane")
set(CPACK_PACKAGE_CONTACT "Mirrane developers <mirrane@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
  "Shares a local drive or a disk image with a remote device over TCP or TLS")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# mirrane-device runs nbdkit with the plugin.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS nbdkit)
include(CPack)

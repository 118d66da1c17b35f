# Installs a build into a fresh prefix and builds the C consumer against it: through the CMake
# package, and through pkg-config where the platform has it; then runs the consumer. On Linux
# the device's service unit must start the mirrane-device of that prefix, and that program must
# find the plugin installed with it.
#   cmake -DBUILD=<build dir> -DWORK=<scratch dir> -DSOURCE=<consumer dir> -DGENERATOR=<gen>
#         [-DTOOLCHAIN=<file> -DEMULATOR=<runner>] -P InstallAndConsume.cmake
cmake_minimum_required(VERSION 3.25)
set(prefix ${WORK}/prefix)
file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK})

function(run)
  execute_process(COMMAND ${ARGV} RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${ARGV}\n${out}")
  endif()
  set(output "${out}" PARENT_SCOPE)
endfunction()

run(${CMAKE_COMMAND} --install ${BUILD} --prefix ${prefix})

set(configure ${CMAKE_COMMAND} -S ${SOURCE} -B ${WORK}/cmake-consumer -G ${GENERATOR}
  -DCMAKE_PREFIX_PATH=${prefix})
if(TOOLCHAIN)
  # The toolchain confines searches to the target's root: the package is named directly.
  list(APPEND configure -DCMAKE_TOOLCHAIN_FILE=${TOOLCHAIN} -DMirrane_DIR=${prefix}/lib/cmake/Mirrane)
endif()
run(${configure})
run(${CMAKE_COMMAND} --build ${WORK}/cmake-consumer)

if(TOOLCHAIN)
  # Windows: the DLL beside the program, as a host ships it; its debug information split off.
  file(GLOB dll ${prefix}/bin/Mirrane.dll)
  if(NOT dll OR NOT EXISTS ${prefix}/bin/Mirrane.dll.debug OR NOT EXISTS ${prefix}/lib/Mirrane.lib
     OR NOT EXISTS ${prefix}/lib/Mirrane.def)
    message(FATAL_ERROR "the install lacks Mirrane.dll, Mirrane.dll.debug, Mirrane.lib or .def")
  endif()
  file(SIZE ${prefix}/bin/Mirrane.dll installed)
  file(SIZE ${BUILD}/bin/Mirrane.dll built)
  if(NOT installed LESS built)
    message(FATAL_ERROR "the installed DLL (${installed} bytes) still holds its debug information")
  endif()
  file(COPY ${prefix}/bin/Mirrane.dll DESTINATION ${WORK}/cmake-consumer)
  run(${EMULATOR} ${WORK}/cmake-consumer/consumer.exe)
else()
  run(${WORK}/cmake-consumer/consumer)
  message(STATUS "${output}")
  file(GLOB pc_dir ${prefix}/lib*/pkgconfig ${prefix}/lib/*/pkgconfig)
  set(ENV{PKG_CONFIG_PATH} "${pc_dir}")
  run(pkg-config --cflags --libs mirrane)
  string(STRIP "${output}" flags)
  separate_arguments(flags UNIX_COMMAND "${flags}")
  run(pkg-config --variable=libdir mirrane)
  string(STRIP "${output}" libdir)
  run(cc ${SOURCE}/consumer.c ${flags} -Wl,-rpath,${libdir} -o ${WORK}/pkg-consumer)
  run(${WORK}/pkg-consumer)
  message(STATUS "${output}")

  if(EXISTS ${prefix}/bin/mirrane-device)
    file(STRINGS ${prefix}/lib/systemd/system/mirrane-device.service exec REGEX "^ExecStart=")
    if(NOT exec MATCHES "^ExecStart=${prefix}/bin/mirrane-device ")
      message(FATAL_ERROR "the installed unit does not start ${prefix}/bin/mirrane-device: ${exec}")
    endif()
    # The installed program names the plugin installed with it (an nbdkit that prints its
    # command line in place of nbdkit's), and nbdkit loads it and says its version.
    file(WRITE ${WORK}/password "unused\n")
    set(ENV{MIRRANE_NBDKIT} echo)
    unset(ENV{MIRRANE_NBDKIT_PLUGIN})
    run(${prefix}/bin/mirrane-device --unix ${WORK}/nbd.sock --user u --password-file
      ${WORK}/password)
    unset(ENV{MIRRANE_NBDKIT})
    if(NOT output MATCHES " (${prefix}/[^ ]*/nbdkit-mirrane-plugin\\.so) ")
      message(FATAL_ERROR "the installed mirrane-device does not name the plugin under ${prefix}: ${output}")
    endif()
    set(plugin ${CMAKE_MATCH_1})
    if(NOT EXISTS ${plugin})
      message(FATAL_ERROR "the installed mirrane-device names ${plugin}, which is not there")
    endif()
    find_program(nbdkit nbdkit REQUIRED)
    run(${nbdkit} ${plugin} --version)
    if(NOT output MATCHES "mirrane ${VERSION}")
      message(FATAL_ERROR "nbdkit ${plugin} --version says: ${output}")
    endif()
    message(STATUS "${exec}; ${output}")
  endif()
endif()
message(STATUS "${output}")

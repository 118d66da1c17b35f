# OpenSSL: the system's on POSIX; for the mingw target the static build that scripts/setup
# places in the cache directory.
if(WIN32)
  set(MIRRANE_OPENSSL_ROOT "${MIRRANE_CACHE_DIR}/openssl-mingw" CACHE PATH "OpenSSL for mingw")
  if(NOT EXISTS "${MIRRANE_OPENSSL_ROOT}/lib/libssl.a")
    message(FATAL_ERROR "OpenSSL for mingw not found in ${MIRRANE_OPENSSL_ROOT}; run scripts/setup")
  endif()
  add_library(OpenSSL::Crypto STATIC IMPORTED)
  set_target_properties(OpenSSL::Crypto PROPERTIES
    IMPORTED_LOCATION "${MIRRANE_OPENSSL_ROOT}/lib/libcrypto.a"
    INTERFACE_INCLUDE_DIRECTORIES "${MIRRANE_OPENSSL_ROOT}/include"
    INTERFACE_LINK_LIBRARIES "ws2_32;crypt32;gdi32;user32;advapi32")
  add_library(OpenSSL::SSL STATIC IMPORTED)
  set_target_properties(OpenSSL::SSL PROPERTIES
    IMPORTED_LOCATION "${MIRRANE_OPENSSL_ROOT}/lib/libssl.a"
    INTERFACE_INCLUDE_DIRECTORIES "${MIRRANE_OPENSSL_ROOT}/include"
    INTERFACE_LINK_LIBRARIES "OpenSSL::Crypto")
else()
  find_package(OpenSSL 1.1.1 REQUIRED)
  find_package(Threads REQUIRED)
  # libnbd: images behind nbd:// and http(s):// URLs (src/platform/posix/block_device_image_nbd.cc).
  find_package(PkgConfig REQUIRED)
  pkg_check_modules(MIRRANE_LIBNBD IMPORTED_TARGET libnbd>=1.10)
  if(NOT MIRRANE_LIBNBD_FOUND)
    message(FATAL_ERROR "libnbd not found: install Debian's libnbd-dev (or run scripts/setup)")
  endif()
endif()

# GoogleTest: the system's on POSIX; for the mingw target built from the sources that Debian's
# googletest package installs.
if(MIRRANE_BUILD_TESTS)
  if(WIN32)
    set(gtest_disable_pthreads OFF CACHE BOOL "" FORCE)
    set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
    add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
    # GoogleTest 1.11 and later define the GTest:: names themselves.
    foreach(lib gtest gtest_main gmock gmock_main)
      if(NOT TARGET GTest::${lib})
        add_library(GTest::${lib} ALIAS ${lib})
      endif()
    endforeach()
  else()
    find_package(GTest REQUIRED)
  endif()
  include(GoogleTest)
endif()

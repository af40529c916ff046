# Third-party dependencies, all from Debian packages (scripts/install-deps).

find_package(Threads REQUIRED)
find_package(Boost 1.81 REQUIRED CONFIG)
find_package(fmt REQUIRED)

# BoringSSL from android-libboringssl-dev: no pkg-config, headers under
# include/android, libraries in the multiarch "android" folder. System
# OpenSSL headers may be installed too, so these must win the include search.
set(KAVLO_BORINGSSL_INCLUDE /usr/include/android)
set(KAVLO_BORINGSSL_LIBDIR /usr/lib/${CMAKE_LIBRARY_ARCHITECTURE}/android)
foreach(lib crypto ssl)
  set(path ${KAVLO_BORINGSSL_LIBDIR}/lib${lib}.so)
  if(NOT EXISTS ${path})
    message(FATAL_ERROR "BoringSSL ${path} not found: run scripts/install-deps")
  endif()
  add_library(boringssl::${lib} SHARED IMPORTED)
  set_target_properties(boringssl::${lib} PROPERTIES
    IMPORTED_LOCATION ${path}
    INTERFACE_INCLUDE_DIRECTORIES ${KAVLO_BORINGSSL_INCLUDE})
endforeach()
set_property(TARGET boringssl::ssl APPEND PROPERTY INTERFACE_LINK_LIBRARIES boringssl::crypto)
set(CMAKE_BUILD_RPATH ${KAVLO_BORINGSSL_LIBDIR})
set(CMAKE_INSTALL_RPATH ${KAVLO_BORINGSSL_LIBDIR})

if(KAVLO_BUILD_TESTS)
  find_package(GTest REQUIRED)
  include(GoogleTest)
endif()
if(KAVLO_BUILD_BENCH)
  find_package(benchmark REQUIRED)
endif()

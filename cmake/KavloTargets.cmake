# Common flags and helpers for the project's own targets.

# Asio keeps a few freed blocks per thread for its handlers and coroutine
# frames; a proxied connection's steps nest more frames than its default two,
# and every miss is a malloc and a free. Every target of the tree must agree
# on it: it sets the size of a structure Asio shares between them.
add_compile_definitions(BOOST_ASIO_RECYCLING_ALLOCATOR_CACHE_SIZE=16)

add_library(kavlo_flags INTERFACE)
target_compile_options(kavlo_flags INTERFACE -Wall -Wextra)
# At -O3 g++ 12 reports impossible sizes inside libstdc++'s own string copies
# (-Warray-bounds, -Wrestrict, -Wstringop-overflow) and loses track of members
# of aggregate tables (-Wmaybe-uninitialized). They are off in Release only;
# the tested build (RelWithDebInfo) keeps them.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  target_compile_options(kavlo_flags INTERFACE
    $<$<CONFIG:Release>:-Wno-array-bounds -Wno-restrict -Wno-stringop-overflow -Wno-maybe-uninitialized>)
endif()
target_compile_definitions(kavlo_flags INTERFACE
  BOOST_ASIO_NO_DEPRECATED
  BOOST_ASIO_DISABLE_BOOST_COROUTINE
  BOOST_BEAST_USE_STD_STRING_VIEW)
target_link_libraries(kavlo_flags INTERFACE Threads::Threads)
if(KAVLO_SANITIZE)
  # Without the vptr check: UBSan tests an object's memory through a pipe
  # before it checks its dynamic type, so in a process that has run out of
  # descriptors (the client does, on purpose, in its tests) every first check
  # of a type fails as an "invalid vptr", and its suppressions cannot be read
  # either. A bad vptr is mostly a freed object, which ASan reports anyway.
  target_compile_options(kavlo_flags INTERFACE -fsanitize=address,undefined -fno-sanitize=vptr
    -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  target_link_options(kavlo_flags INTERFACE -fsanitize=address,undefined)
endif()
if(KAVLO_TSAN)
  target_compile_options(kavlo_flags INTERFACE -fsanitize=thread -fno-omit-frame-pointer)
  target_link_options(kavlo_flags INTERFACE -fsanitize=thread)
endif()

# kavlo_library(name SOURCES ... DEPS ... [PCH header...])
function(kavlo_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;PCH" ${ARGN})
  if(NOT ARG_SOURCES)
    # A layer whose code is still to come: keep the target so others can link it.
    set(ARG_SOURCES ${PROJECT_SOURCE_DIR}/cmake/empty.cpp)
  endif()
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(${name} PUBLIC kavlo_flags ${ARG_DEPS})
  if(KAVLO_PCH AND ARG_PCH)
    target_precompile_headers(${name} PRIVATE ${ARG_PCH})
  endif()
endfunction()

# kavlo_test(name SOURCES ... DEPS ... [PCH header...])
# One GoogleTest binary; cases are discovered when ctest runs.
function(kavlo_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;PCH;PROPERTIES" ${ARGN})
  if(NOT ARG_SOURCES)
    return()
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(${name} PRIVATE kavlo_flags kavlo_test_support ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  if(KAVLO_PCH AND ARG_PCH)
    target_precompile_headers(${name} PRIVATE ${ARG_PCH})
  endif()
  # A list-valued ENVIRONMENT does not survive test discovery (only its first
  # entry is kept), so the tests are started through env(1) instead.
  set_target_properties(${name} PROPERTIES CROSSCOMPILING_EMULATOR
    "env;KAVLO_SOURCE_DIR=${PROJECT_SOURCE_DIR};KAVLO_BINARY_DIR=${PROJECT_BINARY_DIR}")
  if(ARG_PROPERTIES)
    gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST PROPERTIES ${ARG_PROPERTIES})
  else()
    gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST)
  endif()
endfunction()

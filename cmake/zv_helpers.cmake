# zv_add_gtest(NAME SOURCES... [LIBS ...] [CONCURRENCY pattern...])
#   One GoogleTest program registered with CTest, one CTest test per test case.
#
#   CONCURRENCY names the program's concurrency tests, those whose code runs on more
#   than one thread (event pools, queues, worker and log threads, locks under load), as
#   GoogleTest filter patterns: Suite.Case, Suite.* or Suite.Prefix*, or * for every
#   test. They carry the CTest label `concurrency` (ctest -L concurrency), which the
#   ThreadSanitizer run of scripts/test.sh selects. Tests discovered from one program
#   take properties only per discovery, so such a program is discovered twice, with
#   TEST_FILTER <patterns> and the label and with TEST_FILTER -<patterns> without it;
#   every test is still registered once. A test registered by hand with add_test sets
#   LABELS concurrency itself.
#
#   In a ThreadSanitizer build (ZV_SANITIZE_THREAD) every test program runs under
#   ZV_TSAN_RUN (made by tests/support from tsan/zv_tsan_run.sh.in: GLib's hand-offs
#   taught to TSan, suppressions), set as the program's CROSSCOMPILING_EMULATOR, which
#   CTest puts before the program in every test command, discovered or added by hand,
#   and it logs through tsan/zv_tsan_log_writer.cpp (GLib's default writer without the
#   local time, whose time-zone races the suppressions would match under TSan's lock).
#   The target zv_concurrency_tests builds only the programs with concurrency tests and
#   what they load.
#
#   With ZV_GTEST_PCH (scripts/test.sh turns it on; off by default since ccache does not
#   cache builds with precompiled headers unless told to) every test program compiles
#   <gtest/gtest.h> once as a precompiled header instead of once per source.
option(ZV_GTEST_PCH "Precompile gtest.h for each test program" OFF)
set(ZV_TSAN_RUN ${PROJECT_BINARY_DIR}/zv_tsan_run.sh)
if(ZV_BUILD_TESTS)
  add_custom_target(zv_concurrency_tests)
endif()

function(zv_add_gtest name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS;CONCURRENCY" ${ARGN})
  if(ARG_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "zv_add_gtest(${name}): unknown arguments ${ARG_UNPARSED_ARGUMENTS}")
  endif()
  add_executable(${name} ${ARG_SOURCES})
  if(ZV_SANITIZE)
    target_sources(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests/support/asan/zv_asan_defaults.cpp)
  endif()
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gtest_main Threads::Threads)
  if(ZV_GTEST_PCH)
    target_precompile_headers(${name} PRIVATE <gtest/gtest.h>)
  endif()
  if(ZV_SANITIZE_THREAD)
    target_sources(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests/support/tsan/zv_tsan_log_writer.cpp)
    target_link_libraries(${name} PRIVATE PkgConfig::GLIB2)
    set_target_properties(${name} PROPERTIES CROSSCOMPILING_EMULATOR "sh;${ZV_TSAN_RUN}")
    add_dependencies(${name} zv_glib_tsan)
  endif()
  if(NOT ARG_CONCURRENCY)
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300)
    return()
  endif()
  list(JOIN ARG_CONCURRENCY ":" filter)
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 TEST_FILTER "${filter}"
    PROPERTIES TIMEOUT 300 LABELS concurrency)
  if(NOT filter STREQUAL "*")
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 TEST_FILTER "-${filter}"
      PROPERTIES TIMEOUT 300)
  endif()
  add_dependencies(zv_concurrency_tests ${name})
endfunction()

# libFuzzer targets. They are built with clang beside the main build (which may use
# another compiler): every source is compiled again with -fsanitize=fuzzer,address,undefined
# (header dependencies tracked through depfiles) and linked into NAME in the current build
# folder. CTest then fuzzes for a bounded time from a copy of the corpus folder, so that
# new inputs and crash artifacts stay in the build folder (NAME_work/, NAME_artifacts/).
# Without clang the targets are left out with a note.
#
# zv_add_fuzzer(NAME
#     SOURCES file...         the fuzz entry (LLVMFuzzerTestOneInput) and the code under
#                             test, each compiled with clang
#     CORPUS dir              the seed inputs (kept in the source tree)
#     [INCLUDES dir...]       include folders
#     [LINK item...]          libraries to link: files or flags, not CMake targets (they
#                             would come from the main compiler without fuzzing hooks)
#     [SECONDS n])            fuzzing time of the CTest run (default 20)
#
# The CTest test is NAME_run; the build target is NAME_fuzzer (part of ALL).

find_program(ZV_FUZZ_CLANGXX NAMES clang++ clang++-16 clang++-15 clang++-14
  DOC "clang++ for the libFuzzer targets")
# The test script builds the targets unoptimised and fuzzes each for a few seconds: there
# the run is a smoke test (the corpora are replayed by the unit tests anyway) and the
# build time counts. Longer fuzzing by hand: the defaults, or -max_total_time.
set(ZV_FUZZ_OPT "-O1" CACHE STRING "Optimisation flag of the libFuzzer builds")
set(ZV_FUZZ_SECONDS_MAX "" CACHE STRING "Upper bound of every fuzz target's CTest run time (seconds; empty: none)")

function(zv_add_fuzzer name)
  cmake_parse_arguments(ARG "" "CORPUS;SECONDS" "SOURCES;INCLUDES;LINK" ${ARGN})
  if(ARG_UNPARSED_ARGUMENTS OR NOT ARG_SOURCES OR NOT ARG_CORPUS)
    message(FATAL_ERROR "zv_add_fuzzer(${name}): SOURCES and CORPUS wanted"
      " (unknown: ${ARG_UNPARSED_ARGUMENTS})")
  endif()
  if(NOT ZV_FUZZ_CLANGXX)
    message(STATUS "libFuzzer target ${name} left out: no clang++")
    return()
  endif()
  if(NOT ARG_SECONDS)
    set(ARG_SECONDS 20)
  endif()
  if(ZV_FUZZ_SECONDS_MAX AND ARG_SECONDS GREATER ZV_FUZZ_SECONDS_MAX)
    set(ARG_SECONDS ${ZV_FUZZ_SECONDS_MAX})
  endif()
  get_filename_component(corpus ${ARG_CORPUS} ABSOLUTE)

  set(flags -std=c++17 -g ${ZV_FUZZ_OPT} -fsanitize=fuzzer,address,undefined)
  foreach(dir IN LISTS ARG_INCLUDES)
    list(APPEND flags -I${dir})
  endforeach()

  set(fuzzer ${CMAKE_CURRENT_BINARY_DIR}/${name})
  set(objdir ${CMAKE_CURRENT_BINARY_DIR}/${name}.objs)
  set(objects)
  foreach(src IN LISTS ARG_SOURCES)
    get_filename_component(src ${src} ABSOLUTE)
    get_filename_component(base ${src} NAME)
    set(obj ${objdir}/${base}.o)
    if(obj IN_LIST objects)
      message(FATAL_ERROR "zv_add_fuzzer(${name}): two sources named ${base}")
    endif()
    add_custom_command(
      OUTPUT ${obj}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${objdir}
      COMMAND ${ZV_FUZZ_CLANGXX} ${flags} -MD -MF ${obj}.d -c ${src} -o ${obj}
      DEPENDS ${src}
      DEPFILE ${obj}.d
      COMMENT "Compiling ${base} for libFuzzer target ${name}"
      VERBATIM)
    list(APPEND objects ${obj})
  endforeach()
  add_custom_command(
    OUTPUT ${fuzzer}
    COMMAND ${ZV_FUZZ_CLANGXX} -fsanitize=fuzzer,address,undefined ${objects} ${ARG_LINK}
            -o ${fuzzer}
    DEPENDS ${objects}
    COMMENT "Linking libFuzzer target ${name}"
    VERBATIM)
  add_custom_target(${name}_fuzzer ALL DEPENDS ${fuzzer})

  set(work ${name}_work)
  set(artifacts ${name}_artifacts)
  add_test(NAME ${name}_run
    COMMAND sh -c "rm -rf \"$2\" && mkdir -p \"$2\" \"$3\" && cp \"$0\"/* \"$2\"/ && \"$1\" -max_total_time=$4 -timeout=10 -rss_limit_mb=2048 -artifact_prefix=\"$3\"/ \"$2\""
            ${corpus} ${fuzzer} ${work} ${artifacts} ${ARG_SECONDS}
    WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
  math(EXPR timeout "${ARG_SECONDS} + 100")
  set_tests_properties(${name}_run PROPERTIES TIMEOUT ${timeout})
endfunction()

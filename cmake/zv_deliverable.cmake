# Deliverables: what `cmake --install BUILD --prefix /opt/zv_agent` puts where the daemon
# looks for it. Programs and tools sit in the prefix itself (/opt/zv_agent/zv_am), shared
# libraries and daemon modules in lib/; every RPATH is relative to the file's own place,
# so the tree works wherever it is unpacked (and under DESTDIR). Test programs, test
# modules and benchmarks are never installed.
#
# zv_add_deliverable(NAME KIND
#     SOURCES file...             sources and private headers
#     [PUBLIC_HEADERS file...]    include/<owner>/x.h; include/ becomes a PUBLIC include
#                                 folder (library kind only)
#     [LIBS item...]              linked PUBLIC by a library, PRIVATE by the other kinds
#     [PRIVATE_LIBS item...]      linked PRIVATE
#     [PRIVATE_INCLUDES dir...]   more PRIVATE include folders
#     [INTERNALS])                library and module kinds: builds the sources once as the
#                                 OBJECT library <NAME without "lib">_objects, which the
#                                 component's tests link to reach its internals; it carries
#                                 the source folder as a PUBLIC include folder, the
#                                 deliverable never does
#
# KIND is one of
#   library  shared library; NAME starts with "lib" and is the file's name (libx.so)
#   module   daemon module loaded by the module manager: a shared library like the above
#            that publishes no header (its source folder is a PRIVATE include folder)
#   program  executable in the prefix that exports its symbols to the modules it loads
#   tool     executable in the prefix beside the programs
#
# Every deliverable is built with the project's warnings (-Wall -Wextra, set for the
# whole tree) and -Werror=format. When tests are on, the folder's tests/ is added by the
# call: whatever the tests read from variables is set before it.

if(CMAKE_INSTALL_PREFIX_INITIALIZED_TO_DEFAULT)
  set(CMAKE_INSTALL_PREFIX /opt/zv_agent CACHE PATH "Installation folder" FORCE)
endif()
set(ZV_INSTALL_BINDIR .)
set(ZV_INSTALL_LIBDIR lib)

# zv_deliverable_warnings(TARGET): the warning flags of a deliverable, also for the
# internal libraries a deliverable is built from.
function(zv_deliverable_warnings target)
  target_compile_options(${target} PRIVATE -Werror=format)
endfunction()

function(_zv_add_deliverable name kind)
  cmake_parse_arguments(ARG "INTERNALS" ""
    "SOURCES;PUBLIC_HEADERS;LIBS;PRIVATE_LIBS;PRIVATE_INCLUDES" ${ARGN})
  if(ARG_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "zv_add_deliverable(${name}): unknown arguments ${ARG_UNPARSED_ARGUMENTS}")
  endif()
  if(NOT ARG_SOURCES)
    message(FATAL_ERROR "zv_add_deliverable(${name}): no SOURCES")
  endif()
  if(kind STREQUAL "library" OR kind STREQUAL "module")
    if(NOT name MATCHES "^lib(.+)$")
      message(FATAL_ERROR "zv_add_deliverable(${name}): a ${kind} is named lib<name>")
    endif()
    set(short ${CMAKE_MATCH_1})
    set(link_scope PUBLIC)
    if(kind STREQUAL "module")
      set(link_scope PRIVATE)
      if(ARG_PUBLIC_HEADERS)
        message(FATAL_ERROR "zv_add_deliverable(${name}): a daemon module publishes no header")
      endif()
    endif()
  elseif(kind STREQUAL "program" OR kind STREQUAL "tool")
    set(link_scope PRIVATE)
    if(ARG_PUBLIC_HEADERS OR ARG_INTERNALS)
      # A program's work lives in a library of its own that its tests link.
      message(FATAL_ERROR "zv_add_deliverable(${name}): a ${kind} takes no PUBLIC_HEADERS"
        " nor INTERNALS")
    endif()
  else()
    message(FATAL_ERROR "zv_add_deliverable(${name}): unknown kind '${kind}'"
      " (library, module, program, tool)")
  endif()
  foreach(header IN LISTS ARG_PUBLIC_HEADERS)
    if(NOT header MATCHES "^include/[^/]+/[^/]+$")
      message(FATAL_ERROR "zv_add_deliverable(${name}): public header ${header} is not"
        " include/<owner>/<file>")
    endif()
  endforeach()

  # The target whose sources are compiled: the deliverable, or its object library.
  if(ARG_INTERNALS)
    set(objects ${short}_objects)
    add_library(${objects} OBJECT ${ARG_SOURCES} ${ARG_PUBLIC_HEADERS})
    set(compiled ${objects})
  else()
    set(compiled ${name})
  endif()

  if(kind STREQUAL "library" OR kind STREQUAL "module")
    if(ARG_INTERNALS)
      add_library(${name} SHARED $<TARGET_OBJECTS:${objects}> ${ARG_PUBLIC_HEADERS})
    else()
      add_library(${name} SHARED ${ARG_SOURCES} ${ARG_PUBLIC_HEADERS})
    endif()
    # The file carries the target's name: OUTPUT_NAME x with the usual prefix -> libx.so.
    set_target_properties(${name} PROPERTIES OUTPUT_NAME ${short} INSTALL_RPATH "$ORIGIN")
    install(TARGETS ${name} LIBRARY DESTINATION ${ZV_INSTALL_LIBDIR})
    set(place ${ZV_INSTALL_LIBDIR}/$<TARGET_FILE_NAME:${name}>)
  else()
    add_executable(${name} ${ARG_SOURCES})
    set_target_properties(${name} PROPERTIES INSTALL_RPATH "$ORIGIN/${ZV_INSTALL_LIBDIR}")
    if(kind STREQUAL "program")
      # Modules loaded at run time read the program's exported data (kesp_running_platform...).
      set_target_properties(${name} PROPERTIES ENABLE_EXPORTS ON)
    endif()
    install(TARGETS ${name} RUNTIME DESTINATION ${ZV_INSTALL_BINDIR})
    set(place $<TARGET_FILE_NAME:${name}>)
  endif()
  # What the installation check (tests/install) expects in the prefix; the target
  # zv_deliverables builds every installed file (an installable tree without the tests).
  set_property(GLOBAL APPEND PROPERTY ZV_INSTALLED_FILES ${place})
  if(NOT TARGET zv_deliverables)
    add_custom_target(zv_deliverables)
  endif()
  add_dependencies(zv_deliverables ${name})
  if(kind STREQUAL "module")
    set_property(GLOBAL APPEND PROPERTY ZV_INSTALLED_MODULES ${place})
  endif()

  # Usage requirements: public headers for whoever links the library; the source folder
  # only for the deliverable itself (and, through the object library, for its tests).
  set(targets ${name})
  if(ARG_INTERNALS)
    list(APPEND targets ${objects})
  endif()
  foreach(t IN LISTS targets)
    if(ARG_PUBLIC_HEADERS)
      target_include_directories(${t} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include)
    endif()
    if(t STREQUAL name)
      target_include_directories(${t} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR} ${ARG_PRIVATE_INCLUDES})
      target_link_libraries(${t} ${link_scope} ${ARG_LIBS} PRIVATE ${ARG_PRIVATE_LIBS})
    else()
      target_include_directories(${t} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}
        PRIVATE ${ARG_PRIVATE_INCLUDES})
      target_link_libraries(${t} PUBLIC ${ARG_LIBS} ${ARG_PRIVATE_LIBS})
    endif()
  endforeach()
  zv_deliverable_warnings(${compiled})
endfunction()

# A macro, so that the tests folder is added in the scope of the deliverable's folder
# (it sees the variables set there before the call, and none of the helper's own).
macro(zv_add_deliverable)
  _zv_add_deliverable(${ARGV})
  if(ZV_BUILD_TESTS AND EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/tests/CMakeLists.txt)
    get_property(_zv_tests_added DIRECTORY PROPERTY ZV_TESTS_ADDED)
    if(NOT _zv_tests_added)
      set_property(DIRECTORY PROPERTY ZV_TESTS_ADDED ON)
      add_subdirectory(${CMAKE_CURRENT_SOURCE_DIR}/tests)
    endif()
    unset(_zv_tests_added)
  endif()
endmacro()

# Project-wide compiler settings and helpers used by every CMakeLists.txt.

# Warnings are errors only where the code is checked (scripts/test.sh, CI):
# L350_WERROR. A packager's build with another compiler or build type, whose
# optimiser may find warnings of its own, still builds.
set(L350_WARNINGS -Wall -Wextra -Wshadow)
if(L350_WERROR)
  list(APPEND L350_WARNINGS -Werror)
endif()
set(L350_CXX_WARNINGS ${L350_WARNINGS} -Wnon-virtual-dtor -Wmissing-declarations)

if(L350_SANITIZE)
  add_compile_options(-fsanitize=${L350_SANITIZE} -fno-omit-frame-pointer -fno-sanitize-recover=all)
  add_link_options(-fsanitize=${L350_SANITIZE})
  # Lets a test leave its longest runs to the plain build.
  add_compile_definitions(L350_SANITIZED=1)
  # -O1 with line tables and inline frames (-g1): the usual level for the
  # sanitizers. The checked programs run several times faster than at -O0 and
  # build faster, and every report still names file, line and inlined
  # function. Comes after the build type's flags, so it wins over its -O0 -g.
  if(L350_SANITIZE_OPTIMIZE)
    add_compile_options(-O1 -g1)
  endif()
endif()

# A faster linker where the machine has one: lld links the many test programs
# in a fraction of the time of the default linker.
if(L350_USE_LLD)
  include(CheckLinkerFlag)
  check_linker_flag(CXX -fuse-ld=lld L350_HAVE_LLD)
  if(L350_HAVE_LLD)
    add_link_options(-fuse-ld=lld)
  endif()
endif()

# Fuzzing build (clang only): every object carries libFuzzer's coverage
# instrumentation and the address and undefined-behaviour checks; the fuzz
# targets of tests/fuzz link libFuzzer itself.
if(L350_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    message(FATAL_ERROR "L350_FUZZ needs clang (CXX=clang++ CC=clang)")
  endif()
  if(L350_SANITIZE)
    message(FATAL_ERROR "L350_FUZZ brings its own sanitizers: leave L350_SANITIZE empty")
  endif()
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer
                      -fno-sanitize-recover=all)
  add_link_options(-fsanitize=address,undefined)
endif()

# Internal headers are included as "platform/x.h", "core/x.h", ... from driver/;
# the public header as "l350.h".
set(L350_DRIVER_INCLUDE_DIRS ${PROJECT_SOURCE_DIR}/driver ${PROJECT_SOURCE_DIR}/driver/include)

# l350_add_library(name SOURCES ... [LIBS ...]): a static library of one driver layer.
function(l350_add_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${L350_DRIVER_INCLUDE_DIRS})
  target_compile_options(${name} PRIVATE $<$<COMPILE_LANGUAGE:CXX>:${L350_CXX_WARNINGS}>
                                         $<$<COMPILE_LANGUAGE:C>:${L350_WARNINGS}>)
  if(ARG_LIBS)
    target_link_libraries(${name} PUBLIC ${ARG_LIBS})
  endif()
endfunction()

# l350_add_test(name SOURCES ... [LIBS ...] [LABELS ...] [TIMEOUT s]
#               [PROPERTIES name value ...]):
# a GoogleTest program whose cases become separate CTest tests, with the given
# test properties besides. Every case runs in its own process with its own IPC
# namespace (see tests/support/test_main.cpp).
function(l350_add_test name)
  cmake_parse_arguments(ARG "" "TIMEOUT" "SOURCES;LIBS;LABELS;PROPERTIES" ${ARGN})
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 120)
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_compile_options(${name} PRIVATE ${L350_CXX_WARNINGS})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} l350_test_support l350_test_clock)
  if(TARGET l350_test_pch)
    target_precompile_headers(${name} REUSE_FROM l350_test_pch)
  endif()
  if("threads" IN_LIST ARG_LABELS)
    set_property(GLOBAL APPEND PROPERTY L350_THREADS_TEST_TARGETS ${name})
  endif()
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    TEST_PREFIX "${name}."
    PROPERTIES TIMEOUT ${ARG_TIMEOUT} ${ARG_PROPERTIES})
  # A list of labels does not survive gtest_discover_tests' PROPERTIES; set
  # them on the discovered tests once their list is known.
  if(ARG_LABELS)
    set(label_script "${CMAKE_CURRENT_BINARY_DIR}/${name}_labels.cmake")
    file(WRITE "${label_script}"
      "if(${name}_TESTS)\n  set_tests_properties(\${${name}_TESTS} PROPERTIES LABELS \"${ARG_LABELS}\")\nendif()\n")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${label_script}")
  endif()
endfunction()

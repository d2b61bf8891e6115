# Conventions shared by every target of ours (never applied to third-party code).
function(norvel2_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Werror)
  # In a unity build every source is included into another, so GCC takes each for a header and
  # warns when a type of a source's own anonymous namespace is a base or member of another type.
  # GCC's maybe-uninitialized analysis depends on what gets inlined, which batching changes: a
  # false report there stays visible in the log but does not stop CI's build from nothing; the
  # one-file build keeps it an error, and a report is mended in the code.
  target_compile_options(${target} PRIVATE
    "$<$<AND:$<CXX_COMPILER_ID:GNU>,$<BOOL:$<TARGET_PROPERTY:UNITY_BUILD>>>:-Wno-subobject-linkage;-Wno-error=maybe-uninitialized>")
endfunction()

# A static library made of every source in the calling folder (and its subfolders).
function(norvel2_module name)
  cmake_parse_arguments(M "" "" "DEPENDS" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS
    ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*.c)
  if(NOT sources)
    # A module that has no sources yet still gives its dependents its headers and links.
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${CMAKE_CURRENT_SOURCE_DIR}/..)
    target_link_libraries(${name} INTERFACE ${M_DEPENDS} Threads::Threads)
    return()
  endif()
  add_library(${name} STATIC ${sources})
  target_include_directories(${name} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/..)
  target_link_libraries(${name} PUBLIC ${M_DEPENDS} Threads::Threads)
  norvel2_warnings(${name})
endfunction()

# A program made of every source in the calling folder.
function(norvel2_program name)
  cmake_parse_arguments(P "" "" "DEPENDS" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  if(NOT sources)
    return()
  endif()
  add_executable(${name} ${sources})
  target_include_directories(${name} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/..)
  target_link_libraries(${name} PRIVATE ${P_DEPENDS} Threads::Threads)
  norvel2_warnings(${name})
endfunction()

# The ThreadSanitizer build runs only the *ConcurrencyTest suites (label "tsan"), so with
# NORVEL2_TEST_SUITES=concurrency a test folder compiles only its files that hold such a suite
# and its shared files that hold no test at all; a folder without one builds nothing.
set(NORVEL2_TEST_SUITES all CACHE STRING "Test suites the test executables hold: all or concurrency")
set_property(CACHE NORVEL2_TEST_SUITES PROPERTY STRINGS all concurrency)

function(norvel2_concurrency_sources out_sources out_any)
  set(kept)
  set(any FALSE)
  foreach(src IN LISTS ARGN)
    # Which file holds a suite is read from its text, so an edit re-runs the configure step.
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${src})
    file(READ ${src} text)
    if(text MATCHES "ConcurrencyTest[ \t\r\n]*,")
      list(APPEND kept ${src})
      set(any TRUE)
    elseif(NOT text MATCHES "(^|[^A-Za-z0-9_])(TEST|TEST_F|TEST_P|TYPED_TEST|TYPED_TEST_P)[ \t]*\\(")
      list(APPEND kept ${src})
    endif()
  endforeach()
  if(any)
    set(${out_sources} ${kept} PARENT_SCOPE)
  endif()
  set(${out_any} ${any} PARENT_SCOPE)
endfunction()

# The test folder of a module: every *.cpp in it forms one GoogleTest executable.
# Suites whose names end in ModelTest or ProcessTest get those labels, the rest "unit";
# suites ending in ConcurrencyTest are also run by the ThreadSanitizer build ("tsan").
# A test's CTest name is its GoogleTest name (NO_PRETTY_VALUES): a parameter's printed value
# would put raw bytes, pointers among them, into the name, so every INSTANTIATE_TEST_SUITE_P
# gives its cases names of their own with a name generator. The main is Norvel2TestMain's.
# PROCESS_GROUPS takes "Name=Filter" entries: the process tests a GoogleTest filter selects run
# as one CTest entry of that name instead of one entry each (for a matrix of many short rows).
function(norvel2_module_tests module)
  # SERIAL: a GoogleTest filter of tests that measure the memory or the time of the process they
  # run, which other tests running beside them would distort; CTest runs each of them alone.
  cmake_parse_arguments(T "" "TIMEOUT;SERIAL" "DEPENDS;PROCESS_GROUPS" ${ARGN})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  # Sanitizer builds run real decodes and long randomized checks many times slower, and CI's
  # parallel jobs slow them further; the limit is there to catch hangs, not slowness.
  if(CMAKE_CXX_FLAGS MATCHES "-fsanitize=(address|thread)")
    math(EXPR T_TIMEOUT "${T_TIMEOUT} * 3")
  endif()
  set(exe ${module}Tests)
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  if(NOT sources)
    return()
  endif()
  set(runs_suites TRUE)
  if(NORVEL2_TEST_SUITES STREQUAL "concurrency")
    norvel2_concurrency_sources(sources runs_suites ${sources})
  endif()
  if(runs_suites)
    add_executable(${exe} ${sources})
  else()
    # Kept as a target, so a folder's own additions to it still apply, but never built.
    add_executable(${exe} EXCLUDE_FROM_ALL ${sources})
  endif()
  target_link_libraries(${exe} PRIVATE ${module} ${T_DEPENDS} GTest::gtest GTest::gmock Norvel2TestMain)
  target_include_directories(${exe} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
  target_compile_definitions(${exe} PRIVATE
    NORVEL2_BINARY_DIR="${CMAKE_BINARY_DIR}" NORVEL2_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
  norvel2_warnings(${exe})
  if(NOT runs_suites)
    return()
  endif()
  gtest_discover_tests(${exe} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60 NO_PRETTY_VALUES
    TEST_FILTER "-*ModelTest.*:*ProcessTest.*:*ConcurrencyTest.*" PROPERTIES LABELS unit TIMEOUT ${T_TIMEOUT})
  gtest_discover_tests(${exe} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60 NO_PRETTY_VALUES
    TEST_FILTER "*ConcurrencyTest.*" TEST_LIST ${exe}_CONCURRENCY_TESTS
    PROPERTIES LABELS unit TIMEOUT ${T_TIMEOUT})
  # A list value cannot pass through gtest_discover_tests' PROPERTIES, so the second label
  # is added by a script CTest reads after the discovered tests.
  set(labels_file ${CMAKE_CURRENT_BINARY_DIR}/${exe}_tsan_labels.cmake)
  file(WRITE ${labels_file}
    "if(${exe}_CONCURRENCY_TESTS)\n"
    "  set_tests_properties(\${${exe}_CONCURRENCY_TESTS} PROPERTIES LABELS \"unit;tsan\")\n"
    "endif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${labels_file})
  set(model_filter "*ModelTest.*")
  if(T_SERIAL)
    string(APPEND model_filter "-${T_SERIAL}")
    gtest_discover_tests(${exe} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60 NO_PRETTY_VALUES
      TEST_FILTER "${T_SERIAL}" PROPERTIES LABELS model RUN_SERIAL TRUE TIMEOUT ${T_TIMEOUT})
  endif()
  gtest_discover_tests(${exe} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60 NO_PRETTY_VALUES
    TEST_FILTER "${model_filter}" PROPERTIES LABELS model TIMEOUT ${T_TIMEOUT})
  set(grouped_filters "")
  foreach(group ${T_PROCESS_GROUPS})
    string(FIND "${group}" "=" split)
    string(SUBSTRING "${group}" 0 ${split} group_name)
    math(EXPR filter_start "${split} + 1")
    string(SUBSTRING "${group}" ${filter_start} -1 group_filter)
    list(APPEND grouped_filters "${group_filter}")
    add_test(NAME ${group_name} COMMAND ${exe} --gtest_filter=${group_filter})
    set_tests_properties(${group_name} PROPERTIES LABELS process TIMEOUT ${T_TIMEOUT})
  endforeach()
  if(T_SERIAL)
    list(APPEND grouped_filters "${T_SERIAL}")
  endif()
  set(process_filter "*ProcessTest.*")
  if(grouped_filters)
    list(JOIN grouped_filters ":" grouped_filters)
    string(APPEND process_filter "-${grouped_filters}")
  endif()
  gtest_discover_tests(${exe} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60 NO_PRETTY_VALUES
    TEST_FILTER "${process_filter}" PROPERTIES LABELS process TIMEOUT ${T_TIMEOUT})
endfunction()

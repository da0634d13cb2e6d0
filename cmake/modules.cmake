# quillo_module(<name> [OWN_SUBFOLDERS] [DEPS <module>...] [LIBS <target>...])
#   Builds src/<name>/*.cpp and src/<name>/*/*.cpp into the static library quillo_<name>, with src/
#   as include root. DEPS names other modules (without the quillo_ prefix); LIBS names imported
#   package targets. With OWN_SUBFOLDERS the subfolders are left to the module's CMakeLists.txt
#   (the platform module adds the sources of the backends the build selects).
set(QUILLO_MODULES "" CACHE INTERNAL "")
function(quillo_module name)
  cmake_parse_arguments(ARG "OWN_SUBFOLDERS" "" "DEPS;LIBS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/${name}/*.cpp)
  set(extra "")
  if(NOT ARG_OWN_SUBFOLDERS)
    file(GLOB extra CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/${name}/*/*.cpp)
  endif()
  if(NOT sources AND NOT extra)
    set(sources ${CMAKE_SOURCE_DIR}/cmake/empty.cpp)
  endif()
  add_library(quillo_${name} STATIC ${sources} ${extra})
  target_include_directories(quillo_${name} PUBLIC ${CMAKE_SOURCE_DIR}/src ${QUILLO_GENERATED_DIR})
  target_compile_options(quillo_${name} PRIVATE ${QUILLO_WARNINGS})
  target_compile_definitions(quillo_${name} PUBLIC BOOST_ASIO_NO_DEPRECATED)
  set(deps "")
  foreach(d ${ARG_DEPS})
    list(APPEND deps quillo_${d})
  endforeach()
  target_link_libraries(quillo_${name} PUBLIC ${deps} ${ARG_LIBS} Threads::Threads)
  set(QUILLO_MODULES ${QUILLO_MODULES} quillo_${name} CACHE INTERNAL "")
endfunction()

# The headers nearly every test includes, precompiled once (quillo_test_pch, g++ only) and reused
# by every test_<folder>; a test compiled with other flags cannot share it.
set(QUILLO_TEST_PCH_HEADERS
  <gmock/gmock.h> <gtest/gtest.h> <nlohmann/json.hpp>
  <boost/asio/awaitable.hpp> <boost/asio/bind_cancellation_slot.hpp> <boost/asio/co_spawn.hpp>
  <atomic> <chrono> <deque> <expected> <filesystem> <fstream> <functional> <map> <memory> <mutex>
  <optional> <random> <set> <span> <string> <thread> <typeindex> <unordered_set> <variant> <vector>)

function(quillo_test_compile_settings target)
  target_include_directories(${target} PRIVATE ${CMAKE_SOURCE_DIR}/tests)
  # A test file's own types in its anonymous namespace are meant: in a unity batch g++ would take
  # the file for a header and warn of them.
  target_compile_options(${target} PRIVATE ${QUILLO_WARNINGS} $<$<CXX_COMPILER_ID:GNU>:-Wno-subobject-linkage>)
  # Every test is compiled with -pthread (_REENTRANT), as the shared precompiled header must be.
  target_compile_options(${target} PRIVATE -pthread)
  target_compile_definitions(${target} PRIVATE
    QUILLO_SOURCE_DIR="${CMAKE_SOURCE_DIR}" QUILLO_BINARY_DIR="${CMAKE_BINARY_DIR}")
endfunction()

# quillo_test_pch(): the target holding the tests' precompiled header (call it before the tests'
# folders, with their compile options in force).
function(quillo_test_pch)
  add_library(quillo_test_pch OBJECT ${CMAKE_SOURCE_DIR}/cmake/empty.cpp)
  quillo_test_compile_settings(quillo_test_pch)
  # Only the definitions every test has: a test whose definitions differ from the header's in a
  # macro the header reads would not use it (fmt's FMT_SHARED, spdlog's), so those stay out.
  target_compile_definitions(quillo_test_pch PRIVATE BOOST_ASIO_NO_DEPRECATED)
  target_link_libraries(quillo_test_pch PRIVATE GTest::gmock nlohmann_json::nlohmann_json Boost::headers)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    target_precompile_headers(quillo_test_pch PRIVATE ${QUILLO_TEST_PCH_HEADERS})
  endif()
endfunction()

# quillo_test(<folder> LINKS <target>...)
#   Builds tests/<folder>/*_test.cpp into test_<folder>, registered with CTest.
function(quillo_test name)
  cmake_parse_arguments(ARG "" "" "LINKS" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/${name}/*_test.cpp)
  add_executable(test_${name} ${sources})
  quillo_test_compile_settings(test_${name})
  target_link_libraries(test_${name} PRIVATE ${ARG_LINKS} GTest::gmock_main)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    target_precompile_headers(test_${name} REUSE_FROM quillo_test_pch)
  endif()
  # A few test files per compile: the headers and templates they share are compiled once a batch.
  set_target_properties(test_${name} PROPERTIES UNITY_BUILD ${QUILLO_UNITY_TESTS} UNITY_BUILD_BATCH_SIZE 4)
  gtest_discover_tests(test_${name} DISCOVERY_MODE PRE_TEST
    PROPERTIES ENVIRONMENT "QUILLO_SOURCE_DIR=${CMAKE_SOURCE_DIR};QUILLO_BINARY_DIR=${CMAKE_BINARY_DIR};QUILLO_THREAD_CHECKS=abort")
endfunction()

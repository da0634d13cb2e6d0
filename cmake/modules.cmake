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

# quillo_test(<folder> LINKS <target>...)
#   Builds tests/<folder>/*_test.cpp into test_<folder>, registered with CTest.
function(quillo_test name)
  cmake_parse_arguments(ARG "" "" "LINKS" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/${name}/*_test.cpp)
  add_executable(test_${name} ${sources})
  target_include_directories(test_${name} PRIVATE ${CMAKE_SOURCE_DIR}/tests)
  target_compile_options(test_${name} PRIVATE ${QUILLO_WARNINGS})
  target_link_libraries(test_${name} PRIVATE ${ARG_LINKS} GTest::gmock_main)
  target_compile_definitions(test_${name} PRIVATE
    QUILLO_SOURCE_DIR="${CMAKE_SOURCE_DIR}" QUILLO_BINARY_DIR="${CMAKE_BINARY_DIR}")
  gtest_discover_tests(test_${name} DISCOVERY_MODE PRE_TEST
    PROPERTIES ENVIRONMENT "QUILLO_SOURCE_DIR=${CMAKE_SOURCE_DIR};QUILLO_BINARY_DIR=${CMAKE_BINARY_DIR}")
endfunction()

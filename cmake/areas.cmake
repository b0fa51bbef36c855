# pennorak_area(NAME DIR [RECURSE] DEPS ...): a static library pennorak_NAME
# from every .cpp in DIR (and below it with RECURSE).
function(pennorak_area name dir)
  cmake_parse_arguments(A "RECURSE" "" "DEPS" ${ARGN})
  if(A_RECURSE)
    file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/${dir}/*.cpp)
  else()
    file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/${dir}/*.cpp)
  endif()
  if(NOT srcs)
    # An area whose first sources are still to come.
    add_library(pennorak_${name} INTERFACE)
    target_include_directories(pennorak_${name} INTERFACE ${CMAKE_SOURCE_DIR}/src)
    target_link_libraries(pennorak_${name} INTERFACE ${A_DEPS})
    return()
  endif()
  add_library(pennorak_${name} STATIC ${srcs})
  target_include_directories(pennorak_${name} PUBLIC ${CMAKE_SOURCE_DIR}/src)
  target_link_libraries(pennorak_${name} PUBLIC ${A_DEPS})
endfunction()

# pennorak_tests(NAME [LIB AREA] [PROPERTIES ...]): one GoogleTest executable
# from tests/NAME/**.cpp, linked against pennorak_NAME (or pennorak_AREA), with
# each test case registered in CTest (with the extra test properties given).
function(pennorak_tests name)
  cmake_parse_arguments(T "" "LIB" "PROPERTIES" ${ARGN})
  if(NOT T_LIB)
    set(T_LIB ${name})
  endif()
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/${name}/*.cpp)
  if(NOT srcs)
    return()
  endif()
  add_executable(pennorak_${name}_tests ${srcs})
  target_include_directories(pennorak_${name}_tests PRIVATE ${CMAKE_SOURCE_DIR}/tests)
  target_link_libraries(pennorak_${name}_tests PRIVATE pennorak_${T_LIB} GTest::gtest GTest::gmock GTest::gtest_main)
  gtest_discover_tests(pennorak_${name}_tests DISCOVERY_MODE PRE_TEST
    PROPERTIES ENVIRONMENT "ASAN_OPTIONS=detect_leaks=1;UBSAN_OPTIONS=print_stacktrace=1" ${T_PROPERTIES})
endfunction()

# pennorak_library(NAME [FILES glob...] [DIRS dir...] [EXCLUDE file...] DEPS ...):
# a static library pennorak_NAME from the files under src/ that FILES match
# (one folder level), every .cpp below each of DIRS, minus EXCLUDE.
function(pennorak_library name)
  cmake_parse_arguments(A "" "" "FILES;DIRS;EXCLUDE;DEPS" ${ARGN})
  set(srcs)
  foreach(g ${A_FILES})
    file(GLOB found CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/${g})
    list(APPEND srcs ${found})
  endforeach()
  foreach(d ${A_DIRS})
    file(GLOB_RECURSE found CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/${d}/*.cpp)
    list(APPEND srcs ${found})
  endforeach()
  foreach(x ${A_EXCLUDE})
    list(REMOVE_ITEM srcs ${CMAKE_SOURCE_DIR}/src/${x})
  endforeach()
  add_library(pennorak_${name} STATIC ${srcs})
  target_include_directories(pennorak_${name} PUBLIC ${CMAKE_SOURCE_DIR}/src)
  target_link_libraries(pennorak_${name} PUBLIC ${A_DEPS})
endfunction()

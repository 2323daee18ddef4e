# zephra_add_library(<dir> [DEPS <targets>...] [PUBLIC_LINK <libs>...])
# Builds src/<dir> as the static library zephra_<dir> from every .cpp below it; the public
# headers live in src/<dir>/include/zephra/<dir>/.
function(zephra_add_library dir)
  cmake_parse_arguments(ARG "" "" "DEPS;PUBLIC_LINK;PRIVATE_LINK" ${ARGN})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  string(REPLACE "/" "_" name "${dir}")
  if(srcs)
    add_library(zephra_${name} STATIC ${srcs})
    target_include_directories(zephra_${name} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include
                                              PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
    target_link_libraries(zephra_${name} PUBLIC ${ARG_DEPS} ${ARG_PUBLIC_LINK} PRIVATE ${ARG_PRIVATE_LINK})
  else()
    add_library(zephra_${name} INTERFACE)
    target_include_directories(zephra_${name} INTERFACE ${CMAKE_CURRENT_SOURCE_DIR}/include)
    target_link_libraries(zephra_${name} INTERFACE ${ARG_DEPS} ${ARG_PUBLIC_LINK})
  endif()
  add_library(zephra::${name} ALIAS zephra_${name})
endfunction()

# zephra_add_gtest(<name> SOURCES <files>... LIBS <targets>...)
# One GoogleTest executable registered with CTest, test by test.
function(zephra_add_gtest name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gtest_main)
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 600)
endfunction()

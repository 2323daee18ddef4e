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

# A test that drives zephra._core inside an embedded interpreter: the module's own sources and
# libraries are compiled into the test, which registers the module under a top-level name of its
# own. Skipped when the interpreter's embedding files are missing.
function(zephra_add_embedded_python_gtest name)
  cmake_parse_arguments(ARG "" "" "SOURCES" ${ARGN})
  find_package(Python3 COMPONENTS Development.Embed)
  find_package(Eigen3 NO_MODULE)
  if(NOT TARGET zephra_core_module OR NOT Python3_Development.Embed_FOUND)
    return()
  endif()
  get_target_property(module_sources zephra_core_module SOURCES)
  get_target_property(module_libs zephra_core_module LINK_LIBRARIES)
  zephra_add_gtest(${name} SOURCES ${ARG_SOURCES} ${module_sources} LIBS ${module_libs} Python3::Python)
  target_compile_definitions(${name} PRIVATE Py_LIMITED_API=0x030A0000)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/src/python)
  add_dependencies(${name} zephra_core_module)
endfunction()

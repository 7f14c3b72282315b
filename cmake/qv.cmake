# Helpers shared by every folder's CMakeLists.txt.

# qv_library(<name> [SOURCES_DIRS <subdir>...] DEPS <targets>...)
# Builds every .cpp/.c file of the current folder (and of the listed sub-folders)
# into the static library qv_<name>; includes are rooted at the project folder.
function(qv_library name)
  cmake_parse_arguments(QL "" "" "SOURCES_DIRS;DEPS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*.c)
  foreach(sub ${QL_SOURCES_DIRS})
    file(GLOB more CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${sub}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/${sub}/*.c)
    list(APPEND srcs ${more})
  endforeach()
  list(FILTER srcs EXCLUDE REGEX "/main\\.cpp$")
  if(NOT srcs)
    # A folder whose first file has not landed yet still yields a library.
    set(empty ${CMAKE_CURRENT_BINARY_DIR}/qv_${name}_empty.cpp)
    file(WRITE ${empty} "namespace { [[maybe_unused]] int qv_${name}_placeholder; }\n")
    set(srcs ${empty})
  endif()
  add_library(qv_${name} STATIC ${srcs})
  target_include_directories(qv_${name} PUBLIC ${CMAKE_SOURCE_DIR})
  target_link_libraries(qv_${name} PUBLIC ${QL_DEPS})
endfunction()

# qv_tests(<folder> LIBS <targets>... [LABELS <labels>...] [SUBDIRS <area>...])
# Every tests/<folder>/*.cpp and tests/<folder>/<area>/*.cpp becomes one test
# program test_<folder>_<stem>; its GoogleTest cases are registered with CTest
# one by one. An area's tests are the folder's own: the same support/*.cpp,
# the folder's headers by their bare names, the folder's label.
# Files named *_slow.cpp get the label "slow". The programs' names are left in
# qv_test_targets for the caller.
function(qv_tests folder)
  cmake_parse_arguments(QT "" "" "LIBS;LABELS;SUBDIRS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  foreach(sub ${QT_SUBDIRS})
    file(GLOB more CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${sub}/*.cpp)
    if(NOT more)
      message(FATAL_ERROR "qv_tests(${folder}): no tests in ${sub}/")
    endif()
    list(APPEND srcs ${more})
  endforeach()
  file(GLOB helpers CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/support/*.cpp)
  set(targets)
  foreach(src ${srcs})
    get_filename_component(stem ${src} NAME_WE)
    set(t test_${folder}_${stem})
    list(APPEND targets ${t})
    add_executable(${t} ${src} ${helpers})
    target_include_directories(${t} PRIVATE ${CMAKE_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
    target_link_libraries(${t} PRIVATE ${QT_LIBS} qv_testsupport GTest::gmock GTest::gtest_main Threads::Threads)
    target_compile_definitions(${t} PRIVATE
      QV_BIN_DIR="${CMAKE_BINARY_DIR}/bin"
      QV_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
    set(labels ${folder} ${QT_LABELS})
    if(stem MATCHES "_slow$")
      list(APPEND labels slow)
    endif()
    # The labels are set on the discovered tests by a file CTest reads after
    # the discovery's own: a list handed through PROPERTIES gets flattened.
    gtest_discover_tests(${t} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300)
    set(label_file ${CMAKE_CURRENT_BINARY_DIR}/${t}_labels.cmake)
    file(WRITE ${label_file} "if(${t}_TESTS)\n  set_tests_properties(\${${t}_TESTS} PROPERTIES LABELS \"${labels}\")\nendif()\n")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${label_file})
  endforeach()
  set(qv_test_targets ${targets} PARENT_SCOPE)
endfunction()

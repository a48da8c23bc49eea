# Shared build helpers.

set(ORVA_WARNINGS -Wall -Wextra -Wpedantic)

# orva_pkg_module(<NAME> <modules...>): finds pkg-config modules as the imported target
# PkgConfig::<NAME> and remembers them, so the installed package configuration can find them again.
function(orva_pkg_module name)
  if(NOT TARGET PkgConfig::${name})
    pkg_check_modules(${name} REQUIRED IMPORTED_TARGET GLOBAL ${ARGN})
  endif()
  list(JOIN ARGN "|" modules)
  set_property(GLOBAL APPEND PROPERTY ORVA_PKG_MODULES "${name}|${modules}")
endfunction()

# orva_library(<target> DIR <dir> [EXCLUDE_REGEX <regex>...] [PUBLIC_LIBS ...] [PRIVATE_LIBS ...])
# A static (or shared, with BUILD_SHARED_LIBS) library from every .cpp below <dir>/src and
# headers below <dir>/include. New modules join by being added to the tree.
function(orva_library target)
  cmake_parse_arguments(ARG "" "DIR;SRC_DIR;INCLUDE_DIR" "EXCLUDE_REGEX;PUBLIC_LIBS;PRIVATE_LIBS" ${ARGN})
  if(NOT ARG_SRC_DIR)
    set(ARG_SRC_DIR "${ARG_DIR}/src")
  endif()
  if(NOT ARG_INCLUDE_DIR)
    set(ARG_INCLUDE_DIR "${ARG_DIR}/include")
  endif()
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS "${ARG_SRC_DIR}/*.cpp")
  foreach(rx IN LISTS ARG_EXCLUDE_REGEX)
    list(FILTER sources EXCLUDE REGEX "${rx}")
  endforeach()
  if(sources)
    add_library(${target} ${sources})
    target_compile_options(${target} PRIVATE ${ORVA_WARNINGS})
    target_include_directories(${target} PUBLIC
      $<BUILD_INTERFACE:${ARG_INCLUDE_DIR}> $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
    target_link_libraries(${target} PUBLIC ${ARG_PUBLIC_LIBS} PRIVATE ${ARG_PRIVATE_LIBS})
  else()
    add_library(${target} INTERFACE)
    target_include_directories(${target} INTERFACE
      $<BUILD_INTERFACE:${ARG_INCLUDE_DIR}> $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
    target_link_libraries(${target} INTERFACE ${ARG_PUBLIC_LIBS})
  endif()
  target_compile_features(${target} INTERFACE cxx_std_20)
  set_property(GLOBAL APPEND PROPERTY ORVA_EXPORTED_TARGETS ${target})
  set_property(GLOBAL APPEND PROPERTY ORVA_INCLUDE_DIRS "${ARG_INCLUDE_DIR}")
endfunction()

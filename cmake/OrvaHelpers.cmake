# Shared build helpers.

set(ORVA_WARNINGS -Wall -Wextra -Wpedantic)

# The libraries a host links. Every other library built by orva_library() is private: installed under
# lib/orva_multimodal/, with the headers of it that the public headers include under
# include/${ORVA_PLATFORM_INCLUDE_SUBDIR}/ (see OrvaInstall.cmake).
set(ORVA_PUBLIC_LIBRARIES orva_multimodal orva_multimodal_core)
set(ORVA_PLATFORM_INCLUDE_SUBDIR orva_multimodal/platform)

# Third-party headers that nearly every source includes, precompiled once per target.
set(ORVA_PCH_HEADERS
  <nlohmann/json.hpp>
  <boost/asio/awaitable.hpp> <boost/asio/co_spawn.hpp> <boost/asio/io_context.hpp> <boost/asio/thread_pool.hpp>
  <boost/asio/use_awaitable.hpp> <boost/asio/use_future.hpp>
  <fmt/format.h>)

# orva_pkg_module(<NAME> <modules...>): finds pkg-config modules as the imported target PkgConfig::<NAME>.
function(orva_pkg_module name)
  if(NOT TARGET PkgConfig::${name})
    pkg_check_modules(${name} REQUIRED IMPORTED_TARGET GLOBAL ${ARGN})
  endif()
endfunction()

# orva_link_only_what_is_used(<target>): records a shared library as needed only when the target
# really uses one of its symbols, so a library listed for a folder but unused by it is never loaded.
function(orva_link_only_what_is_used target)
  target_link_options(${target} PRIVATE LINKER:--as-needed)
endfunction()

# orva_library(<target> DIR <dir> | SRC_DIR <dir> INCLUDE_DIR <dir>
#              [SOURCES_MATCHING <regex>...] [EXCLUDE_REGEX <regex>...] [PUBLIC_LIBS ...] [PRIVATE_LIBS ...])
# A shared library from every .cpp below its source folder (kept only if it matches one of
# SOURCES_MATCHING, when given, and none of EXCLUDE_REGEX), with headers below its include folder.
# New modules join by being added to the tree. The target is also reachable as
# orva_multimodal::<target>, the name it is exported under.
function(orva_library target)
  cmake_parse_arguments(ARG "" "DIR;SRC_DIR;INCLUDE_DIR" "SOURCES_MATCHING;EXCLUDE_REGEX;PUBLIC_LIBS;PRIVATE_LIBS" ${ARGN})
  if(NOT ARG_SRC_DIR)
    set(ARG_SRC_DIR "${ARG_DIR}/src")
  endif()
  if(NOT ARG_INCLUDE_DIR)
    set(ARG_INCLUDE_DIR "${ARG_DIR}/include")
  endif()
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS "${ARG_SRC_DIR}/*.cpp")
  if(ARG_SOURCES_MATCHING)
    list(JOIN ARG_SOURCES_MATCHING "|" keep)
    list(FILTER sources INCLUDE REGEX "${keep}")
  endif()
  foreach(rx IN LISTS ARG_EXCLUDE_REGEX)
    list(FILTER sources EXCLUDE REGEX "${rx}")
  endforeach()
  add_library(${target} SHARED ${sources})
  add_library(orva_multimodal::${target} ALIAS ${target})
  target_compile_options(${target} PRIVATE ${ORVA_WARNINGS})
  set(installed_include_dir "${CMAKE_INSTALL_INCLUDEDIR}")
  if(NOT target IN_LIST ORVA_PUBLIC_LIBRARIES)
    set(installed_include_dir "${CMAKE_INSTALL_INCLUDEDIR}/${ORVA_PLATFORM_INCLUDE_SUBDIR}")
  endif()
  target_include_directories(${target} PUBLIC
    $<BUILD_INTERFACE:${ARG_INCLUDE_DIR}> $<INSTALL_INTERFACE:${installed_include_dir}>)
  target_link_libraries(${target} PUBLIC ${ARG_PUBLIC_LIBS} PRIVATE ${ARG_PRIVATE_LIBS})
  target_compile_features(${target} PUBLIC cxx_std_20)
  target_precompile_headers(${target} PRIVATE ${ORVA_PCH_HEADERS})
  # A unity build (ORVA_UNITY_BATCH_SIZE): a file's anonymous-namespace names and file-scope using-directives
  # reach the files after it in its unit, so such names are the file's own within its library.
  set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${ORVA_UNITY_BATCH_SIZE})
  orva_link_only_what_is_used(${target})
  if(NOT ORVA_SANITIZE AND NOT ORVA_SANITIZE_THREAD)
    # Every symbol resolved at link time, except in a sanitizer build: the sanitizer runtimes live in the
    # executables, so a library's calls into them are resolved only when an executable loads it.
    target_link_options(${target} PRIVATE LINKER:--no-undefined)
  endif()
  # Versioned: the SONAME carries MAJOR.MINOR (before 1.0 a minor version may break the interface).
  # Where each library is installed, and the run-time path that finds its neighbours from there, is set
  # by OrvaInstall.cmake.
  set_target_properties(${target} PROPERTIES EXPORT_NAME ${target} VERSION ${PROJECT_VERSION}
                                             SOVERSION ${PROJECT_VERSION_MAJOR}.${PROJECT_VERSION_MINOR})
  set_property(GLOBAL APPEND PROPERTY ORVA_EXPORTED_TARGETS ${target})
  set_target_properties(${target} PROPERTIES ORVA_INCLUDE_DIR "${ARG_INCLUDE_DIR}")
endfunction()

# Install rules, the CMake package configuration and the pkg-config files: find_package(orva_multimodal) then
# target_link_libraries(app PRIVATE orva_multimodal::orva_multimodal)       (everything), or
# target_link_libraries(app PRIVATE orva_multimodal::orva_multimodal_core)  (errors, helpers, media sources);
# or `pkg-config --cflags --libs orva_multimodal` (orva_multimodal_core).
# The libraries are shared and private dependencies stay private, so a host needs only the public ones.
#
# Layout of a prefix:
#   lib/liborva_multimodal.so.X.Y, liborva_multimodal_core.so.X.Y    the public libraries
#   lib/orva_multimodal/                                            private: the stand-ins of the sibling
#                                                                   platform libraries (liborva_core, ...) and
#                                                                   the modules opened on first use; found
#                                                                   through the public libraries' run-time path,
#                                                                   so they never collide with the real
#                                                                   libraries of those names in lib/
#   include/                                                        the public headers only
#   lib/cmake/orva_multimodal/, lib/pkgconfig/                      the package descriptions
#   share/doc/orva_multimodal/                                      LICENSE, CHANGELOG.md, README.md
include(CMakePackageConfigHelpers)

# Every other library built by orva_library() is private.
set(ORVA_PUBLIC_LIBRARIES orva_multimodal orva_multimodal_core)
set(ORVA_PRIVATE_LIBDIR "${CMAKE_INSTALL_LIBDIR}/orva_multimodal")

get_property(orva_targets GLOBAL PROPERTY ORVA_EXPORTED_TARGETS)
get_property(orva_include_dirs GLOBAL PROPERTY ORVA_INCLUDE_DIRS)
list(REMOVE_DUPLICATES orva_include_dirs)

foreach(target IN LISTS orva_targets)
  if(target IN_LIST ORVA_PUBLIC_LIBRARIES)
    set(destination "${CMAKE_INSTALL_LIBDIR}")
    set_target_properties(${target} PROPERTIES INSTALL_RPATH "$ORIGIN;$ORIGIN/orva_multimodal")
  else()
    set(destination "${ORVA_PRIVATE_LIBDIR}")
    set_target_properties(${target} PROPERTIES INSTALL_RPATH "$ORIGIN")
  endif()
  install(TARGETS ${target} EXPORT orva_multimodal-targets
    LIBRARY DESTINATION "${destination}" NAMELINK_COMPONENT Development
    ARCHIVE DESTINATION "${destination}"
    RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
    INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
endforeach()

# The public headers: not the test helpers (testing/) nor the private headers (names starting with "_").
foreach(dir IN LISTS orva_include_dirs)
  if(EXISTS "${dir}")
    install(DIRECTORY "${dir}/" DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}
            PATTERN "testing" EXCLUDE PATTERN "_*.hpp" EXCLUDE)
  endif()
endforeach()
# The version header, generated from the project version (the library's own code does not need it).
configure_file("${PROJECT_SOURCE_DIR}/cmake/version.hpp.in" "${PROJECT_BINARY_DIR}/include/orva_multimodal/version.hpp"
               @ONLY)
install(FILES "${PROJECT_BINARY_DIR}/include/orva_multimodal/version.hpp"
        DESTINATION "${CMAKE_INSTALL_INCLUDEDIR}/orva_multimodal")

set(config_dir ${CMAKE_INSTALL_LIBDIR}/cmake/orva_multimodal)
install(EXPORT orva_multimodal-targets NAMESPACE orva_multimodal:: DESTINATION ${config_dir})
configure_package_config_file("${PROJECT_SOURCE_DIR}/cmake/orva_multimodalConfig.cmake.in"
  "${CMAKE_CURRENT_BINARY_DIR}/orva_multimodalConfig.cmake" INSTALL_DESTINATION ${config_dir})
write_basic_package_version_file("${CMAKE_CURRENT_BINARY_DIR}/orva_multimodalConfigVersion.cmake"
  COMPATIBILITY SameMinorVersion)
install(FILES "${CMAKE_CURRENT_BINARY_DIR}/orva_multimodalConfig.cmake"
              "${CMAKE_CURRENT_BINARY_DIR}/orva_multimodalConfigVersion.cmake"
        DESTINATION ${config_dir})

# pkg-config files, relative to where they are installed (the prefix may be moved).
file(RELATIVE_PATH ORVA_PC_PREFIX "/${CMAKE_INSTALL_LIBDIR}/pkgconfig" "/")
foreach(pc orva_multimodal orva_multimodal_core)
  configure_file("${PROJECT_SOURCE_DIR}/cmake/${pc}.pc.in" "${PROJECT_BINARY_DIR}/pkgconfig/${pc}.pc" @ONLY)
  install(FILES "${PROJECT_BINARY_DIR}/pkgconfig/${pc}.pc" DESTINATION "${CMAKE_INSTALL_LIBDIR}/pkgconfig")
endforeach()

install(FILES "${PROJECT_SOURCE_DIR}/LICENSE" "${PROJECT_SOURCE_DIR}/CHANGELOG.md" "${PROJECT_SOURCE_DIR}/README.md"
        DESTINATION "${CMAKE_INSTALL_DOCDIR}")

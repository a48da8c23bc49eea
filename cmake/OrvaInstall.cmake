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
#   include/orva_multimodal/                                        the public headers, and nothing else at the
#                                                                   top of include/
#   include/orva_multimodal/platform/                               the headers of the stand-ins that the public
#                                                                   headers include (orva_core/..., ...), on the
#                                                                   package's include path
#   lib/cmake/orva_multimodal/, lib/pkgconfig/                      the package descriptions
#   share/doc/orva_multimodal/                                      LICENSE, NOTICE, CHANGELOG.md, README.md
include(CMakePackageConfigHelpers)

# ORVA_PUBLIC_LIBRARIES (OrvaHelpers.cmake) lists the public libraries; every other one is private.
set(ORVA_PRIVATE_LIBDIR "${CMAKE_INSTALL_LIBDIR}/orva_multimodal")

get_property(orva_targets GLOBAL PROPERTY ORVA_EXPORTED_TARGETS)
set(public_include_dirs "")
set(platform_include_dirs "")

foreach(target IN LISTS orva_targets)
  if(target IN_LIST ORVA_PUBLIC_LIBRARIES)
    set(destination "${CMAKE_INSTALL_LIBDIR}")
    set_target_properties(${target} PROPERTIES INSTALL_RPATH "$ORIGIN;$ORIGIN/orva_multimodal")
    get_target_property(dir ${target} ORVA_INCLUDE_DIR)
    list(APPEND public_include_dirs "${dir}")
  else()
    set(destination "${ORVA_PRIVATE_LIBDIR}")
    set_target_properties(${target} PROPERTIES INSTALL_RPATH "$ORIGIN")
    get_target_property(dir ${target} ORVA_INCLUDE_DIR)
    list(APPEND platform_include_dirs "${dir}")
  endif()
  install(TARGETS ${target} EXPORT orva_multimodal-targets
    LIBRARY DESTINATION "${destination}" NAMELINK_COMPONENT Development
    ARCHIVE DESTINATION "${destination}"
    RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endforeach()
list(REMOVE_DUPLICATES public_include_dirs)
list(REMOVE_DUPLICATES platform_include_dirs)

# The public headers: not the test helpers (testing/) nor the private headers (names starting with "_").
foreach(dir IN LISTS public_include_dirs)
  install(DIRECTORY "${dir}/" DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} PATTERN "testing" EXCLUDE PATTERN "_*.hpp" EXCLUDE)
endforeach()
# Of the private libraries' headers, those the public headers need, found when installing (so a header
# included since the build was configured is not missed).
install(CODE "
  set(ORVA_PUBLIC_HEADER_DIRS \"${public_include_dirs}\")
  set(ORVA_PLATFORM_HEADER_DIRS \"${platform_include_dirs}\")
  set(ORVA_PLATFORM_HEADER_DESTINATION \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_INCLUDEDIR}/${ORVA_PLATFORM_INCLUDE_SUBDIR}\")
  include(\"${PROJECT_SOURCE_DIR}/cmake/OrvaPlatformHeaders.cmake\")")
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

install(FILES "${PROJECT_SOURCE_DIR}/LICENSE" "${PROJECT_SOURCE_DIR}/NOTICE" "${PROJECT_SOURCE_DIR}/CHANGELOG.md"
              "${PROJECT_SOURCE_DIR}/README.md"
        DESTINATION "${CMAKE_INSTALL_DOCDIR}")

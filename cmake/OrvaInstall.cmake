# Install rules and the CMake package configuration: find_package(orva_multimodal) then
# target_link_libraries(app PRIVATE orva_multimodal::orva_multimodal)       (everything), or
# target_link_libraries(app PRIVATE orva_multimodal::orva_multimodal_core)  (errors, helpers, media sources).
# The libraries are shared and private dependencies stay private, so a host needs only the public ones.
include(CMakePackageConfigHelpers)

get_property(orva_targets GLOBAL PROPERTY ORVA_EXPORTED_TARGETS)
get_property(orva_include_dirs GLOBAL PROPERTY ORVA_INCLUDE_DIRS)
list(REMOVE_DUPLICATES orva_include_dirs)

install(TARGETS ${orva_targets} EXPORT orva_multimodal-targets
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
foreach(dir IN LISTS orva_include_dirs)
  if(EXISTS "${dir}")
    install(DIRECTORY "${dir}/" DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
  endif()
endforeach()

set(config_dir ${CMAKE_INSTALL_LIBDIR}/cmake/orva_multimodal)
install(EXPORT orva_multimodal-targets NAMESPACE orva_multimodal:: DESTINATION ${config_dir})
configure_package_config_file("${PROJECT_SOURCE_DIR}/cmake/orva_multimodalConfig.cmake.in"
  "${CMAKE_CURRENT_BINARY_DIR}/orva_multimodalConfig.cmake" INSTALL_DESTINATION ${config_dir})
write_basic_package_version_file("${CMAKE_CURRENT_BINARY_DIR}/orva_multimodalConfigVersion.cmake"
  COMPATIBILITY SameMinorVersion)
install(FILES "${CMAKE_CURRENT_BINARY_DIR}/orva_multimodalConfig.cmake"
              "${CMAKE_CURRENT_BINARY_DIR}/orva_multimodalConfigVersion.cmake"
        DESTINATION ${config_dir})

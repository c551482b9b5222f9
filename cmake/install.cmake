# objrun installs itself (tools/).
# What `cmake --install` puts under a prefix: the headers and libraries that a
# peer builds against, objrun and shmmgr, and a package config so that a peer
# project finds them all with find_package(SharedMemMgr).
include(CMakePackageConfigHelpers)

foreach(library platform region)
  get_target_property(sources ${library} SOURCES)
  get_target_property(folder ${library} SOURCE_DIR)
  list(FILTER sources INCLUDE REGEX "\\.h$")
  list(TRANSFORM sources PREPEND ${folder}/)
  install(FILES ${sources} DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/${library})
endforeach()

install(TARGETS platform region EXPORT SharedMemMgrTargets
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(TARGETS shmmgr RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

set(SMM_CONFIG_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/SharedMemMgr)
install(EXPORT SharedMemMgrTargets NAMESPACE SharedMemMgr:: DESTINATION ${SMM_CONFIG_DIR})
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/SharedMemMgrConfig.cmake.in
  ${CMAKE_CURRENT_BINARY_DIR}/SharedMemMgrConfig.cmake
  INSTALL_DESTINATION ${SMM_CONFIG_DIR}
  PATH_VARS CMAKE_INSTALL_BINDIR)
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/SharedMemMgrConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/SharedMemMgrConfig.cmake
              ${CMAKE_CURRENT_BINARY_DIR}/SharedMemMgrConfigVersion.cmake
        DESTINATION ${SMM_CONFIG_DIR})

# What `cmake --install` puts under a prefix: the headers and libraries that a
# peer builds against, objrun and shmmgr, and a package config so that a peer
# project finds them all with find_package(SharedMemMgr) and links
# SharedMemMgr::peer (or SharedMemMgr::kit alone). objrun installs itself (objrun/).
include(CMakePackageConfigHelpers)

# Only the headers a peer includes (SMM_PEER_HEADERS of each library), under
# the same paths as in the tree, in the package's folder (SMM_INSTALL_INCLUDEDIR);
# the libraries are libSharedMemMgr_*.a (smm_library).
foreach(library platform_os region platform_runtime kit)
  get_target_property(headers ${library} SMM_PEER_HEADERS)
  get_target_property(folder ${library} SOURCE_DIR)
  file(RELATIVE_PATH relative ${PROJECT_SOURCE_DIR} ${folder})
  list(TRANSFORM headers PREPEND ${folder}/)
  install(FILES ${headers} DESTINATION ${SMM_INSTALL_INCLUDEDIR}/${relative})
endforeach()
# Of the manager, a peer includes its protocol alone; region/request_info.h,
# where RequestInfo lived before it joined the protocol, forwards to it for
# the peers written then (the tree itself never includes it).
install(FILES ${PROJECT_SOURCE_DIR}/manager/protocol.h
        DESTINATION ${SMM_INSTALL_INCLUDEDIR}/manager)
install(FILES ${PROJECT_SOURCE_DIR}/region/request_info.h
        DESTINATION ${SMM_INSTALL_INCLUDEDIR}/region)

# Everything a peer links, in one target.
add_library(smm_peer INTERFACE)
set_target_properties(smm_peer PROPERTIES EXPORT_NAME peer)
target_link_libraries(smm_peer INTERFACE platform_runtime kit)
add_library(SharedMemMgr::peer ALIAS smm_peer)

install(TARGETS platform_os platform_transport region manager_protocol platform_runtime kit smm_peer EXPORT SharedMemMgrTargets
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(TARGETS shmmgr RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

# Everything that `cmake --install` copies, built by one target: scripts/demo.sh
# builds it with the demo's peers, so that the README's install step works
# right after the demo (tests/scripts/readme_steps_test.sh).
add_custom_target(smm_package)
add_dependencies(smm_package platform_os platform_transport region platform_runtime kit shmmgr
                 objrun)
if(TARGET shmbridge)
  add_dependencies(smm_package shmbridge)
endif()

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

# What `cmake --install` puts under the prefix: both variants of the base and
# transport libraries, the public headers, the self-test program, the link
# test (ixo-linktest), a pkg-config file (ixo-transport.pc) and a CMake
# package (ixo_transport, target ixo::transport).
include(CMakePackageConfigHelpers)

set(IXO_CMAKE_INSTALL_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/ixo_transport)

install(TARGETS ixo_base ixo_base_shared ixo_transport ixo_transport_shared
  EXPORT ixo_transport_targets
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(TARGETS dpdk_port_test ixo-linktest RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

# The public folders: the transport's (ixolib/...) and the base library's
# (ixo/...). The internal headers under host/lib/transport stay behind, and so
# does the worker's service queue (ixolib/transport/dpdk/), which no
# installed header includes.
install(DIRECTORY ${PROJECT_SOURCE_DIR}/host/lib/include/ ${PROJECT_SOURCE_DIR}/base/include/
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}
  FILES_MATCHING PATTERN "*.hpp"
  PATTERN "ixolib/transport/dpdk" EXCLUDE)

install(EXPORT ixo_transport_targets NAMESPACE ixo::
  FILE ixo_transport_targets.cmake DESTINATION ${IXO_CMAKE_INSTALL_DIR})
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/ixo_transport-config.cmake.in
  ${PROJECT_BINARY_DIR}/ixo_transport-config.cmake
  INSTALL_DESTINATION ${IXO_CMAKE_INSTALL_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/ixo_transport-config-version.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMinorVersion)
install(FILES ${PROJECT_BINARY_DIR}/ixo_transport-config.cmake
              ${PROJECT_BINARY_DIR}/ixo_transport-config-version.cmake
  DESTINATION ${IXO_CMAKE_INSTALL_DIR})

# pkg-config: the shared libraries by default, the static ones (and what they
# need) with --static.
# The prefix is found from where the file lies, so that an installation into
# any --prefix (or a copy of it) describes itself.
set(IXO_PC_BOOST_LIBS "-lboost_program_options -lboost_filesystem -lboost_system")
file(RELATIVE_PATH IXO_PC_TO_PREFIX ${CMAKE_INSTALL_FULL_LIBDIR}/pkgconfig ${CMAKE_INSTALL_PREFIX})
string(REGEX REPLACE "/$" "" IXO_PC_TO_PREFIX "${IXO_PC_TO_PREFIX}")
configure_file(${PROJECT_SOURCE_DIR}/cmake/ixo-transport.pc.in
  ${PROJECT_BINARY_DIR}/ixo-transport.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/ixo-transport.pc
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

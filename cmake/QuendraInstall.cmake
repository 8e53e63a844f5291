# What `cmake --install` lays out, following GNUInstallDirs: the library with
# its soname links, both headers, a pkg-config file and a CMake package. The
# tools add their own rules. Components: Quendra_Runtime (the shared object),
# Quendra_Development (the rest).
include(CMakePackageConfigHelpers)

set(QUENDRA_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/Quendra)

install(TARGETS quendra EXPORT QuendraTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
    COMPONENT Quendra_Runtime NAMELINK_COMPONENT Quendra_Development)
install(FILES ${PROJECT_SOURCE_DIR}/include/quendra.h ${PROJECT_SOURCE_DIR}/include/quendra.hpp
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT Quendra_Development)

install(EXPORT QuendraTargets NAMESPACE Quendra:: DESTINATION ${QUENDRA_CMAKE_DIR}
  COMPONENT Quendra_Development)
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/QuendraConfig.cmake.in
  ${PROJECT_BINARY_DIR}/QuendraConfig.cmake INSTALL_DESTINATION ${QUENDRA_CMAKE_DIR})
# The soname changes with the major version, and so does compatibility.
write_basic_package_version_file(${PROJECT_BINARY_DIR}/QuendraConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/QuendraConfig.cmake ${PROJECT_BINARY_DIR}/QuendraConfigVersion.cmake
  DESTINATION ${QUENDRA_CMAKE_DIR} COMPONENT Quendra_Development)

install(CODE "
  set(QUENDRA_PC_IN \"${CMAKE_CURRENT_LIST_DIR}/quendra.pc.in\")
  set(QUENDRA_PC_OUT \"${PROJECT_BINARY_DIR}/quendra.pc\")
  set(QUENDRA_PC_DESCRIPTION \"${PROJECT_DESCRIPTION}\")
  set(QUENDRA_PC_VERSION \"${PROJECT_VERSION}\")
  set(QUENDRA_INSTALL_LIBDIR \"${CMAKE_INSTALL_LIBDIR}\")
  set(QUENDRA_INSTALL_INCLUDEDIR \"${CMAKE_INSTALL_INCLUDEDIR}\")
  include(\"${CMAKE_CURRENT_LIST_DIR}/QuendraPkgConfig.cmake\")"
  COMPONENT Quendra_Development)

# The manual page, with the project's version, and one page per exported
# function that sources it, so that `man template_async` finds it too.
configure_file(${PROJECT_SOURCE_DIR}/docs/quendra.3.in ${PROJECT_BINARY_DIR}/man/quendra.3 @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/man/quendra.3 DESTINATION ${CMAKE_INSTALL_MANDIR}/man3
  COMPONENT Quendra_Development)
set(man_links)
foreach(name IN LISTS QUENDRA_EXPORTS)
  file(WRITE ${PROJECT_BINARY_DIR}/man3/${name}.3 ".so man3/quendra.3\n")
  list(APPEND man_links ${PROJECT_BINARY_DIR}/man3/${name}.3)
endforeach()
install(FILES ${man_links} DESTINATION ${CMAKE_INSTALL_MANDIR}/man3 COMPONENT Quendra_Development)

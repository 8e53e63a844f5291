# What `cmake --install` lays out, following GNUInstallDirs: the library with
# its soname links, both headers, a pkg-config file and a CMake package (with
# quendra_add_test() for tests under the stand-in). The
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
# Where the tools install quendra-standin, for Quendra::standin.
set(QUENDRA_STANDIN ${CMAKE_INSTALL_BINDIR}/quendra-standin)
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/QuendraConfig.cmake.in
  ${PROJECT_BINARY_DIR}/QuendraConfig.cmake INSTALL_DESTINATION ${QUENDRA_CMAKE_DIR}
  PATH_VARS QUENDRA_STANDIN)
# The soname changes with the major version, and so does compatibility.
write_basic_package_version_file(${PROJECT_BINARY_DIR}/QuendraConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/QuendraConfig.cmake ${PROJECT_BINARY_DIR}/QuendraConfigVersion.cmake
  ${CMAKE_CURRENT_LIST_DIR}/QuendraTesting.cmake DESTINATION ${QUENDRA_CMAKE_DIR} COMPONENT Quendra_Development)

install(CODE "
  set(QUENDRA_PC_IN \"${CMAKE_CURRENT_LIST_DIR}/quendra.pc.in\")
  set(QUENDRA_PC_OUT \"${PROJECT_BINARY_DIR}/quendra.pc\")
  set(QUENDRA_PC_DESCRIPTION \"${PROJECT_DESCRIPTION}\")
  set(QUENDRA_PC_VERSION \"${PROJECT_VERSION}\")
  set(QUENDRA_INSTALL_LIBDIR \"${CMAKE_INSTALL_LIBDIR}\")
  set(QUENDRA_INSTALL_INCLUDEDIR \"${CMAKE_INSTALL_INCLUDEDIR}\")
  set(QUENDRA_INSTALL_BINDIR \"${CMAKE_INSTALL_BINDIR}\")
  include(\"${CMAKE_CURRENT_LIST_DIR}/QuendraPkgConfig.cmake\")"
  COMPONENT Quendra_Development)

# Every manual page carries the date of the release it documents: that of
# debian/changelog's first entry ("Thu, 24 Dec 2026 ..." in its trailer line),
# as QUENDRA_DATE (2026-12-24).
function(quendra_changelog_date out)
  file(STRINGS ${PROJECT_SOURCE_DIR}/debian/changelog trailer REGEX "^ -- " LIMIT_COUNT 1)
  set(months Jan Feb Mar Apr May Jun Jul Aug Sep Oct Nov Dec)
  if(trailer MATCHES ">  [A-Za-z]+, +([0-9]+) ([A-Z][a-z][a-z]) ([0-9][0-9][0-9][0-9]) ")
    list(FIND months "${CMAKE_MATCH_2}" month)
  endif()
  if(NOT DEFINED month OR month LESS 0)
    message(FATAL_ERROR "debian/changelog's first entry has no date in its trailer line: '${trailer}'")
  endif()
  math(EXPR month "${month} + 1")
  set(day ${CMAKE_MATCH_1})
  foreach(part month day)
    if(${part} LESS 10)
      set(${part} 0${${part}})
    endif()
  endforeach()
  set(${out} ${CMAKE_MATCH_3}-${month}-${day} PARENT_SCOPE)
endfunction()
quendra_changelog_date(QUENDRA_DATE)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/debian/changelog)

# The manual page, with the project's version, and one page per exported
# function that sources it, so that `man template_async` finds it too; the
# operations' requests and replies, for the application developer beside it.
configure_file(${PROJECT_SOURCE_DIR}/docs/quendra.3.in ${PROJECT_BINARY_DIR}/man/quendra.3 @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/man/quendra.3 DESTINATION ${CMAKE_INSTALL_MANDIR}/man3
  COMPONENT Quendra_Development)
configure_file(${PROJECT_SOURCE_DIR}/docs/quendra-operations.7.in ${PROJECT_BINARY_DIR}/man/quendra-operations.7 @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/man/quendra-operations.7 DESTINATION ${CMAKE_INSTALL_MANDIR}/man7
  COMPONENT Quendra_Development)
set(man_links)
foreach(name IN LISTS QUENDRA_EXPORTS)
  file(WRITE ${PROJECT_BINARY_DIR}/man3/${name}.3 ".so man3/quendra.3\n")
  list(APPEND man_links ${PROJECT_BINARY_DIR}/man3/${name}.3)
endforeach()
install(FILES ${man_links} DESTINATION ${CMAKE_INSTALL_MANDIR}/man3 COMPONENT Quendra_Development)

# The private bus (private_bus.h) with what it shares with the stand-in
# (system.h), as a library of its own: --run starts its bus with it, and so
# does the tests' fixture, also in a build without the programs. The one bus
# configuration, private-bus.conf.in, is compiled in; the scripts read the
# same file.
set(QUENDRA_BUS_CONFIG_FILE ${CMAKE_CURRENT_LIST_DIR}/private-bus.conf.in)
file(READ ${QUENDRA_BUS_CONFIG_FILE} QUENDRA_BUS_CONFIG)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${QUENDRA_BUS_CONFIG_FILE})
configure_file(${CMAKE_CURRENT_LIST_DIR}/private_bus_config.h.in
  ${PROJECT_BINARY_DIR}/private_bus/private_bus_config.h @ONLY)
add_library(quendra_private_bus STATIC
  ${CMAKE_CURRENT_LIST_DIR}/private_bus.cpp ${CMAKE_CURRENT_LIST_DIR}/system.cpp)
target_include_directories(quendra_private_bus PUBLIC ${CMAKE_CURRENT_LIST_DIR}
  PRIVATE ${PROJECT_BINARY_DIR}/private_bus ${PROJECT_SOURCE_DIR}/tools/common)
# For the holders of tools/common/holders.h, which name their types.
target_link_libraries(quendra_private_bus PRIVATE PkgConfig::SYSTEMD PkgConfig::JANSSON)
target_compile_options(quendra_private_bus PRIVATE -fno-exceptions -fno-rtti)

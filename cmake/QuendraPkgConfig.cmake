# Run by `cmake --install` (see QuendraInstall.cmake): writes quendra.pc for
# the prefix installed to, which `cmake --install --prefix` may change after
# configuring, and installs it. Takes QUENDRA_PC_IN, QUENDRA_PC_OUT,
# QUENDRA_PC_DESCRIPTION, QUENDRA_PC_VERSION and the GNUInstallDirs
# QUENDRA_INSTALL_LIBDIR, QUENDRA_INSTALL_INCLUDEDIR and QUENDRA_INSTALL_BINDIR.
set(QUENDRA_PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
foreach(dir LIBDIR INCLUDEDIR BINDIR)
  if(IS_ABSOLUTE "${QUENDRA_INSTALL_${dir}}")
    set(QUENDRA_PC_${dir} "${QUENDRA_INSTALL_${dir}}")
    set(absolute_${dir} "${QUENDRA_INSTALL_${dir}}")
  else()
    set(QUENDRA_PC_${dir} "\${prefix}/${QUENDRA_INSTALL_${dir}}")
    set(absolute_${dir} "${CMAKE_INSTALL_PREFIX}/${QUENDRA_INSTALL_${dir}}")
  endif()
endforeach()
configure_file("${QUENDRA_PC_IN}" "${QUENDRA_PC_OUT}" @ONLY)
# file(INSTALL) adds $DESTDIR and records the file in the install manifest.
file(INSTALL DESTINATION "${absolute_LIBDIR}/pkgconfig" TYPE FILE FILES "${QUENDRA_PC_OUT}")

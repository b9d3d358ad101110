# The installed tree, laid out by GNUInstallDirs under CMAKE_INSTALL_PREFIX:
#   bin/kavrelcli, bin/kavrel                 the programs, side by side: each finds the other there
#   bin/kavrel-extract                        the service's extraction worker, found beside kavrelcli
#   libexec/kavrel/kavrel-service             the service program, started by kavrelcli for all
#                                             but the commands that only read the index
#   share/kavrel/config.json                  the default configuration, found as <bin>/../share/kavrel
#   share/applications/kavrel.desktop         the search window in the application menu
#   share/icons/hicolor/scalable/apps/kavrel.svg
#   share/man/man1/kavrelcli.1.gz, kavrel.1.gz, kavrel-extract.1.gz
#   share/doc/kavrel/copyright, changelog.gz
#   lib/systemd/user/kavrel.service           headless indexer, installed but never enabled
#   <sysconf>/xdg/autostart/kavrelcli.desktop the indexer with its tray at login
# Everything belongs to the install component "kavrel"; the Debian package is
# made of that component alone (cmake/Package.cmake).
include(GNUInstallDirs)

set(kavrel_resources ${PROJECT_SOURCE_DIR}/resources)

install(TARGETS kavrelcli kavrel kavrel-extract RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT kavrel)
install(TARGETS kavrel-service RUNTIME DESTINATION ${CMAKE_INSTALL_LIBEXECDIR}/kavrel COMPONENT kavrel)
install(FILES ${kavrel_resources}/config.json DESTINATION ${CMAKE_INSTALL_DATADIR}/kavrel COMPONENT kavrel)
install(FILES ${kavrel_resources}/desktop/kavrel.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications
        COMPONENT kavrel)
install(FILES ${kavrel_resources}/icons/kavrel.svg DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps
        COMPONENT kavrel)

# Manual pages and the changelog go in compressed, as Debian expects them;
# gzip -n keeps the name and time stamp out so that the files are reproducible.
find_program(KAVREL_SCDOC scdoc REQUIRED)
find_program(KAVREL_GZIP gzip REQUIRED)
set(kavrel_generated ${PROJECT_BINARY_DIR}/install)
set(kavrel_man_pages)
foreach(program IN ITEMS kavrelcli kavrel kavrel-extract)
  set(page ${kavrel_generated}/${program}.1.gz)
  add_custom_command(
    OUTPUT ${page}
    COMMAND ${KAVREL_SCDOC} < ${kavrel_resources}/man/${program}.1.scd > ${kavrel_generated}/${program}.1
    COMMAND ${KAVREL_GZIP} -9nf ${kavrel_generated}/${program}.1
    DEPENDS ${kavrel_resources}/man/${program}.1.scd
    COMMENT "Manual page ${program}(1)"
    VERBATIM)
  list(APPEND kavrel_man_pages ${page})
endforeach()
add_custom_command(
  OUTPUT ${kavrel_generated}/changelog.gz
  COMMAND ${KAVREL_GZIP} -9nc ${kavrel_resources}/debian/changelog > ${kavrel_generated}/changelog.gz
  DEPENDS ${kavrel_resources}/debian/changelog
  VERBATIM)
add_custom_target(kavrel_install_files ALL DEPENDS ${kavrel_man_pages} ${kavrel_generated}/changelog.gz)
file(MAKE_DIRECTORY ${kavrel_generated})

install(FILES ${kavrel_man_pages} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT kavrel)
install(FILES ${kavrel_resources}/debian/copyright ${kavrel_generated}/changelog.gz DESTINATION ${CMAKE_INSTALL_DOCDIR}
        COMPONENT kavrel)

# The unit names the service by its absolute path, and the autostart entry
# belongs in the system configuration directory, which is /etc for the /usr
# prefix and <prefix>/etc otherwise. Both depend on the prefix in force when
# installing (cmake --install --prefix, CPack's /usr), so they are written then.
install(CODE "
  set(KAVREL_UNIT_TEMPLATE \"${kavrel_resources}/systemd/kavrel.service.in\")
  set(KAVREL_AUTOSTART_ENTRY \"${kavrel_resources}/desktop/kavrelcli-autostart.desktop\")
  set(KAVREL_BINDIR \"${CMAKE_INSTALL_BINDIR}\")
  set(KAVREL_SYSCONFDIR \"${CMAKE_INSTALL_SYSCONFDIR}\")
  set(KAVREL_GENERATED_DIR \"${kavrel_generated}\")
" COMPONENT kavrel)
install(SCRIPT ${PROJECT_SOURCE_DIR}/cmake/InstallSessionFiles.cmake COMPONENT kavrel)

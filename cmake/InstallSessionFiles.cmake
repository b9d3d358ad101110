# Runs at install time (from cmake/Install.cmake), when CMAKE_INSTALL_PREFIX is
# the prefix actually installed to.
if(IS_ABSOLUTE "${KAVREL_BINDIR}")
  set(KAVREL_INSTALL_BINDIR "${KAVREL_BINDIR}")
else()
  set(KAVREL_INSTALL_BINDIR "${CMAKE_INSTALL_PREFIX}/${KAVREL_BINDIR}")
endif()
# GNUInstallDirs' rule for the system configuration directory.
if(IS_ABSOLUTE "${KAVREL_SYSCONFDIR}")
  set(sysconfdir "${KAVREL_SYSCONFDIR}")
elseif(CMAKE_INSTALL_PREFIX STREQUAL "/usr")
  set(sysconfdir "/${KAVREL_SYSCONFDIR}")
else()
  set(sysconfdir "${CMAKE_INSTALL_PREFIX}/${KAVREL_SYSCONFDIR}")
endif()

set(unit "${KAVREL_GENERATED_DIR}/kavrel.service")
configure_file("${KAVREL_UNIT_TEMPLATE}" "${unit}" @ONLY)
# file(INSTALL) adds DESTDIR and records the files in the install manifest.
file(INSTALL DESTINATION "${CMAKE_INSTALL_PREFIX}/lib/systemd/user" TYPE FILE FILES "${unit}")
file(INSTALL DESTINATION "${sysconfdir}/xdg/autostart" TYPE FILE RENAME kavrelcli.desktop
     FILES "${KAVREL_AUTOSTART_ENTRY}")

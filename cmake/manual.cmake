# The manual page check_new_firmware(1), with the project's version filled
# in, compressed as Debian wants it (gzip -9n leaves out the name and time
# stamp, so the package stays the same from build to build).
include(GNUInstallDirs)
set(CNF_MANUAL ${PROJECT_BINARY_DIR}/check_new_firmware.1)
configure_file(man/check_new_firmware.1.in ${CNF_MANUAL} @ONLY)
add_custom_command(OUTPUT ${CNF_MANUAL}.gz
  COMMAND gzip -9nc ${CNF_MANUAL} > ${CNF_MANUAL}.gz
  DEPENDS ${CNF_MANUAL}
  VERBATIM)
add_custom_target(manual ALL DEPENDS ${CNF_MANUAL}.gz)
install(FILES ${CNF_MANUAL}.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

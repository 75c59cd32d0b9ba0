# What runs the program on a device: the script of the scheduled check and
# its systemd service and timer, installed but not enabled. The files name
# the paths they have on the device, under CNF_DEVICE_PREFIX (the package's
# prefix).
set(CNF_DEVICE_PREFIX /usr CACHE PATH
  "Prefix of the program and its script on the device, as the files that run it name them")
set(CNF_DEVICE_CONF /etc/check_new_firmware/device.conf CACHE FILEPATH
  "The device's identity file, which the integrator writes")
set(CNF_PROGRAM ${CNF_DEVICE_PREFIX}/bin/check_new_firmware)
set(cnf_script_dir lib/check_new_firmware)
set(CNF_RUN_SCRIPT ${CNF_DEVICE_PREFIX}/${cnf_script_dir}/check_new_firmware-run)

set(CNF_DEVICE_BUILD ${PROJECT_BINARY_DIR}/device)
# Made executable as installed; the tests run it with sh.
configure_file(packaging/check_new_firmware-run.in ${CNF_DEVICE_BUILD}/check_new_firmware-run
  @ONLY)
configure_file(packaging/check_new_firmware.service.in ${CNF_DEVICE_BUILD}/check_new_firmware.service
  @ONLY)
install(PROGRAMS ${CNF_DEVICE_BUILD}/check_new_firmware-run DESTINATION ${cnf_script_dir})
install(FILES ${CNF_DEVICE_BUILD}/check_new_firmware.service packaging/check_new_firmware.timer
  DESTINATION lib/systemd/system)
# The folder of the download's progress file, which the program does not make.
install(DIRECTORY DESTINATION share/updater)

# The Debian package, built by scripts/package with
#   cpack --config BUILD/CPackConfig.cmake
# For a cross build it is made for the target's architecture.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME check-new-firmware)
set(CPACK_PACKAGE_CONTACT "check_new_firmware maintainers <check-new-firmware@lists.example.org>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "tells a device's updater whether newer firmware is published")
set(CPACK_PACKAGE_DESCRIPTION "\
check_new_firmware runs on a network device and answers one question for
the device's updater: is a firmware newer than the installed one published
for this model. It fetches the XML firmware catalogue with curl, finds the
model's entry and compares versions and builds. Given a destination folder,
it ranks the catalogue's mirrors by ICMP echo round trip and downloads the
image with wget from the fastest one, falling back to the next.")
# MIT (Expat). The .deb carries the licence in its machine-readable
# copyright file below; Debian wants no second copy of the text in the
# package's doc folder.
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "curl, wget")
# The shared libraries' dependencies come from dpkg-shlibdeps when cpack
# runs (cmake/package_depends.cmake.in). Packed relative relocations need
# the loader of glibc 2.36, a version dpkg-shlibdeps does not see, as no
# symbol carries it: its libc6 is raised to it, rather than libc6 named
# twice.
set(cnf_least_libc "")
if(cnf_relr)
  set(cnf_least_libc 2.36)
endif()
set(cnf_package_binary $<TARGET_FILE:check_new_firmware>)
configure_file(${PROJECT_SOURCE_DIR}/cmake/package_depends.cmake.in
  ${PROJECT_BINARY_DIR}/package_depends.cmake.in @ONLY)
file(GENERATE OUTPUT ${PROJECT_BINARY_DIR}/package_depends.cmake
  INPUT ${PROJECT_BINARY_DIR}/package_depends.cmake.in)
set(CPACK_PROJECT_CONFIG_FILE ${PROJECT_BINARY_DIR}/package_depends.cmake)
set(CPACK_STRIP_FILES ON)
# The prefix the script and the units name (cmake/device.cmake).
set(CPACK_PACKAGING_INSTALL_PREFIX ${CNF_DEVICE_PREFIX})
if(CMAKE_CROSSCOMPILING)
  execute_process(COMMAND dpkg-architecture -qDEB_HOST_ARCH -t ${CMAKE_LIBRARY_ARCHITECTURE}
    OUTPUT_VARIABLE CPACK_DEBIAN_PACKAGE_ARCHITECTURE OUTPUT_STRIP_TRAILING_WHITESPACE
    ERROR_QUIET)
endif()

set(package_doc ${CMAKE_INSTALL_DATADIR}/doc/${CPACK_PACKAGE_NAME})
set(package_changelog ${PROJECT_BINARY_DIR}/changelog.gz)
add_custom_command(OUTPUT ${package_changelog}
  COMMAND gzip -9nc ${PROJECT_SOURCE_DIR}/packaging/changelog > ${package_changelog}
  DEPENDS ${PROJECT_SOURCE_DIR}/packaging/changelog
  VERBATIM)
add_custom_target(package_changelog ALL DEPENDS ${package_changelog})
install(FILES packaging/copyright ${package_changelog} DESTINATION ${package_doc})

# The folder of trusted keys, empty: the package ships no key, so a device
# checks signatures only once its owner has put a publisher's key there.
install(DIRECTORY DESTINATION ${CNF_TRUSTED_KEYS})

# The state folder, made by the package's postinst for root alone (0700: a
# folder dpkg itself unpacks is 0755), and removed with a purge. Strict
# permissions make the scripts 0755 whatever their mode here.
foreach(script postinst postrm)
  configure_file(${PROJECT_SOURCE_DIR}/packaging/${script}.in ${PROJECT_BINARY_DIR}/packaging/${script}
    @ONLY)
endforeach()
# The updater log's rotation, a configuration file of the device's.
install(FILES packaging/logrotate DESTINATION /etc/logrotate.d RENAME check-new-firmware)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
  ${PROJECT_BINARY_DIR}/packaging/postinst ${PROJECT_BINARY_DIR}/packaging/postrm
  ${PROJECT_SOURCE_DIR}/packaging/conffiles)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

include(CPack)

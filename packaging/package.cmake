# The Debian package: `cpack -G DEB` in the build folder makes
# quillmar_VERSION_ARCH.deb of what `cmake --install` installs, under /usr:
# the program, quillmar-bus, their manual pages, the systemd unit (neither
# enabled nor started by the package) and, in /usr/share/doc/quillmar, the
# README, the documents and an example udev rule that is not live there.
include(GNUInstallDirs)

set(QUILLMAR_DOC_DIR ${CMAKE_INSTALL_DATAROOTDIR}/doc/quillmar)
install(FILES README.md DESTINATION ${QUILLMAR_DOC_DIR})
install(FILES LICENSE DESTINATION ${QUILLMAR_DOC_DIR} RENAME copyright)
install(DIRECTORY docs/ DESTINATION ${QUILLMAR_DOC_DIR}/docs FILES_MATCHING PATTERN "*.md" PATTERN "*.png")
install(FILES examples/udev/99-quillmar.rules DESTINATION ${QUILLMAR_DOC_DIR}/examples)
install(FILES examples/demo.bus DESTINATION ${QUILLMAR_DOC_DIR}/examples)

set(CPACK_PACKAGE_NAME quillmar)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "Quillmar")
set(CPACK_PACKAGE_CONTACT "Quillmar maintainers <quillmar@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "read 1-Wire thermometers: log, MQTT, Prometheus")
set(CPACK_PACKAGE_DESCRIPTION
    "Quillmar reads DS18B20, DS1820, DS1822, DS1825, MAX31850 and DS28EA00 \
thermometers on a 1-Wire bus through the kernel's w1 masters (Raspberry Pi \
GPIO, DS2482, DS9490R), passive serial adapters and DS2480B adapters, and \
prints, logs or publishes the readings (MQTT with Home Assistant discovery, \
a Prometheus textfile). It runs from cron, a timer or as a systemd service.")
# The programs without their debug information, which the build keeps.
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_GENERATOR DEB)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# The libraries the programs link (libmosquitto, libsystemd, libfuse3, the
# C++ runtime), as dpkg-shlibdeps finds them.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# quillmar-bus --w1 mounts its tree through fusermount3 for users other
# than root.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS fuse3)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${CMAKE_SOURCE_DIR}/packaging/debian/postinst ${CMAKE_SOURCE_DIR}/packaging/debian/prerm
    ${CMAKE_SOURCE_DIR}/packaging/debian/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)

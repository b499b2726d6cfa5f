# What `cmake --install` puts below the prefix, and the Debian package that `cpack -G DEB`
# makes of it. Included from the top-level CMakeLists.txt.
#
# Below the prefix: the program, its menu entry, icon, AppStream metadata, manual page and
# bash completion, the copyright and change log, the systemd unit and the sysusers.d entry
# of the service's user. In the system configuration folder (/etc for the prefix /usr,
# PREFIX/etc for any other): the logrotate file and the fail2ban filter and jail. The
# package's prefix is /usr.
include(GNUInstallDirs)

set(KELVADON_PACKAGING ${CMAKE_SOURCE_DIR}/packaging)
set(KELVADON_PACKAGING_BINARY ${CMAKE_BINARY_DIR}/packaging)
set(KELVADON_APPSTREAM_ID com.tollerwyn.kelvadon)
set(KELVADON_PACKAGE_CONTACT "Kelvadon developers <kelvadon@example.org>"
    CACHE STRING "The Maintainer of the Debian package")

# The fail2ban filter and jail, in the folders of /etc/fail2ban that they go to
# (packaging/fail2ban/filter.d/kelvadon.conf, packaging/fail2ban/jail.d/kelvadon.conf); the
# jail is shipped turned off.
file(GLOB KELVADON_FAIL2BAN_FILES CONFIGURE_DEPENDS ${KELVADON_PACKAGING}/fail2ban/filter.d/*.conf
     ${KELVADON_PACKAGING}/fail2ban/jail.d/*.conf)

install(TARGETS kelvadon RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${KELVADON_PACKAGING}/kelvadon.desktop
        DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
install(FILES ${CMAKE_SOURCE_DIR}/resources/icons/kelvadon.svg
        DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps)
configure_file(${KELVADON_PACKAGING}/kelvadon.metainfo.xml.in
               ${KELVADON_PACKAGING_BINARY}/${KELVADON_APPSTREAM_ID}.metainfo.xml @ONLY)
install(FILES ${KELVADON_PACKAGING_BINARY}/${KELVADON_APPSTREAM_ID}.metainfo.xml
        DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)
install(FILES ${KELVADON_PACKAGING}/kelvadon.bash-completion
        DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions RENAME kelvadon)
install(FILES ${KELVADON_PACKAGING}/debian/copyright
        DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/kelvadon)
# systemd looks in PREFIX/lib/systemd/system and PREFIX/lib/sysusers.d for /usr and for
# /usr/local; on Debian the library folder is another (lib/ARCH), so these name lib.
install(FILES ${KELVADON_PACKAGING}/kelvadon.sysusers
        DESTINATION lib/sysusers.d RENAME kelvadon.conf)

# The files that name folders of the installation (the unit names the program, the manual
# page the unit and the configuration files) are made when they are installed, for the
# prefix installed to, and the compressed ones are compressed then.
find_program(KELVADON_GZIP gzip REQUIRED)
set(KELVADON_FAIL2BAN_FILES_TEXT)
foreach(file ${KELVADON_FAIL2BAN_FILES})
  string(APPEND KELVADON_FAIL2BAN_FILES_TEXT " \"${file}\"")
endforeach()
configure_file(${KELVADON_PACKAGING}/install.cmake.in ${KELVADON_PACKAGING_BINARY}/install.cmake
               @ONLY)
install(SCRIPT ${KELVADON_PACKAGING_BINARY}/install.cmake)

# The Debian package: kelvadon_VERSION_ARCH.deb, its dependencies found by dpkg-shlibdeps.
# Its maintainer scripts make the user (systemd-sysusers) and tell systemd of the unit,
# which stays off until the operator enables it.
set(KELVADON_CONFFILES /etc/logrotate.d/kelvadon)
foreach(file ${KELVADON_FAIL2BAN_FILES})
  file(RELATIVE_PATH name ${KELVADON_PACKAGING} ${file})
  list(APPEND KELVADON_CONFFILES /etc/${name})
endforeach()
list(JOIN KELVADON_CONFFILES "\n" conffiles)
file(WRITE ${KELVADON_PACKAGING_BINARY}/debian/conffiles "${conffiles}\n")
foreach(script postinst prerm postrm)
  # Copied by configure_file, so that a changed script makes the build configure again.
  configure_file(${KELVADON_PACKAGING}/debian/${script} ${KELVADON_PACKAGING_BINARY}/debian/${script}
                 COPYONLY FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ
                                           GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
endforeach()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME kelvadon)
set(CPACK_PACKAGE_VENDOR Tollerwyn)
set(CPACK_PACKAGE_CONTACT "${KELVADON_PACKAGE_CONTACT}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "FTP server with an operator's console")
set(CPACK_PACKAGE_DESCRIPTION
    "Kelvadon accepts FTP clients on every local address, logs them in against
its own user accounts and serves the disk: downloads, uploads, directory
listings and file maintenance, and FTP over TLS once it has a certificate.
Its console shows the server log, one window per connected client and live
counters.
.
The same server runs headless as a sandboxed systemd service
(kelvadon.service), which the package installs turned off.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# systemd-sysusers makes the user (deb-systemd-helper, which keeps the unit's state, is
# essential).
set(CPACK_DEBIAN_PACKAGE_DEPENDS systemd)
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "fail2ban, logrotate")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${KELVADON_PACKAGING_BINARY}/debian/postinst ${KELVADON_PACKAGING_BINARY}/debian/prerm
    ${KELVADON_PACKAGING_BINARY}/debian/postrm ${KELVADON_PACKAGING_BINARY}/debian/conffiles)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)

# Debian packages of the app and of the signaling service, made with CPack
# (scripts/package). What goes into them is the install rules below, one
# component per package:
#   app     corvane         the app, its desktop entry and icons
#   signal  corvane-signal  the service, its settings, systemd unit and user
# Both take their version from project(), the one place it is set.

set(CORVANE_PACKAGE_MAINTAINER "Corvane developers <packages@corvane.example.org>"
  CACHE STRING "Maintainer field of the packages")

# Directories the packages make are 0755 whatever the umask of the build.
set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
  OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
set(_packaging ${PROJECT_SOURCE_DIR}/packaging/debian)

# ---- corvane
install(TARGETS corvane RUNTIME DESTINATION bin COMPONENT app)
install(FILES ${PROJECT_SOURCE_DIR}/icons/corvane.desktop
  DESTINATION share/applications COMPONENT app)
foreach(icon IN ITEMS "32x32:32x32" "128x128:128x128" "128x128@2x:256x256")
  string(REPLACE ":" ";" icon "${icon}")
  list(GET icon 0 file)
  list(GET icon 1 size)
  install(FILES ${PROJECT_SOURCE_DIR}/icons/${file}.png
    DESTINATION share/icons/hicolor/${size}/apps RENAME corvane.png COMPONENT app)
endforeach()

# ---- corvane-signal
install(TARGETS corvane-signal RUNTIME DESTINATION bin COMPONENT signal)
install(FILES ${PROJECT_SOURCE_DIR}/server/deploy/corvane-signal.toml
  DESTINATION /etc/corvane-signal COMPONENT signal)
# Where Debian 12's own packages keep their units.
install(FILES ${PROJECT_SOURCE_DIR}/server/deploy/corvane-signal.service
  DESTINATION /lib/systemd/system COMPONENT signal)
install(FILES ${PROJECT_SOURCE_DIR}/server/README.md
  DESTINATION share/doc/corvane-signal COMPONENT signal)
install(DIRECTORY ${PROJECT_SOURCE_DIR}/server/deploy/cluster
  DESTINATION share/doc/corvane-signal/examples COMPONENT signal)
# What an operator's Prometheus and Grafana start from (--metrics-listen).
install(FILES ${PROJECT_SOURCE_DIR}/server/deploy/corvane-signal-alerts.yml
              ${PROJECT_SOURCE_DIR}/server/deploy/corvane-signal-dashboard.md
  DESTINATION share/doc/corvane-signal/examples COMPONENT signal)

# ---- what Debian asks of every package: its copyright, a changelog and manual pages
# (compressed, without a time stamp in the gzip header). The date is that of
# the last commit when scripts/package passes it in SOURCE_DATE_EPOCH.
string(TIMESTAMP CORVANE_PACKAGE_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)
foreach(pair IN ITEMS "app:corvane" "signal:corvane-signal")
  string(REPLACE ":" ";" pair "${pair}")
  list(GET pair 0 component)
  list(GET pair 1 CORVANE_DEB_PACKAGE)
  set(doc ${PROJECT_BINARY_DIR}/packaging/${CORVANE_DEB_PACKAGE})
  configure_file(${_packaging}/changelog.in ${doc}/changelog @ONLY)
  execute_process(COMMAND gzip -9nf ${doc}/changelog RESULT_VARIABLE gzip_failed)
  if(gzip_failed)
    message(FATAL_ERROR "cannot compress ${doc}/changelog")
  endif()
  install(FILES ${_packaging}/copyright ${doc}/changelog.gz
    DESTINATION share/doc/${CORVANE_DEB_PACKAGE} COMPONENT ${component})
  # Its manual page, compressed the same way.
  configure_file(${PROJECT_SOURCE_DIR}/packaging/man/${CORVANE_DEB_PACKAGE}.1
    ${doc}/${CORVANE_DEB_PACKAGE}.1 @ONLY)
  execute_process(COMMAND gzip -9nf ${doc}/${CORVANE_DEB_PACKAGE}.1 RESULT_VARIABLE gzip_failed)
  if(gzip_failed)
    message(FATAL_ERROR "cannot compress ${doc}/${CORVANE_DEB_PACKAGE}.1")
  endif()
  install(FILES ${doc}/${CORVANE_DEB_PACKAGE}.1.gz DESTINATION share/man/man1 COMPONENT ${component})
endforeach()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME corvane)
set(CPACK_PACKAGE_VENDOR "Corvane developers")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DIRECTORY ${PROJECT_BINARY_DIR}/packages)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_COMPONENTS_ALL app signal)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${CORVANE_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# The libraries each program links, found by dpkg-shlibdeps.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

set(CPACK_DEBIAN_APP_PACKAGE_NAME corvane)
# The window is Chromium in app mode; device keys live in a Secret Service
# (GNOME Keyring, or KDE Wallet, whose daemon answers the same interface).
set(CPACK_DEBIAN_APP_PACKAGE_DEPENDS "chromium, gnome-keyring | libkf5wallet-bin")
set(CPACK_COMPONENT_APP_DESCRIPTION
  "view and, with permission, control a paired computer's screen
Corvane lets one computer view the screen of another computer it has
paired with and, on a separate explicit grant, control it. Devices are
Ed25519 identities kept in the desktop's secret store; pairing uses an
eight-digit code and a verification number both sides compare. The
picture travels over WebRTC; the window is Chromium in app mode.")

set(CPACK_DEBIAN_SIGNAL_PACKAGE_NAME corvane-signal)
set(CPACK_DEBIAN_SIGNAL_PACKAGE_DEPENDS "adduser")
set(CPACK_DEBIAN_SIGNAL_PACKAGE_SUGGESTS "coturn, nats-server, haproxy")
set(CPACK_DEBIAN_SIGNAL_PACKAGE_CONTROL_EXTRA
  ${_packaging}/corvane-signal/conffiles
  ${_packaging}/corvane-signal/postinst
  ${_packaging}/corvane-signal/prerm
  ${_packaging}/corvane-signal/postrm)
set(CPACK_COMPONENT_SIGNAL_DESCRIPTION
  "signaling service for Corvane
The service Corvane apps log in to with their device keys: it relays the
peer signals of a session between them, pairs them by eight-digit codes
and hands out STUN and TURN servers with time-limited TURN credentials.
It is trusted with nothing that decides who sees or controls a screen.

It runs as the corvane-signal system user under a hardened systemd unit,
enabled once /etc/corvane-signal/corvane-signal.toml names a certificate
and key it can read (corvane-signal --check-config says what is missing).")

include(CPack)

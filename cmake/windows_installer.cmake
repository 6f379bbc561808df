# The Windows installer (NSIS, packaging/windows/corvane.nsi) around the
# cross-built corvane.exe: build-windows/corvane-setup-<version>.exe, with
# the project's version. Made with every build of the Windows tree when
# Debian's makensis is there (scripts/install-deps-windows installs it).
find_program(CORVANE_MAKENSIS makensis)
if(NOT CORVANE_MAKENSIS)
  message(STATUS "makensis not found: no Windows installer")
  return()
endif()
set(CORVANE_INSTALLER ${CMAKE_BINARY_DIR}/corvane-setup-${PROJECT_VERSION}.exe)
set(CORVANE_INSTALLER_SCRIPT ${PROJECT_SOURCE_DIR}/packaging/windows/corvane.nsi)
set(CORVANE_INSTALLER_ICON ${PROJECT_SOURCE_DIR}/icons/icon.ico)
add_custom_command(OUTPUT ${CORVANE_INSTALLER}
  COMMAND ${CORVANE_MAKENSIS} -V2 -DVERSION=${PROJECT_VERSION} -DEXE=$<TARGET_FILE:corvane>
          -DICON=${CORVANE_INSTALLER_ICON} -DOUTFILE=${CORVANE_INSTALLER} ${CORVANE_INSTALLER_SCRIPT}
  DEPENDS corvane ${CORVANE_INSTALLER_SCRIPT} ${CORVANE_INSTALLER_ICON}
  COMMENT "Making the installer corvane-setup-${PROJECT_VERSION}.exe")
add_custom_target(corvane_installer ALL DEPENDS ${CORVANE_INSTALLER})

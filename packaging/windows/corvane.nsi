; The Windows installer of Corvane (NSIS 3):
;   makensis -DVERSION=x.y.z -DEXE=corvane.exe -DICON=icon.ico -DOUTFILE=setup.exe corvane.nsi
; (the Windows build's corvane_installer target passes these).
;
; Per user, without administrator rights: the program goes to
; %LOCALAPPDATA%\Programs\Corvane, its shortcut to the user's Start menu and
; its entry in Apps & features under HKCU. Installing again (a newer
; version or the same) replaces the program where it is. The device's
; identity and its trusted computers live in the user's Credential Manager,
; never in the install folder: upgrades and uninstalling leave them alone,
; so a computer reinstalled later is still the same device to its peers.
; /S installs and uninstalls silently (managed deployment).

Unicode true
; 64-bit stub: corvane.exe is 64-bit, and so are the places it is found.
Target amd64-unicode

!macro REQUIRE name
  !ifndef ${name}
    !error "makensis needs -D${name}= (see the top of this file)"
  !endif
!macroend
!insertmacro REQUIRE VERSION
!insertmacro REQUIRE EXE
!insertmacro REQUIRE ICON
!insertmacro REQUIRE OUTFILE

!define PRODUCT "Corvane"
!define PUBLISHER "Corvane developers"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\Corvane"

!include "FileFunc.nsh"

Name "${PRODUCT}"
OutFile "${OUTFILE}"
RequestExecutionLevel user
InstallDir "$LOCALAPPDATA\Programs\${PRODUCT}"
; An earlier install's folder, wherever it was put.
InstallDirRegKey HKCU "${UNINSTALL_KEY}" "InstallLocation"
SetCompressor /SOLID lzma
Icon "${ICON}"
UninstallIcon "${ICON}"
ShowInstDetails nevershow
ShowUninstDetails nevershow

VIProductVersion "${VERSION}.0"
VIAddVersionKey /LANG=0 "ProductName" "${PRODUCT}"
VIAddVersionKey /LANG=0 "ProductVersion" "${VERSION}"
VIAddVersionKey /LANG=0 "FileVersion" "${VERSION}"
VIAddVersionKey /LANG=0 "CompanyName" "${PUBLISHER}"
VIAddVersionKey /LANG=0 "FileDescription" "${PRODUCT} ${VERSION} setup"
VIAddVersionKey /LANG=0 "LegalCopyright" "${PUBLISHER}"

Page directory
Page instfiles
UninstPage uninstConfirm
UninstPage instfiles

; A running corvane.exe cannot be replaced or deleted. Ask the user to close
; it; silently, give up with exit code 2 and change nothing.
!macro WAIT_FOR_CLOSED_APP un
Function ${un}WaitForClosedApp
  IfFileExists "$INSTDIR\corvane.exe" 0 done
  retry:
    ClearErrors
    FileOpen $0 "$INSTDIR\corvane.exe" a
    IfErrors 0 closed
    MessageBox MB_RETRYCANCEL|MB_ICONEXCLAMATION \
      "${PRODUCT} is running. Close its window, then choose Retry." /SD IDCANCEL IDRETRY retry
    SetErrorLevel 2
    Quit
  closed:
    FileClose $0
  done:
FunctionEnd
!macroend
!insertmacro WAIT_FOR_CLOSED_APP ""
!insertmacro WAIT_FOR_CLOSED_APP "un."

Section "${PRODUCT}"
  SetShellVarContext current
  Call WaitForClosedApp
  SetOutPath "$INSTDIR"
  File "/oname=corvane.exe" "${EXE}"
  File "/oname=corvane.ico" "${ICON}"
  WriteUninstaller "$INSTDIR\uninstall.exe"
  CreateShortcut "$SMPROGRAMS\${PRODUCT}.lnk" "$INSTDIR\corvane.exe" "" "$INSTDIR\corvane.ico"

  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayName" "${PRODUCT}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "Publisher" "${PUBLISHER}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\corvane.ico"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe"'
  WriteRegStr HKCU "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\uninstall.exe" /S'
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoRepair" 1
  ${GetSize} "$INSTDIR" "/S=0K" $0 $1 $2
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "EstimatedSize" $0
SectionEnd

Section "Uninstall"
  SetShellVarContext current
  Call un.WaitForClosedApp
  Delete "$SMPROGRAMS\${PRODUCT}.lnk"
  Delete "$INSTDIR\corvane.exe"
  Delete "$INSTDIR\corvane.ico"
  Delete "$INSTDIR\uninstall.exe"
  ; Only if empty: files someone else put there stay.
  RMDir "$INSTDIR"
  DeleteRegKey HKCU "${UNINSTALL_KEY}"
SectionEnd

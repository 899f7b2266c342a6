; The per-user installer of the Windows program, made on Linux by the build
; (windows/installer.cmake, `scripts/package windows`):
;
;   makensis -DCONFIG=<build>/installer/installer.nsh vantorell.nsi
;
; CONFIG is generated from the identity and version the program's resources
; are made from, so that the installer cannot name another version.
;
; No administrator rights: the program goes to the user's own programs
; folder, the shortcut to the user's Start menu and the uninstall entry to
; the user's registry. Installing again, an older version or the same,
; replaces the files where the first installation put them. Both the
; installer and the uninstaller run without questions with /S.
!ifndef CONFIG
  !error "usage: makensis -DCONFIG=<the build's installer/installer.nsh> vantorell.nsi"
!endif
!include "${CONFIG}"

Unicode true
; The program is 64-bit only; a 64-bit installer also sees the 64-bit registry.
Target amd64-unicode
SetCompressor /SOLID lzma
RequestExecutionLevel user
ManifestDPIAware true
ManifestSupportedOS all

!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\${APP_ID}"
; Every file of the program's own carries the product's name, so that a
; folder the user chose, with files of the user's own, loses none of them to
; the installation or the uninstallation.
!define UNINSTALLER "Uninstall ${PRODUCT_NAME}.exe"
!define README "${PRODUCT_NAME} README.txt"
!define LICENCE "${PRODUCT_NAME} LICENSE.txt"
; What installations before these names put into their folder.
!define LEGACY_UNINSTALLER "uninstall.exe"
!define SHORTCUT "$SMPROGRAMS\${PRODUCT_NAME}.lnk"
; The Evergreen WebView2 Runtime's update client; its "pv" value is the
; installed runtime's version. Per machine it is in the 32-bit registry view.
!define WEBVIEW2_CLIENT "Microsoft\EdgeUpdate\Clients\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}"

Name "${DISPLAY_NAME}"
OutFile "${OUTFILE}"
InstallDir "$LOCALAPPDATA\Programs\${PRODUCT_NAME}"
; An earlier installation, wherever it went, is upgraded in its own folder.
InstallDirRegKey HKCU "${UNINSTALL_KEY}" "InstallLocation"

VIProductVersion "${VERSION_QUAD}"
VIFileVersion "${VERSION_QUAD}"
VIAddVersionKey /LANG=0 "ProductName" "${PRODUCT_NAME}"
VIAddVersionKey /LANG=0 "CompanyName" "${PUBLISHER}"
VIAddVersionKey /LANG=0 "FileDescription" "${PRODUCT_NAME} Setup"
VIAddVersionKey /LANG=0 "FileVersion" "${VERSION}"
VIAddVersionKey /LANG=0 "ProductVersion" "${DISPLAY_VERSION}"
VIAddVersionKey /LANG=0 "LegalCopyright" "${COPYRIGHT}"

!include "MUI2.nsh"
!include "LogicLib.nsh"

!define MUI_ICON "${APP_ICON}"
!define MUI_UNICON "${APP_ICON}"
!define MUI_ABORTWARNING
!insertmacro MUI_PAGE_LICENSE "${STAGE}/LICENSE.txt"
!insertmacro MUI_PAGE_DIRECTORY
!insertmacro MUI_PAGE_INSTFILES
!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_INSTFILES
!insertmacro MUI_LANGUAGE "English"

; Every file the installer puts into $INSTDIR, listed once: the installer
; writes them, the uninstaller deletes exactly these (and never the folder's
; other contents, such as an ffmpeg.exe the user added).
!macro INSTALLED_FILES ACTION
  !insertmacro ${ACTION} "${PROGRAM}" "${PROGRAM_FILE}"
  !insertmacro ${ACTION} "${LOADER}" "WebView2Loader.dll"
  !insertmacro ${ACTION} "${STAGE}/LICENSE.txt" "${LICENCE}"
  !insertmacro ${ACTION} "${STAGE}/README.txt" "${README}"
!macroend
!macro INSTALL_FILE SOURCE NAME
  File "/oname=${NAME}" "${SOURCE}"
!macroend
!macro REMOVE_FILE SOURCE NAME
  Delete "$INSTDIR\${NAME}"
!macroend

; $0: the installed WebView2 runtime's version, or "" when there is none
; ("0.0.0.0" marks a runtime that was removed).
Function FindWebView2Runtime
  ReadRegStr $0 HKLM "SOFTWARE\WOW6432Node\${WEBVIEW2_CLIENT}" "pv"
  ${If} $0 == ""
  ${OrIf} $0 == "0.0.0.0"
    ReadRegStr $0 HKCU "Software\${WEBVIEW2_CLIENT}" "pv"
  ${EndIf}
  ${If} $0 == "0.0.0.0"
    StrCpy $0 ""
  ${EndIf}
FunctionEnd

; The program cannot show its window without the runtime, but it may be
; installed first: the user is told what to install and chooses. A silent
; installation goes on.
Function .onInit
  SetShellVarContext current
  Call FindWebView2Runtime
  ${If} $0 == ""
    MessageBox MB_OKCANCEL|MB_ICONEXCLAMATION \
      "${PRODUCT_NAME} needs the Microsoft Edge WebView2 Runtime, which is not installed on this computer.$\r$\n$\r$\nInstall the Evergreen WebView2 Runtime from Microsoft (Windows 10 and 11 normally include it) before you start ${PRODUCT_NAME}.$\r$\n$\r$\nInstall ${PRODUCT_NAME} now anyway?" \
      /SD IDOK IDOK +2
    Abort
  ${EndIf}
FunctionEnd

; An earlier installation into this very folder that still carried the
; plain names: its entry names its uninstaller, so those files were its own.
Function RemoveLegacyFiles
  ReadRegStr $1 HKCU "${UNINSTALL_KEY}" "UninstallString"
  ${If} $1 == '"$INSTDIR\${LEGACY_UNINSTALLER}"'
    Delete "$INSTDIR\${LEGACY_UNINSTALLER}"
    Delete "$INSTDIR\README.txt"
    Delete "$INSTDIR\LICENSE.txt"
  ${EndIf}
FunctionEnd

Section "-${PRODUCT_NAME}" SectionProgram
  SetOutPath "$INSTDIR"
  Call RemoveLegacyFiles
  !insertmacro INSTALLED_FILES INSTALL_FILE
  WriteUninstaller "$INSTDIR\${UNINSTALLER}"
  CreateShortcut "${SHORTCUT}" "$INSTDIR\${PROGRAM_FILE}" "" "$INSTDIR\${PROGRAM_FILE}" 0

  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayName" "${DISPLAY_NAME}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayVersion" "${DISPLAY_VERSION}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "Publisher" "${PUBLISHER}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\${PROGRAM_FILE},0"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\${UNINSTALLER}"'
  WriteRegStr HKCU "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\${UNINSTALLER}" /S'
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoRepair" 1
  ; In KiB: what the installed files take, as the compiler counted them.
  SectionGetSize ${SectionProgram} $0
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "EstimatedSize" $0
SectionEnd

Function un.onInit
  SetShellVarContext current
FunctionEnd

; The user's data and log folders (under the local application data folder,
; named by the identifier) are the user's: the uninstaller leaves them.
Section "Uninstall"
  !insertmacro INSTALLED_FILES REMOVE_FILE
  Delete "$INSTDIR\${UNINSTALLER}"
  ; Only when empty: files the user put there stay, and the folder with them.
  RMDir "$INSTDIR"
  Delete "${SHORTCUT}"
  DeleteRegKey HKCU "${UNINSTALL_KEY}"
SectionEnd

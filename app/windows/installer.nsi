; SPDX-License-Identifier: MIT
; DRAVN's installer for 64-bit Windows, built by scripts/windows-installer.sh,
; which defines VERSION, LICENSE, ICON, OUTFILE and
; the lists of files to install and to remove (FILES, REMOVE) that it
; made from the folder to install.
; /S installs silently; uninstall.exe /S removes exactly what was installed.

; A 64-bit installer, for the 64-bit program: it sees the 64-bit registry
; and $PROGRAMFILES64 as they are.
Target amd64-unicode
!include MUI2.nsh
!include LogicLib.nsh

!define KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\DRAVN"

Name "DRAVN ${VERSION}"
OutFile "${OUTFILE}"
InstallDir "$PROGRAMFILES64\DRAVN"
RequestExecutionLevel admin
SetCompressor /SOLID lzma
BrandingText "DRAVN ${VERSION}"

VIProductVersion "${VERSION}.0"
VIAddVersionKey /LANG=1031 "ProductName" "DRAVN"
VIAddVersionKey /LANG=1031 "ProductVersion" "${VERSION}"
VIAddVersionKey /LANG=1031 "FileVersion" "${VERSION}"
VIAddVersionKey /LANG=1031 "FileDescription" "DRAVN ${VERSION} installieren"
VIAddVersionKey /LANG=1031 "CompanyName" "DRAVN"
VIAddVersionKey /LANG=1031 "LegalCopyright" "MIT-Lizenz"

!define MUI_ICON "${ICON}"
!define MUI_UNICON "${ICON}"
!insertmacro MUI_PAGE_LICENSE "${LICENSE}"
!insertmacro MUI_PAGE_DIRECTORY
!insertmacro MUI_PAGE_INSTFILES
!define MUI_FINISHPAGE_RUN "$INSTDIR\dravn.exe"
!insertmacro MUI_PAGE_FINISH
!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_INSTFILES
!insertmacro MUI_LANGUAGE "German"

Section "DRAVN"
    SetShellVarContext all
    ; An installed version goes first, with its own uninstaller, which
    ; removes exactly its files: nothing of it is left beside the new one.
    ReadRegStr $0 HKLM "${KEY}" "InstallLocation"
    ${If} $0 != ""
    ${AndIf} ${FileExists} "$0\uninstall.exe"
        ExecWait '"$0\uninstall.exe" /S _?=$0'
        Delete "$0\uninstall.exe"
        RMDir "$0"
    ${EndIf}

    !include "${FILES}"

    WriteUninstaller "$INSTDIR\uninstall.exe"
    CreateDirectory "$SMPROGRAMS\DRAVN"
    CreateShortcut "$SMPROGRAMS\DRAVN\DRAVN.lnk" "$INSTDIR\dravn.exe"
    ; The window that lists the ports and assigns COM1 and COM2
    ; (tamix-ports --ask asks the same in a console).
    CreateShortcut "$SMPROGRAMS\DRAVN\Schnittstellen zuordnen.lnk" "$INSTDIR\dravn-ports.exe"

    WriteRegStr HKLM "${KEY}" "DisplayName" "DRAVN"
    WriteRegStr HKLM "${KEY}" "DisplayVersion" "${VERSION}"
    WriteRegStr HKLM "${KEY}" "Publisher" "DRAVN"
    WriteRegStr HKLM "${KEY}" "DisplayIcon" "$INSTDIR\dravn.exe"
    WriteRegStr HKLM "${KEY}" "InstallLocation" "$INSTDIR"
    WriteRegStr HKLM "${KEY}" "UninstallString" '"$INSTDIR\uninstall.exe"'
    WriteRegStr HKLM "${KEY}" "QuietUninstallString" '"$INSTDIR\uninstall.exe" /S'
    WriteRegDWORD HKLM "${KEY}" "NoModify" 1
    WriteRegDWORD HKLM "${KEY}" "NoRepair" 1
SectionEnd

Section "Uninstall"
    SetShellVarContext all
    !include "${REMOVE}"
    Delete "$INSTDIR\uninstall.exe"
    RMDir "$INSTDIR"
    Delete "$SMPROGRAMS\DRAVN\DRAVN.lnk"
    Delete "$SMPROGRAMS\DRAVN\Schnittstellen zuordnen.lnk"
    RMDir "$SMPROGRAMS\DRAVN"
    DeleteRegKey HKLM "${KEY}"
SectionEnd

; SPDX-License-Identifier: MIT
; DRAVN's installer for Windows, built by scripts/windows-installer.sh in two
; passes, for the 64-bit program or the 32-bit one (ARCH x64 or x86). It
; defines ARCH, VERSION, LICENSE, ICON, BITMAP, OUTFILE and the
; lists it made from the folder to install: FILES (the File commands),
; REMOVE (the Delete commands) and INUSE (one InUse line per file).
; The first pass (EXPORT_UNINSTALLER=path) only compiles the uninstaller,
; with its own version resource, and copies it to that path; the second
; (UNINSTALLER=path) builds the installer, which installs that uninstaller
; as a file.
;
; setup.exe /S installs silently, uninstall.exe /S removes exactly what was
; installed. Exit status: 0 done, 2 a file to replace or remove is in use
; (nothing changed), 3 the folder holds another program, 4 a newer DRAVN is
; installed (setup.exe /S /ALLOWDOWNGRADE installs the older one anyway),
; 5 the installed version's uninstaller failed, 6 copying failed (what was
; copied is removed again).

; The installer has the program's bitness, so that it sees the registry and
; the program folder as the program does: a 64-bit one the 64-bit registry
; and $PROGRAMFILES64, a 32-bit one on 64-bit Windows the 32-bit view
; (WOW6432Node) and $PROGRAMFILES (Program Files (x86)). There is one DRAVN
; a machine: each looks for an installed DRAVN in the other view too.
!if "${ARCH}" == "x86"
Target x86-unicode
!define PROGRAM_FILES "$PROGRAMFILES"
!define OTHER_PROGRAM_FILES "$PROGRAMFILES64"
!define OWN_VIEW 32
!define OTHER_VIEW 64
!else
Target amd64-unicode
!define PROGRAM_FILES "$PROGRAMFILES64"
!define OTHER_PROGRAM_FILES "$PROGRAMFILES32"
!define OWN_VIEW 64
!define OTHER_VIEW 32
!endif
; Sharp at 125 and 150 %, as the programs are.
ManifestDPIAware true
ManifestSupportedOS all
!include MUI2.nsh
!include LogicLib.nsh
!include FileFunc.nsh
!include WordFunc.nsh
!include x64.nsh

!define KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\DRAVN"
; A file only DRAVN's folder holds: the folder to install into is empty or
; has it.
!define OWN_FILE "dravn.exe"

Name "DRAVN ${VERSION}"
OutFile "${OUTFILE}"
; An update goes where the installed version is, not where a new install
; would go; /D= still decides.
InstallDir "${PROGRAM_FILES}\DRAVN"
InstallDirRegKey HKLM "${KEY}" "InstallLocation"
RequestExecutionLevel admin
!ifdef EXPORT_UNINSTALLER
; Only the uninstaller of this pass is used.
SetCompress off
!else
SetCompressor /SOLID lzma
!endif
BrandingText "DRAVN ${VERSION}"
; A file that cannot be written ends the install (and .onInstFailed
; removes what was copied) rather than being skipped.
AllowSkipFiles off
; NSIS writes sizes with a decimal point; the directory page says them in
; German in DirectoryShow instead.
SpaceTexts none

VIProductVersion "${VERSION}.0"
VIAddVersionKey /LANG=1031 "ProductName" "DRAVN"
VIAddVersionKey /LANG=1031 "ProductVersion" "${VERSION}"
VIAddVersionKey /LANG=1031 "FileVersion" "${VERSION}"
!ifdef EXPORT_UNINSTALLER
VIAddVersionKey /LANG=1031 "FileDescription" "DRAVN ${VERSION} entfernen"
VIAddVersionKey /LANG=1031 "OriginalFilename" "uninstall.exe"
!else
VIAddVersionKey /LANG=1031 "FileDescription" "DRAVN ${VERSION} installieren"
!endif
VIAddVersionKey /LANG=1031 "CompanyName" "DRAVN"
VIAddVersionKey /LANG=1031 "LegalCopyright" "Copyright (c) 2026 DRAVN developers, MIT-Lizenz"

Var OldDir      ; the installed version's folder, "" when none
Var OldVersion
Var InUse       ; the files in use, one per line
Var Size        ; what the files take, in KiB
Var Copying     ; 1 once files are copied

!define MUI_ICON "${ICON}"
!define MUI_UNICON "${ICON}"
!define MUI_WELCOMEFINISHPAGE_BITMAP "${BITMAP}"
!define MUI_UNWELCOMEFINISHPAGE_BITMAP "${BITMAP}"
; "Abbrechen" asks first; Enter there goes on with the install.
!define MUI_ABORTWARNING
!define MUI_ABORTWARNING_CANCEL_DEFAULT
!define MUI_UNABORTWARNING
!define MUI_UNABORTWARNING_CANCEL_DEFAULT
!insertmacro MUI_PAGE_LICENSE "${LICENSE}"
!define MUI_PAGE_CUSTOMFUNCTION_SHOW DirectoryShow
!define MUI_PAGE_CUSTOMFUNCTION_LEAVE DirectoryLeave
!insertmacro MUI_PAGE_DIRECTORY
!insertmacro MUI_PAGE_INSTFILES
; The installer runs as administrator; DRAVN started from it would run as
; that administrator too, with his %APPDATA% and port file. Explorer starts
; it instead, in the session of the user who is logged on, through the
; Start-menu entry with its working folder.
!define MUI_FINISHPAGE_RUN
!define MUI_FINISHPAGE_RUN_TEXT "DRAVN starten"
!define MUI_FINISHPAGE_RUN_FUNCTION StartAsUser
!insertmacro MUI_PAGE_FINISH
!ifdef EXPORT_UNINSTALLER
!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_INSTFILES
!endif
!insertmacro MUI_LANGUAGE "German"

; Whether the file REL of the folder $R8 is in use: opened by a running
; program (its exe or a DLL it loaded) or held open without sharing. A file
; Windows will not open for writing alone is in use; it is added to $InUse.
!macro InUse REL
    ${If} ${FileExists} "$R8\${REL}"
        System::Call 'kernel32::CreateFileW(w "$R8\${REL}", i 0x40000000, i 0, p 0, i 3, i 0x80, p 0) p .r1 ?e'
        Pop $2
        ${If} $1 == -1
            ${If} $2 = 32     ; ERROR_SHARING_VIOLATION
            ${OrIf} $2 = 33   ; ERROR_LOCK_VIOLATION
                StrCpy $InUse "$InUse$\r$\n    $R8\${REL}"
            ${EndIf}
        ${Else}
            System::Call 'kernel32::CloseHandle(p r1)'
        ${EndIf}
    ${EndIf}
!macroend

; Asks, with pages, until no file in $R8 is in use or the user gives up;
; with /S stops at once. Returns on $0: 1 free, 0 not.
!macro FreeFiles UN
Function ${UN}FreeFiles
    ${Do}
        StrCpy $InUse ""
        !include "${INUSE}"
        ${If} $InUse == ""
            StrCpy $0 1
            Return
        ${EndIf}
        MessageBox MB_RETRYCANCEL|MB_ICONEXCLAMATION \
            "Diese Dateien von DRAVN sind in Gebrauch:$\r$\n$InUse$\r$\n$\r$\nBitte beenden Sie DRAVN, \
„Schnittstellen zuordnen“ und jedes andere Programm, das sie verwendet, und wählen Sie dann „Wiederholen“." \
            /SD IDCANCEL IDRETRY again
        StrCpy $0 0
        Return
        again:
    ${Loop}
FunctionEnd
!macroend

; The German size: "62,3 MB".
!macro SizeText UN
Function ${UN}SizeText ; KiB on $0, the text back on $0
    ${If} $0 < 1024
        StrCpy $0 "$0 KB"
        Return
    ${EndIf}
    IntOp $1 $0 / 1024
    IntOp $2 $0 % 1024
    IntOp $2 $2 * 10
    IntOp $2 $2 / 1024
    ${If} $1 >= 1024
        IntOp $2 $1 % 1024
        IntOp $1 $1 / 1024
        IntOp $2 $2 * 10
        IntOp $2 $2 / 1024
        StrCpy $0 "$1,$2 GB"
        Return
    ${EndIf}
    StrCpy $0 "$1,$2 MB"
FunctionEnd
!macroend

!insertmacro FreeFiles ""
!ifdef EXPORT_UNINSTALLER
!insertmacro FreeFiles "un."
; Copies the finished uninstaller to where the second pass takes it from.
!uninstfinalize 'cp "%1" "${EXPORT_UNINSTALLER}"'
!endif
!insertmacro SizeText ""

; Whether the folder $0 may take DRAVN: it does not exist, is empty, or
; holds DRAVN. Returns on $0: 1 yes, 0 no.
Function FolderFits
    ${IfNot} ${FileExists} "$0\*.*"
        StrCpy $0 1
        Return
    ${EndIf}
    ${If} ${FileExists} "$0\${OWN_FILE}"
        StrCpy $0 1
        Return
    ${EndIf}
    FindFirst $1 $2 "$0\*.*"
    ${DoWhile} $2 != ""
        ${If} $2 != "."
        ${AndIf} $2 != ".."
            FindClose $1
            StrCpy $0 0
            Return
        ${EndIf}
        FindNext $1 $2
    ${Loop}
    FindClose $1
    StrCpy $0 1
FunctionEnd

; The folder $0 without a backslash at its end (but C:\ stays).
Function NoBackslash
    StrCpy $1 $0 1 -1
    StrLen $2 $0
    ${If} $1 == "\"
    ${AndIf} $2 > 3
        StrCpy $0 $0 -1
    ${EndIf}
FunctionEnd

Function .onInit
    SetShellVarContext all
    ReadRegStr $OldDir HKLM "${KEY}" "InstallLocation"
    ReadRegStr $OldVersion HKLM "${KEY}" "DisplayVersion"
    ${IfNot} ${FileExists} "$OldDir\uninstall.exe"
        StrCpy $OldDir ""
    ${EndIf}
    ; DRAVN of the other bitness, on 64-bit Windows: it is replaced as an
    ; older version of this one would be. An update goes where it is unless
    ; /D= says otherwise, or it is in the other bitness's own Program Files
    ; folder: then into this one's.
    ${If} $OldDir == ""
    ${AndIf} ${RunningX64}
        SetRegView ${OTHER_VIEW}
        ReadRegStr $OldDir HKLM "${KEY}" "InstallLocation"
        ReadRegStr $OldVersion HKLM "${KEY}" "DisplayVersion"
        SetRegView ${OWN_VIEW}
        ${IfNot} ${FileExists} "$OldDir\uninstall.exe"
            StrCpy $OldDir ""
        ${EndIf}
        ${If} $INSTDIR == "${PROGRAM_FILES}\DRAVN"
        ${AndIf} $OldDir != ""
        ${AndIf} $OldDir != "${OTHER_PROGRAM_FILES}\DRAVN"
            StrCpy $INSTDIR $OldDir
        ${EndIf}
    ${EndIf}
    ; InstallDirRegKey gives the installed folder with a backslash more.
    StrCpy $0 $OldDir
    Call NoBackslash
    StrCpy $OldDir $0
    StrCpy $0 $INSTDIR
    Call NoBackslash
    StrCpy $INSTDIR $0
    ${If} $OldDir != ""
    ${AndIf} $OldVersion != ""
        ${VersionCompare} "$OldVersion" "${VERSION}" $0
        ${If} $0 = 1
            ${GetParameters} $1
            ClearErrors
            ${GetOptions} $1 "/ALLOWDOWNGRADE" $2
            ${If} ${Errors}
                MessageBox MB_YESNO|MB_ICONQUESTION|MB_DEFBUTTON2 \
                    "Installiert ist DRAVN $OldVersion, eine neuere Version als diese ($\"${VERSION}$\").$\r$\n$\r$\n\
Soll DRAVN $OldVersion durch die ältere Version ${VERSION} ersetzt werden?" /SD IDNO IDYES downgrade
                SetErrorLevel 4
                Quit
                downgrade:
            ${EndIf}
        ${EndIf}
    ${EndIf}
    ; Silently, nothing asks for another folder: the checks of the pages
    ; happen here, before anything is written.
    ${If} ${Silent}
        StrCpy $0 $INSTDIR
        Call FolderFits
        ${If} $0 = 0
            SetErrorLevel 3
            Quit
        ${EndIf}
    ${EndIf}
FunctionEnd

Function DirectoryShow
    SectionGetSize 0 $Size
    StrCpy $0 $Size
    Call SizeText
    FindWindow $1 "#32770" "" $HWNDPARENT
    GetDlgItem $1 $1 1023
    SendMessage $1 ${WM_SETTEXT} 0 "STR:Benötigter Speicherplatz: $0"
    ShowWindow $1 ${SW_SHOW}
FunctionEnd

Function DirectoryLeave
    StrCpy $0 $INSTDIR
    Call FolderFits
    ${If} $0 = 0
        MessageBox MB_OK|MB_ICONEXCLAMATION \
            "Der Ordner „$INSTDIR“ enthält schon Dateien, aber nicht DRAVN.$\r$\n$\r$\n\
DRAVN wird nur in einen leeren Ordner oder über eine vorhandene DRAVN-Installation installiert, damit \
kein anderes Programm beschädigt wird. Bitte wählen Sie einen anderen Ordner."
        Abort
    ${EndIf}
FunctionEnd

Function StartAsUser
    Exec '"$WINDIR\explorer.exe" "$SMPROGRAMS\DRAVN\DRAVN.lnk"'
FunctionEnd

; A failed install leaves nothing: the uninstaller, copied first, removes
; what was copied.
Function .onInstFailed
    ${If} $Copying = 1
    ${AndIf} ${FileExists} "$INSTDIR\uninstall.exe"
        ExecWait '"$INSTDIR\uninstall.exe" /S _?=$INSTDIR' $0
        Delete "$INSTDIR\uninstall.exe"
        RMDir "$INSTDIR"
        MessageBox MB_OK|MB_ICONSTOP \
            "Die Installation ist fehlgeschlagen: Eine Datei ließ sich nicht schreiben. Was schon kopiert war, \
ist wieder entfernt." /SD IDOK
        SetErrorLevel 6
    ${EndIf}
FunctionEnd

Section "DRAVN"
    SetShellVarContext all
    ; Nothing is touched while a file to replace is in use: those of the
    ; folder chosen and, when it is elsewhere, the installed version's.
    StrCpy $R8 $INSTDIR
    Call FreeFiles
    ${If} $0 = 1
    ${AndIf} $OldDir != ""
    ${AndIf} $OldDir != $INSTDIR
        StrCpy $R8 $OldDir
        Call FreeFiles
    ${EndIf}
    ${If} $0 = 0
        DetailPrint "Es wurde nichts geändert."
        SetErrorLevel 2
        Abort
    ${EndIf}

    ; An installed version goes first, with its own uninstaller, which
    ; removes exactly its files: nothing of it is left beside the new one.
    ${If} $OldDir != ""
        ClearErrors
        ExecWait '"$OldDir\uninstall.exe" /S _?=$OldDir' $0
        ${If} ${Errors}
        ${OrIf} $0 <> 0
            MessageBox MB_OK|MB_ICONSTOP \
                "DRAVN $OldVersion in „$OldDir“ ließ sich nicht entfernen (Status $0). Es wurde nichts installiert." \
                /SD IDOK
            DetailPrint "Es wurde nichts geändert."
            SetErrorLevel 5
            Abort
        ${EndIf}
        Delete "$OldDir\uninstall.exe"
        RMDir "$OldDir"
    ${EndIf}

    ; The uninstaller first, so that whatever is copied can be removed.
    SetOutPath "$INSTDIR"
    StrCpy $Copying 1
!ifdef UNINSTALLER
    File "/oname=uninstall.exe" "${UNINSTALLER}"
!else
    WriteUninstaller "$INSTDIR\uninstall.exe"
!endif
    ClearErrors
    !include "${FILES}"
    ${If} ${Errors}
        SetErrorLevel 6
        Abort
    ${EndIf}

    ; The shortcuts' working folder is the current output folder.
    SetOutPath "$INSTDIR"
    CreateDirectory "$SMPROGRAMS\DRAVN"
    CreateShortcut "$SMPROGRAMS\DRAVN\DRAVN.lnk" "$INSTDIR\dravn.exe"
    ; The window that lists the ports and assigns COM1 and COM2
    ; (tamix-ports --ask asks the same in a console).
    CreateShortcut "$SMPROGRAMS\DRAVN\Schnittstellen zuordnen.lnk" "$INSTDIR\dravn-ports.exe"

    SectionGetSize 0 $Size
    WriteRegStr HKLM "${KEY}" "DisplayName" "DRAVN"
    WriteRegStr HKLM "${KEY}" "DisplayVersion" "${VERSION}"
    WriteRegStr HKLM "${KEY}" "Publisher" "DRAVN"
    WriteRegStr HKLM "${KEY}" "DisplayIcon" "$INSTDIR\dravn.exe"
    WriteRegStr HKLM "${KEY}" "InstallLocation" "$INSTDIR"
    WriteRegStr HKLM "${KEY}" "UninstallString" '"$INSTDIR\uninstall.exe"'
    WriteRegStr HKLM "${KEY}" "QuietUninstallString" '"$INSTDIR\uninstall.exe" /S'
    WriteRegDWORD HKLM "${KEY}" "EstimatedSize" $Size
    WriteRegDWORD HKLM "${KEY}" "NoModify" 1
    WriteRegDWORD HKLM "${KEY}" "NoRepair" 1
SectionEnd

!ifdef EXPORT_UNINSTALLER
Function un.onInit
    SetShellVarContext all
FunctionEnd

Section "Uninstall"
    SetShellVarContext all
    StrCpy $R8 $INSTDIR
    Call un.FreeFiles
    ${If} $0 = 0
        DetailPrint "Es wurde nichts entfernt."
        SetErrorLevel 2
        Abort
    ${EndIf}
    !include "${REMOVE}"
    Delete "$INSTDIR\uninstall.exe"
    RMDir "$INSTDIR"
    Delete "$SMPROGRAMS\DRAVN\DRAVN.lnk"
    Delete "$SMPROGRAMS\DRAVN\Schnittstellen zuordnen.lnk"
    RMDir "$SMPROGRAMS\DRAVN"
    DeleteRegKey HKLM "${KEY}"
SectionEnd
!endif

; Installer step after the files are in place: registers the service with the Service Control
; Manager. A failed registration fails the installation (exit code 2 for a silent run) with the
; reason in Service.log. An upgrade keeps the registration it found (stop-service-for-upgrade.nsh
; set $R8) and starts the service again when it ran before ($R9).

; The service's texts are German exactly when the German catalogue lies beside Qelvar.exe: it
; stays there on a German Windows (the language of its user interface) or when the administrator
; chooses German ("/LANGUAGE=de" for a silent installation, "/LANGUAGE=en" for English
; whatever the system's language; asked in an installation with windows). Otherwise it goes, also
; one an older version left.
!include FileFunc.nsh
${GetParameters} $1
ClearErrors
${GetOptions} $1 "/LANGUAGE=" $2
IfErrors qelvar_language_by_system
StrCmp $2 "de" qelvar_german
StrCmp $2 "en" qelvar_english qelvar_language_by_system
qelvar_language_by_system:
System::Call 'kernel32::GetUserDefaultUILanguage() i.r3'
IntOp $3 $3 & 0x3FF  ; the primary language
IntCmp $3 0x07 qelvar_german
MessageBox MB_YESNO|MB_ICONQUESTION "Should the Qelvar service write its messages in German?" /SD IDNO IDYES qelvar_german
qelvar_english:
Delete "$INSTDIR\qelvar.de"
qelvar_german:

StrCmp $R8 "1" qelvar_registered
ExecWait '"$INSTDIR\Qelvar.exe" /INSTALL /SILENT' $0
StrCmp $0 "0" qelvar_registered 0
  MessageBox MB_OK|MB_ICONSTOP "The Qelvar service could not be registered (Qelvar.exe /INSTALL ended with $0). Service.log in the Qelvar data folder says why." /SD IDOK
  SetErrorLevel 2
qelvar_registered:
StrCmp $R9 "1" 0 qelvar_started
; SC_MANAGER_CONNECT; SERVICE_START
System::Call 'advapi32::OpenSCManagerW(p 0, p 0, i 0x0001) p.r1'
System::Call 'advapi32::OpenServiceW(p r1, w "QelvarControl", i 0x0010) p.r2'
System::Call 'advapi32::StartServiceW(p r2, i 0, p 0) i.r4'
StrCmp $4 0 0 +2
  MessageBox MB_OK|MB_ICONEXCLAMATION "The Qelvar service ran before the upgrade but could not be started again: start it in the Services console." /SD IDOK
System::Call 'advapi32::CloseServiceHandle(p r2)'
System::Call 'advapi32::CloseServiceHandle(p r1)'
qelvar_started:

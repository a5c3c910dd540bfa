; Installer step after the files are in place: registers the service with the Service Control
; Manager. A failed registration fails the installation (exit code 2 for a silent run) with the
; reason in Service.log.
ExecWait '"$INSTDIR\Qelvar.exe" /INSTALL /SILENT' $0
StrCmp $0 "0" qelvar_registered 0
  MessageBox MB_OK|MB_ICONSTOP "The Qelvar service could not be registered (Qelvar.exe /INSTALL ended with $0). Service.log in the Qelvar data folder says why." /SD IDOK
  SetErrorLevel 2
qelvar_registered:

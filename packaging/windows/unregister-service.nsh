; Uninstaller step before the files are deleted: stops the service and removes its registration.
ExecWait '"$INSTDIR\Qelvar.exe" /UNINSTALL /SILENT' $0

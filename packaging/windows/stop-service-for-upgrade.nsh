; Installer step before the files are put in place. An upgrade keeps the service's registration
; (its account, whose password was handed to the Service Control Manager alone and is stored
; nowhere else, its start type and its "Environment" value): the service is only stopped, so
; that its files can be replaced, and started again afterwards when it ran
; (register-service.nsh). $R8 says whether the service was registered, $R9 whether it ran; the
; template of the installer uses neither.
StrCpy $R8 "0"
StrCpy $R9 "0"
; SC_MANAGER_CONNECT; SERVICE_QUERY_STATUS | SERVICE_STOP
System::Call 'advapi32::OpenSCManagerW(p 0, p 0, i 0x0001) p.r1'
StrCmp $1 0 qelvar_no_manager
System::Call 'advapi32::OpenServiceW(p r1, w "QelvarControl", i 0x0024) p.r2'
StrCmp $2 0 qelvar_not_registered
StrCpy $R8 "1"
System::Call '*(i 0, i 0, i 0, i 0, i 0, i 0, i 0) p.r3'  ; SERVICE_STATUS
System::Call 'advapi32::QueryServiceStatus(p r2, p r3) i.r4'
System::Call '*$3(i, i .r5)'
; Running (4) or on its way there (2): stop it (SERVICE_CONTROL_STOP) and wait until it has
; stopped (1), at most 120 s; the service ends its daemon as it stops.
StrCmp $5 4 qelvar_ran
StrCmp $5 2 qelvar_ran qelvar_stopped
qelvar_ran:
StrCpy $R9 "1"
System::Call 'advapi32::ControlService(p r2, i 1, p r3) i.r4'
StrCpy $6 0
qelvar_wait:
System::Call 'advapi32::QueryServiceStatus(p r2, p r3) i.r4'
System::Call '*$3(i, i .r5)'
StrCmp $5 1 qelvar_stopped
IntOp $6 $6 + 1
IntCmp $6 600 qelvar_stopped
Sleep 200
Goto qelvar_wait
qelvar_stopped:
System::Free $3
System::Call 'advapi32::CloseServiceHandle(p r2)'
qelvar_not_registered:
System::Call 'advapi32::CloseServiceHandle(p r1)'
qelvar_no_manager:

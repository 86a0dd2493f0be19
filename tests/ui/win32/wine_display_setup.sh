#!/bin/sh
# Prepares the test's Wine prefix for the dialogs: usage: wine_display_setup.sh WINE LOG
#  - Wine draws "MS Shell Dlg" with Tahoma, which has no Chinese glyphs: link a CJK font
#    behind Tahoma so the dialogs' Traditional Chinese texts render;
#  - the virtual display has no window manager: Wine draws captions and frames itself.
# The first Wine program of a session (reg here) starts Wine's desktop and services, which outlive it:
# their output goes to the log, or CTest would wait for them to close its pipe.
wine=${1:?wine loader}
log=${2:?log file}
# Wine's desktop belongs to the display it was started on: a prefix booted without one
# (or on an earlier virtual display) cannot show windows on this one. Start afresh here.
server=${WINESERVER:-$(dirname "$wine")/wineserver64}
"$server" -k >/dev/null 2>&1
"$server" -w >/dev/null 2>&1
{
  "$server" -p &&
  "$wine" reg add 'HKLM\Software\Microsoft\Windows NT\CurrentVersion\FontLink\SystemLink' \
    /v Tahoma /t REG_MULTI_SZ /d 'wqy-microhei.ttc,WenQuanYi Micro Hei' /f &&
  "$wine" reg add 'HKCU\Software\Wine\X11 Driver' /v Decorated /t REG_SZ /d N /f
} </dev/null >"$log" 2>&1
status=$?
cat "$log"
exit $status

// Resource and control ids, shared by the resource script and the C++ code of both
// toolkits. Plain #defines, because the resource compiler reads this file too.
#pragma once

#define IDD_ABOUT 100
#define IDS_ABOUT_MENU 101
#define IDD_MAIN 102
#define IDS_SOCKETS_FAILED 103
#define IDI_APP 128
#define IDC_STATIC -1
#define IDOK_SLEEP 1
#define IDCANCEL_EXIT 2
#define IDC_HIBERNATE 3
#define IDC_SERVER 1000
#define IDC_ID 1001
#define IDC_ACK_PATTERN 1002
#define IDC_SHUTDOWN 1003

// The About item of the system menu: the string table's entry and the Qt dialog's menu.
#define VANTORO_ABOUT_MENU_TEXT "關於 VantoroSample(&A)..."

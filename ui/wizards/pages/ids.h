// Template, control and bitmap ids of the wizards' pages.
#pragma once

// Templates.
#define IDD_PAGE1 129
#define IDD_PAGE2 130
#define IDD_PAGE_FINAL 132
#define IDD_PAGE3 134
#define IDD_PAGE4 135
#define IDD_PAGE5 136
#define IDD_PAGE7 138
#define IDD_PAGE8 149
#define IDD_PAGE9 150
#define IDD_PAGE10 151
#define IDD_PAGE11 152
#define IDD_PAGE12 153
#define IDD_PAGE13 154
#define IDD_PAGE14 155
#define IDD_PAGE15 156
#define IDD_PAGE16 157
#define IDD_PAGE17 158

// The picture of the welcome and completion pages (140 by 200 pixels, 8 bits per pixel, 232 colours).
#define IDB_WIZARD_PICTURE 152

// Controls.
#define IDC_WELCOME_TITLE 1002
#define IDC_FINAL_TITLE 1003
#define IDC_FINAL_BODY 1018
#define IDC_PICTURE 1038

#pragma once
// Accessibility fixes for the gateway's windows.
//
// Buttons that stay pressed (Run, Stop, "Upload to Cloud", "Show Monitor window") run a command
// when clicked. Qt gives a checkable button the one accessible action Toggle, which only flips
// the pressed state; for these buttons both Press and Toggle click the button instead, so a
// screen reader or a test tool runs exactly what a mouse click runs.
class QAbstractButton;
class QTabBar;

// Call before the button is first seen by the accessibility layer (right after creating it).
void ClickOnAccessibleAction(QAbstractButton* button);

// Qt 6.4 reports no tab of a tab bar as selected (only the focused one), so a screen reader
// cannot tell which broker, group or page is shown. A tab bar marked here reports its tabs as
// selectable, the current one as selected, and Press on a tab selects it. Call right after
// creating the bar.
void ReportSelectedTab(QTabBar* bar);

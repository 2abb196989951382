#pragma once
// Pictures of the gateway's windows, painted at run time so no image files need shipping.
#include <QIcon>

// The program's own icon (windows, tray).
QIcon VelmoraIcon();
// A broker with a plus sign.
QIcon AddBrokerIcon();
// "Upload to Cloud": a cloud with an arrow when released (Off), crossed out when pressed (On).
QIcon CloudUpIcon();
// The monitor: a window with log lines.
QIcon MonitorIcon();

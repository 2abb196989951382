#pragma once
#include <QString>

// Where Help finds the operator's manual: Velmora.pdf beside the program (the build tree), else
// ../share/velmora/Velmora.pdf from the program's folder (an installed tree, bin/ beside share/).
// The first when neither is there, so that what cannot be opened says where it was looked for.
QString ManualPdfPath(const QString& programDir);

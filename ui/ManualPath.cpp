/*
 * Finds the manual with two file checks and returns a path even when both fail.
 */
#include "ui/ManualPath.h"

#include <QDir>
#include <QFileInfo>

QString ManualPdfPath(const QString& programDir) {
  const QDir dir(programDir);
  const QString beside = dir.filePath("Velmora.pdf");
  if (QFileInfo::exists(beside)) return beside;
  // From /opt/v/bin this gives /opt/v/share/velmora/Velmora.pdf.
  const QString installed = QDir::cleanPath(dir.filePath("../share/velmora/Velmora.pdf"));
  return QFileInfo::exists(installed) ? installed : beside;
}

#pragma once
// The about box: the program's picture, its file name and three lines of its version table.
// Fills itself once, when created; shown modally each time it is asked for.
#include <QDialog>

class QLabel;
class QPushButton;
struct TVersionInfo;

class TForm6 : public QDialog {
  Q_OBJECT
 public:
  // Filled from this program's file name and version table.
  explicit TForm6(QWidget* parent = nullptr);
  // Filled from the given table (nullptr: none) and program file.
  TForm6(QWidget* parent, const TVersionInfo* info, const QString& programFile);

  // Shows the box modally; returns when "OK", Escape or the close box ends it.
  int ShowModal() { return exec(); }

  // The program file's name without its folder: the file itself, also when started through a link.
  static QString ProgramFileName();

  QLabel* Image1;
  QLabel* RzLabel1;
  QLabel* RzLabel2;
  QLabel* RzLabel3;
  QLabel* RzLabel4;
  QPushButton* Button1;

 private:
  void FormCreate(const TVersionInfo* info, const QString& programFile);
};

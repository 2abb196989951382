#pragma once
// The item dialog: edits one item at a time and can walk down the grid with "OK Next". The main
// window owns the items; the dialog only copies fields and reports each ending through fNoti.
#include <QDialog>
#include <functional>
#include <string>

#include "config/KSCludLdConst.h"
#include "ui/BrowseTags.h"
#include "ui/TItemNotify.h"

class QLineEdit;
class QPushButton;

class TForm4 : public QDialog {
  Q_OBJECT
 public:
  explicit TForm4(QWidget* parent = nullptr);

  // Loads the fields from fItem and shows the dialog modally; true when it was closed with OK.
  bool DoEdit();
  // Shows fItem's fields again (the dialog does so itself after fNoti(mdNext)).
  void LoadItem();
  // Copies the five fields into fItem exactly as typed.
  void SetItem();

  // Points the dialog at the item to edit (not owned; null: none). The main window's editing area
  // calls it before DoEdit and from fNoti(mdNext).
  void PointAt(TMQTTItem* item) { fItem = item; }

  // The item being edited.
  TMQTTItem* fItem = nullptr;
  // The main window's DoneItem.
  TItemNotify fNoti;
  // The tag field's browse; tests put a stand-in here.
  std::function<bool(std::string& text)> fBrowseTags = BrowseTags;

  QLineEdit* RzButtonEdit1;
  QPushButton* RzButtonEdit1Button;
  QLineEdit* RzEdit1;
  QLineEdit* RzEdit2;
  QLineEdit* RzEdit3;
  QLineEdit* RzEdit4;
  QPushButton* RzButton3;
  QPushButton* RzButton1;
  QPushButton* RzButton2;

 public Q_SLOTS:
  void RzButton1Click();  // "OK"
  void RzButton2Click();  // "CANCEL"
  void RzButton3Click();  // "OK Next"
  void RzButtonEdit1ButtonClick();
  // CANCEL, Escape and the close box all end here, so each one tells the main window.
  void reject() override;
};

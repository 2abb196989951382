#pragma once
// The group dialog: name, description, kind, topic, trigger, interval and the two switches.
// Created once and reused; loads the group when it opens, writes back only on OK.
#include <QDialog>

#include "config/KSCludLdConst.h"

class QCheckBox;
class QComboBox;
class QLineEdit;
class QPushButton;
class TClampSpin;

class TForm3 : public QDialog {
  Q_OBJECT
 public:
  explicit TForm3(QWidget* parent = nullptr);

  // Loads the dialog from AGroup and shows it modally. OK stores the fields back and returns true;
  // CANCEL, Escape and the close box return false with AGroup untouched. A kind or trigger outside
  // the lists shows no entry and is kept unless the user picks one.
  bool DoEdit(TMQTTGroup& AGroup);

  // The entries of "Pub/Sub" and "Tiger", each at its enumerator's ordinal.
  static const QStringList& PubSubEntries();
  static const QStringList& TrigerEntries();

  QLineEdit* txtGroupName;
  QLineEdit* txtDesc;
  QComboBox* cmbPubSub;
  QLineEdit* txtTopic;
  QComboBox* cmbTriger;
  TClampSpin* RzSpinEdit1;
  QCheckBox* CheckBox1;
  QCheckBox* CheckBox2;
  QPushButton* Button1;
  QPushButton* Button2;

 public Q_SLOTS:
  // "CANCEL".
  void Button2Click();

 private:
  void Load(const TMQTTGroup& g);
  void Store(TMQTTGroup& g);
};

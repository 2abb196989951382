#pragma once
// The broker dialog: name, kind (the page showing at OK) and the settings of all three kinds.
// Created once and reused; loads the broker when it opens, writes back only on OK.
#include <QDialog>

#include "config/KSCludLdConst.h"

class QCheckBox;
class QHBoxLayout;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;
class QTabWidget;
class TClampSpin;
class TConnectionTest;

class TForm2 : public QDialog {
  Q_OBJECT
 public:
  explicit TForm2(QWidget* parent = nullptr);

  // Loads the dialog from Abroker and shows it modally. OK stores every field exactly as it stands
  // and the kind of the page showing, and returns true; CANCEL, Escape and the close box return
  // false with Abroker untouched.
  bool DoEdit(TBroker& Abroker);

  // A page's button row: a stretch, then "OK" and "CANCEL". A further button belongs at index 1,
  // before "OK".
  QHBoxLayout* ButtonBar(int page) const { return fBars[page]; }

  // Page index of each kind (the enumerator's ordinal).
  static constexpr int kPageCount = 3;

  QLineEdit* RzEdit1;
  QTabWidget* RzPageControl1;
  // "MQTT"
  QLineEdit* MQTTEndpoint;
  TClampSpin* MQTTPort;
  QLineEdit* MQTTUser;
  QLineEdit* MQTTpass;
  QLineEdit* MQTTClientID;
  QLineEdit* MQTTCert;
  QPushButton* Button5;
  QLineEdit* MQTTKey;
  QPushButton* Button6;
  QCheckBox* RzCheckBox1;
  // "AWS"
  QLineEdit* txtAmazonEndpoint;
  QLineEdit* txtAmazonClientId;
  QLineEdit* txtAmazonCertfile;
  QPushButton* btnAmazonCertfile;
  QLineEdit* txtAmazonKeyFile;
  QPushButton* btnAmazonKeyFile;
  // "Azure"
  QLineEdit* txtAzureCS;
  QPushButton* btnAzureCS;
  QLineEdit* txtAzureIoTHub;
  QLineEdit* txtAzureDeviceId;
  QLineEdit* txtAzureSecretKey;
  // Each page's "OK" and "CANCEL", by page index.
  QPushButton* fOK[kPageCount];
  QPushButton* fCancel[kPageCount];
  // Each page's "Test connection" (before its OK), and the box its report shows in, hidden until
  // a test runs.
  QPushButton* fTest[kPageCount];
  QPlainTextEdit* txtTestReport;
  TConnectionTest* fTester;

 public Q_SLOTS:
  // Fills host name, device id and key from the connection string; stores nothing.
  void txtAzureCSButtonClick();
  // One handler for the four browse buttons; the sender decides the field.
  void Button5Click();
  // Every page's "CANCEL".
  void Button2Click();
  // Every page's "Test connection": checks the broker as the page showing stands (as OK would
  // store it) on a worker thread; the report fills txtTestReport.
  void TestConnectionClick();

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void Load(const TBroker& b);
  void Store(TBroker& b);
  void PageChanged(int index);
  void BrowseInto(QLineEdit* field, const QString& caption);
  void AddTestButtons();
  void SetTesting(bool testing);

  QHBoxLayout* fBars[kPageCount];
  const TBroker* fEditing = nullptr;  // during DoEdit: its groups give the topics a test subscribes
};

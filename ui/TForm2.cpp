#include "ui/TForm2.h"

#include <QCheckBox>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTabWidget>
#include <QVBoxLayout>
#include <algorithm>

#include "config/AzureConnStr.h"
#include "ui/TDialogFields.h"
#include "ui/TPrompts.h"

namespace {

// The browse filter as the broker files were always offered (":*.cer" included as it stands).
const char kKeyFilter[] = "KEY (*.key *.pem :*.cer *.crt)";

QLineEdit* NewEdit(QWidget* parent, const char* name, const QString& placeholder, const QString& hint) {
  auto* e = new TOneLineEdit(parent);
  e->setObjectName(name);
  e->setPlaceholderText(placeholder);
  if (!hint.isEmpty()) e->setToolTip(hint);
  e->setMinimumWidth(320);
  return e;
}

QPushButton* NewBrowse(QWidget* parent, const char* name, const QString& label) {
  auto* b = new QPushButton("...", parent);
  b->setObjectName(name);
  b->setAccessibleName("Browse " + label);
  b->setToolTip("Browse " + label);
  b->setFixedWidth(b->fontMetrics().horizontalAdvance("...") + 24);
  return b;
}

// A labelled row; the label is the field's buddy and its accessible name.
void AddRow(QFormLayout* form, const QString& label, QWidget* field, QPushButton* extra = nullptr) {
  auto* l = new QLabel(label, form->parentWidget());
  l->setBuddy(field);
  field->setAccessibleName(label);
  if (!extra) {
    form->addRow(l, field);
    return;
  }
  auto* row = new QHBoxLayout;
  row->setSpacing(4);
  row->addWidget(field, 1);
  row->addWidget(extra);
  form->addRow(l, row);
}

QString Q(const std::string& s) { return QString::fromStdString(s); }
std::string S(const QString& s) { return s.toStdString(); }

}  // namespace

TForm2::TForm2(QWidget* parent) : QDialog(parent) {
  setObjectName("Form2");
  setWindowTitle("Broker");
  setModal(true);

  auto* top = new QVBoxLayout(this);
  top->setSizeConstraint(QLayout::SetFixedSize);

  auto* nameBar = new QFormLayout;
  RzEdit1 = NewEdit(this, "RzEdit1", "<Broker address>", {});
  AddRow(nameBar, "Broker Name", RzEdit1);
  top->addLayout(nameBar);

  RzPageControl1 = new QTabWidget(this);
  RzPageControl1->setObjectName("RzPageControl1");
  top->addWidget(RzPageControl1);

  const char* pageNames[kPageCount] = {"MQTT", "AWS", "Azure"};
  QFormLayout* forms[kPageCount];
  for (int i = 0; i < kPageCount; ++i) {
    auto* page = new QWidget(RzPageControl1);
    page->setObjectName(QString("TabSheet") + pageNames[i]);
    auto* v = new QVBoxLayout(page);
    forms[i] = new QFormLayout;
    forms[i]->setFieldGrowthPolicy(QFormLayout::AllNonFixedFieldsGrow);
    v->addLayout(forms[i]);
    v->addStretch(1);
    RzPageControl1->addTab(page, pageNames[i]);
  }

  // "MQTT"
  {
    QWidget* p = RzPageControl1->widget(0);
    MQTTEndpoint = NewEdit(p, "MQTTEndpoint", "<your mqtt end point>", "Endpoint");
    AddRow(forms[0], "MQTT Endpoint", MQTTEndpoint);
    MQTTPort = new TClampSpin(1, 10000, p);
    MQTTPort->setObjectName("MQTTPort");
    MQTTPort->setToolTip("Port");
    AddRow(forms[0], "MQTT Port", MQTTPort);
    MQTTUser = NewEdit(p, "MQTTUser", {}, {});
    AddRow(forms[0], "Username", MQTTUser);
    MQTTpass = NewEdit(p, "MQTTpass", {}, {});
    MQTTpass->setEchoMode(QLineEdit::Password);
    AddRow(forms[0], "Password", MQTTpass);
    MQTTClientID = NewEdit(p, "MQTTClientID", "<MQTT ClientID>", {});
    AddRow(forms[0], "MQTT ClientId", MQTTClientID);
    MQTTCert = NewEdit(p, "MQTTCert", "<certificate.pem.crt>", {});
    Button5 = NewBrowse(p, "Button5", "MQTT Certfile");
    AddRow(forms[0], "MQTT Certfile", MQTTCert, Button5);
    MQTTKey = NewEdit(p, "MQTTKey", "<private.pem.key>", {});
    Button6 = NewBrowse(p, "Button6", "MQTT KeyFile");
    AddRow(forms[0], "MQTT KeyFile", MQTTKey, Button6);
    RzCheckBox1 = new QCheckBox("Use TLS", p);
    RzCheckBox1->setObjectName("RzCheckBox1");
    forms[0]->addRow(nullptr, RzCheckBox1);
  }
  // "AWS"
  {
    QWidget* p = RzPageControl1->widget(1);
    txtAmazonEndpoint = NewEdit(p, "txtAmazonEndpoint", "<your amazon aws end point>", "Endpoint");
    AddRow(forms[1], "Endpoint", txtAmazonEndpoint);
    txtAmazonClientId = NewEdit(p, "txtAmazonClientId", "<Amazon aws ClientID>", "Client Id");
    AddRow(forms[1], "Client_Id", txtAmazonClientId);
    txtAmazonCertfile = NewEdit(p, "txtAmazonCertfile", "<certificate.pem.crt>", "Cert file");
    btnAmazonCertfile = NewBrowse(p, "btnAmazonCertfile", "Certfile");
    AddRow(forms[1], "Certfile", txtAmazonCertfile, btnAmazonCertfile);
    txtAmazonKeyFile = NewEdit(p, "txtAmazonKeyFile", "<private.pem.key>", "Privae key file");
    btnAmazonKeyFile = NewBrowse(p, "btnAmazonKeyFile", "KeyFile");
    AddRow(forms[1], "KeyFile", txtAmazonKeyFile, btnAmazonKeyFile);
  }
  // "Azure"
  {
    QWidget* p = RzPageControl1->widget(2);
    txtAzureCS = NewEdit(p, "txtAzureCS", "<Azure Connection String>", "Connection String");
    txtAzureCS->setEchoMode(QLineEdit::Password);
    txtAzureCS->installEventFilter(this);
    btnAzureCS = new QPushButton("Apply", p);
    btnAzureCS->setObjectName("btnAzureCS");
    btnAzureCS->setAccessibleName("Apply Connection String");
    btnAzureCS->setToolTip("Fill Host Name, DeviceId and SharedAccessKey from the connection string");
    AddRow(forms[2], "Connection String", txtAzureCS, btnAzureCS);
    txtAzureIoTHub = NewEdit(p, "txtAzureIoTHub", "<Azure IoT Hub>", "host name");
    AddRow(forms[2], "Host Name", txtAzureIoTHub);
    txtAzureDeviceId = NewEdit(p, "txtAzureDeviceId", "<Azure DeviceId>", "Device Id");
    AddRow(forms[2], "DeviceId", txtAzureDeviceId);
    txtAzureSecretKey = NewEdit(p, "txtAzureSecretKey", "<Device Secerty key (SAS)>", "Security key");
    txtAzureSecretKey->setEchoMode(QLineEdit::Password);
    AddRow(forms[2], "SharedAccessKey", txtAzureSecretKey);
  }

  for (int i = 0; i < kPageCount; ++i) {
    QWidget* p = RzPageControl1->widget(i);
    fBars[i] = new QHBoxLayout;
    fBars[i]->addStretch(1);
    fOK[i] = new QPushButton("OK", p);
    fOK[i]->setObjectName(QString("btnOK") + pageNames[i]);
    fCancel[i] = new QPushButton("CANCEL", p);
    fCancel[i]->setObjectName(QString("btnCancel") + pageNames[i]);
    for (QPushButton* b : {fOK[i], fCancel[i]}) b->setMinimumWidth(88);
    fBars[i]->addWidget(fOK[i]);
    fBars[i]->addWidget(fCancel[i]);
    static_cast<QVBoxLayout*>(p->layout())->addLayout(fBars[i]);
    connect(fOK[i], &QPushButton::clicked, this, &QDialog::accept);
    connect(fCancel[i], &QPushButton::clicked, this, &TForm2::Button2Click);
  }

  for (QPushButton* b : {Button5, Button6, btnAmazonCertfile, btnAmazonKeyFile})
    connect(b, &QPushButton::clicked, this, &TForm2::Button5Click);
  connect(btnAzureCS, &QPushButton::clicked, this, &TForm2::txtAzureCSButtonClick);
  connect(RzPageControl1, &QTabWidget::currentChanged, this, &TForm2::PageChanged);
  PageChanged(RzPageControl1->currentIndex());
}

bool TForm2::DoEdit(TBroker& Abroker) {
  Load(Abroker);
  RzEdit1->setFocus();
  if (exec() != QDialog::Accepted) return false;
  Store(Abroker);
  return true;
}

void TForm2::Load(const TBroker& b) {
  RzEdit1->setText(Q(b.fCaption));
  MQTTEndpoint->setText(Q(b.fMQTTEndPoint));
  MQTTClientID->setText(Q(b.fMQTTClientID));
  MQTTPort->setValue(std::clamp<std::int32_t>(b.fMQTTport, 1, 10000));
  MQTTCert->setText(Q(b.fMQTTCert));
  MQTTKey->setText(Q(b.fMQTTKey));
  MQTTUser->setText(Q(b.fMQTTUser));
  MQTTpass->setText(Q(b.fMQTTPass));
  RzCheckBox1->setChecked(b.fMQTTUseTLS);
  txtAmazonEndpoint->setText(Q(b.fAwsEndPoint));
  txtAmazonClientId->setText(Q(b.fAWSClientID));
  txtAmazonCertfile->setText(Q(b.fAWSCert));
  txtAmazonKeyFile->setText(Q(b.fAWSKey));
  txtAzureIoTHub->setText(Q(b.fAzureEndPoint));
  txtAzureDeviceId->setText(Q(b.fAzureDeviceID));
  txtAzureSecretKey->setText(Q(b.fAzureSas));
  // A kind from outside the table (only a hand-made document has one) leaves the last page.
  if (b.fBrokerType < kPageCount) RzPageControl1->setCurrentIndex(b.fBrokerType);
  txtAzureCS->clear();
}

void TForm2::Store(TBroker& b) {
  MQTTPort->interpretText();  // text still being typed counts as left
  b.fMQTTEndPoint = S(MQTTEndpoint->text());
  b.fMQTTClientID = S(MQTTClientID->text());
  b.fMQTTport = MQTTPort->value();
  b.fMQTTCert = S(MQTTCert->text());
  b.fMQTTKey = S(MQTTKey->text());
  b.fMQTTUseTLS = RzCheckBox1->isChecked();
  b.fMQTTUser = S(MQTTUser->text());
  b.fMQTTPass = S(MQTTpass->text());
  b.fCaption = S(RzEdit1->text());
  b.fAwsEndPoint = S(txtAmazonEndpoint->text());
  b.fAWSClientID = S(txtAmazonClientId->text());
  b.fAWSCert = S(txtAmazonCertfile->text());
  b.fAWSKey = S(txtAmazonKeyFile->text());
  b.fAzureEndPoint = S(txtAzureIoTHub->text());
  b.fAzureDeviceID = S(txtAzureDeviceId->text());
  b.fAzureSas = S(txtAzureSecretKey->text());
  b.fBrokerType = static_cast<TMQTTBrokerType>(RzPageControl1->currentIndex());
}

void TForm2::txtAzureCSButtonClick() {
  const TAzureConnStr cs = ParseAzureConnStr(S(txtAzureCS->text()));
  txtAzureIoTHub->setText(Q(cs.fHostName));
  txtAzureDeviceId->setText(Q(cs.fDeviceId));
  txtAzureSecretKey->setText(Q(cs.fSharedAccessKey));
}

void TForm2::Button5Click() {
  const QObject* s = sender();
  if (s == Button5) BrowseInto(MQTTCert, "MQTT Certfile");
  else if (s == Button6) BrowseInto(MQTTKey, "MQTT KeyFile");
  else if (s == btnAmazonCertfile) BrowseInto(txtAmazonCertfile, "Certfile");
  else if (s == btnAmazonKeyFile) BrowseInto(txtAmazonKeyFile, "KeyFile");
}

void TForm2::BrowseInto(QLineEdit* field, const QString& caption) {
  const QString picked = AskOpenFile(this, caption, field->text(), kKeyFilter, "key");
  if (!picked.isEmpty()) field->setText(picked);
}

void TForm2::Button2Click() { reject(); }

bool TForm2::eventFilter(QObject* watched, QEvent* event) {
  // Enter in the connection string applies it rather than closing the dialog with OK.
  if (watched == txtAzureCS && event->type() == QEvent::KeyPress) {
    const int key = static_cast<QKeyEvent*>(event)->key();
    if (key == Qt::Key_Return || key == Qt::Key_Enter) {
      txtAzureCSButtonClick();
      return true;
    }
  }
  return QDialog::eventFilter(watched, event);
}

void TForm2::PageChanged(int index) {
  // Enter presses the OK of the page showing.
  for (int i = 0; i < kPageCount; ++i) fOK[i]->setDefault(i == index);
}

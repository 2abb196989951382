/*
 * Edits one broker's settings in a modal dialog with a page for each of three connection kinds,
 * and can try the settings out before they are kept. DoEdit copies the broker into the widgets
 * through Load, runs the dialog and calls Store after OK, so a cancelled edit leaves the broker as
 * it was. A connection test sends the widgets through the same Store into a temporary broker,
 * whose progress and report appear in a box below the pages. The page index doubles as the stored
 * broker type, so the page order is part of the data format.
 */
#include "ui/TForm2.h"

#include <QCheckBox>
#include <QFontDatabase>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTabWidget>
#include <QVBoxLayout>
#include <algorithm>

#include "config/AzureConnStr.h"
#include "runtime/doctor/ConnectionDoctor.h"
#include "ui/TAccessible.h"
#include "ui/TConnectionTest.h"
#include "ui/TDialogFields.h"
#include "ui/TPrompts.h"

namespace {

// The browse filter as the broker files were always offered (":*.cer" included as it stands).
const char kKeyFilter[] = "KEY (*.key *.pem :*.cer *.crt)";

// Q and S convert between the configuration's UTF-8 std::string and Qt's QString, so non-ASCII
// text survives a trip through Load and Store.
QString Q(const std::string& s) { return QString::fromStdString(s); }
std::string S(const QString& s) { return s.toStdString(); }

}  // namespace

// Builds the widgets in dependency order: pages, their fields, the OK/CANCEL rows, then the test
// buttons, which need those rows. The signals are connected last.
TForm2::TForm2(QWidget* parent) : QDialog(parent) {
  QFormLayout* nameBar = SetUpFixedDialog(this, "Form2", tr("Broker"));
  RzEdit1 = NewTextField(this, "RzEdit1", tr("<Broker address>"));
  AddFieldRow(nameBar, tr("Broker Name"), RzEdit1);

  RzPageControl1 = new QTabWidget(this);
  ReportSelectedTab(RzPageControl1->tabBar());
  RzPageControl1->setObjectName("RzPageControl1");
  layout()->addWidget(RzPageControl1);

  // Position here is the broker type that Load and Store exchange with the configuration: 0 MQTT,
  // 1 AWS, 2 Azure. Reordering the names would make existing documents open on the wrong page. The
  // untranslated names also go into the object names, while the tab titles pass through tr(), so
  // object names don't vary with the language.
  const char* pageNames[kPageCount] = {QT_TR_NOOP("MQTT"), QT_TR_NOOP("AWS"), QT_TR_NOOP("Azure")};
  QFormLayout* forms[kPageCount];
  for (int i = 0; i < kPageCount; ++i) {
    auto* page = new QWidget(RzPageControl1);
    page->setObjectName(QString("TabSheet") + pageNames[i]);
    auto* v = new QVBoxLayout(page);
    forms[i] = new QFormLayout;
    forms[i]->setFieldGrowthPolicy(QFormLayout::AllNonFixedFieldsGrow);
    v->addLayout(forms[i]);
    v->addStretch(1);
    RzPageControl1->addTab(page, tr(pageNames[i]));
  }

  // "MQTT"
  {
    QWidget* p = RzPageControl1->widget(0);
    MQTTEndpoint = NewTextField(p, "MQTTEndpoint", tr("<your mqtt end point>"), tr("Endpoint"));
    AddFieldRow(forms[0], tr("MQTT Endpoint"), MQTTEndpoint);
    MQTTPort = new TClampSpin(1, 10000, p);
    MQTTPort->setObjectName("MQTTPort");
    MQTTPort->setToolTip(tr("Port"));
    AddFieldRow(forms[0], tr("MQTT Port"), MQTTPort);
    MQTTUser = NewTextField(p, "MQTTUser");
    AddFieldRow(forms[0], tr("Username"), MQTTUser);
    MQTTpass = NewTextField(p, "MQTTpass");
    MQTTpass->setEchoMode(QLineEdit::Password);
    AddFieldRow(forms[0], tr("Password"), MQTTpass);
    MQTTClientID = NewTextField(p, "MQTTClientID", tr("<MQTT ClientID>"));
    AddFieldRow(forms[0], tr("MQTT ClientId"), MQTTClientID);
    MQTTCert = NewTextField(p, "MQTTCert", tr("<certificate.pem.crt>"));
    Button5 = NewBrowseButton(p, "Button5", tr("MQTT Certfile"));
    AddFieldRow(forms[0], tr("MQTT Certfile"), MQTTCert, Button5);
    MQTTKey = NewTextField(p, "MQTTKey", tr("<private.pem.key>"));
    Button6 = NewBrowseButton(p, "Button6", tr("MQTT KeyFile"));
    AddFieldRow(forms[0], tr("MQTT KeyFile"), MQTTKey, Button6);
    RzCheckBox1 = new QCheckBox(tr("Use TLS"), p);
    RzCheckBox1->setObjectName("RzCheckBox1");
    forms[0]->addRow(nullptr, RzCheckBox1);
  }
  // "AWS"
  {
    QWidget* p = RzPageControl1->widget(1);
    txtAmazonEndpoint = NewTextField(p, "txtAmazonEndpoint", tr("<your amazon aws end point>"), tr("Endpoint"));
    AddFieldRow(forms[1], tr("Endpoint"), txtAmazonEndpoint);
    txtAmazonClientId = NewTextField(p, "txtAmazonClientId", tr("<Amazon aws ClientID>"), tr("Client Id"));
    AddFieldRow(forms[1], tr("Client_Id"), txtAmazonClientId);
    txtAmazonCertfile = NewTextField(p, "txtAmazonCertfile", tr("<certificate.pem.crt>"), tr("Cert file"));
    btnAmazonCertfile = NewBrowseButton(p, "btnAmazonCertfile", tr("Certfile"));
    AddFieldRow(forms[1], tr("Certfile"), txtAmazonCertfile, btnAmazonCertfile);
    txtAmazonKeyFile = NewTextField(p, "txtAmazonKeyFile", tr("<private.pem.key>"), tr("Privae key file"));
    btnAmazonKeyFile = NewBrowseButton(p, "btnAmazonKeyFile", tr("KeyFile"));
    AddFieldRow(forms[1], tr("KeyFile"), txtAmazonKeyFile, btnAmazonKeyFile);
  }
  // "Azure"
  {
    QWidget* p = RzPageControl1->widget(2);
    txtAzureCS = NewTextField(p, "txtAzureCS", tr("<Azure Connection String>"), tr("Connection String"));
    // The connection string contains the shared access key, so it is masked like the key field
    // itself.
    txtAzureCS->setEchoMode(QLineEdit::Password);
    // Lets eventFilter see Enter before the line edit and the dialog do.
    txtAzureCS->installEventFilter(this);
    btnAzureCS = new QPushButton(tr("Apply"), p);
    btnAzureCS->setObjectName("btnAzureCS");
    btnAzureCS->setAccessibleName(tr("Apply Connection String"));
    btnAzureCS->setToolTip(tr("Fill Host Name, DeviceId and SharedAccessKey from the connection string"));
    AddFieldRow(forms[2], tr("Connection String"), txtAzureCS, btnAzureCS);
    txtAzureIoTHub = NewTextField(p, "txtAzureIoTHub", tr("<Azure IoT Hub>"), tr("host name"));
    AddFieldRow(forms[2], tr("Host Name"), txtAzureIoTHub);
    txtAzureDeviceId = NewTextField(p, "txtAzureDeviceId", tr("<Azure DeviceId>"), tr("Device Id"));
    AddFieldRow(forms[2], tr("DeviceId"), txtAzureDeviceId);
    txtAzureSecretKey = NewTextField(p, "txtAzureSecretKey", tr("<Device Secerty key (SAS)>"), tr("Security key"));
    txtAzureSecretKey->setEchoMode(QLineEdit::Password);
    AddFieldRow(forms[2], tr("SharedAccessKey"), txtAzureSecretKey);
  }

  // A second pass, after the fields of the pages exist: Qt's default tab order follows creation,
  // so Tab goes through a page's fields before its buttons.
  for (int i = 0; i < kPageCount; ++i) {
    QWidget* p = RzPageControl1->widget(i);
    fBars[i] = new QHBoxLayout;
    fBars[i]->addStretch(1);
    fOK[i] = new QPushButton(tr("OK"), p);
    fOK[i]->setObjectName(QString("btnOK") + pageNames[i]);
    fCancel[i] = new QPushButton(tr("CANCEL"), p);
    fCancel[i]->setObjectName(QString("btnCancel") + pageNames[i]);
    for (QPushButton* b : {fOK[i], fCancel[i]}) b->setMinimumWidth(88);
    fBars[i]->addWidget(fOK[i]);
    fBars[i]->addWidget(fCancel[i]);
    // The cast holds because each page was given a QVBoxLayout above. The row lands after the
    // stretch, which keeps the buttons at the page's bottom.
    static_cast<QVBoxLayout*>(p->layout())->addLayout(fBars[i]);
    // Accepting writes nothing by itself; DoEdit stores the fields once exec() has returned.
    connect(fOK[i], &QPushButton::clicked, this, &QDialog::accept);
    connect(fCancel[i], &QPushButton::clicked, this, &TForm2::Button2Click);
  }

  AddTestButtons();

  for (QPushButton* b : {Button5, Button6, btnAmazonCertfile, btnAmazonKeyFile})
    connect(b, &QPushButton::clicked, this, &TForm2::Button5Click);
  connect(btnAzureCS, &QPushButton::clicked, this, &TForm2::txtAzureCSButtonClick);
  connect(RzPageControl1, &QTabWidget::currentChanged, this, &TForm2::PageChanged);
  // The first page became current while the tabs were being added, before the connection above
  // existed, so its OK is made the default by hand.
  PageChanged(RzPageControl1->currentIndex());
}

// Adds what the connection test needs: one tester and one report box shared by the pages, and a
// button in each page's row. Must run after fOK, fCancel and the rows have been created, since it
// takes names and positions from them.
void TForm2::AddTestButtons() {
  fTester = new TConnectionTest(this);
  txtTestReport = new QPlainTextEdit(this);
  txtTestReport->setObjectName("txtTestReport");
  txtTestReport->setAccessibleName(tr("Connection test report"));
  txtTestReport->setReadOnly(true);
  txtTestReport->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
  txtTestReport->setTabChangesFocus(true);
  // Columns line up as on the command line; long lines (what to do, certificate names) wrap at
  // the box's edge so the whole report reads without scrolling sideways.
  txtTestReport->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
  txtTestReport->setLineWrapMode(QPlainTextEdit::WidgetWidth);
  txtTestReport->setWordWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
  const QFontMetrics fm(txtTestReport->font());
  txtTestReport->setMinimumSize(fm.horizontalAdvance(QString(100, 'x')), fm.lineSpacing() * 12);
  txtTestReport->hide();
  layout()->addWidget(txtTestReport);

  for (int i = 0; i < kPageCount; ++i) {
    fTest[i] = new QPushButton(tr("Test connection"), RzPageControl1->widget(i));
    // Derived from the OK button's name, so "btnOKAWS" gives "btnTestAWS".
    fTest[i]->setObjectName(fOK[i]->objectName().replace("btnOK", "btnTest"));
    fTest[i]->setAccessibleName(tr("Test connection"));
    fTest[i]->setToolTip(tr("Check the connection to this broker with the settings as they stand, without saving them"));
    // Index 0 is the stretch, so inserting at 1 puts the test button between it and OK.
    ButtonBar(i)->insertWidget(1, fTest[i]);
    // Tab follows the row: "Test connection", "OK", "CANCEL".
    setTabOrder(fTest[i], fOK[i]);
    setTabOrder(fOK[i], fCancel[i]);
    connect(fTest[i], &QPushButton::clicked, this, &TForm2::TestConnectionClick);
  }
  connect(fTester, &TConnectionTest::Line, txtTestReport, &QPlainTextEdit::appendPlainText);
  // The finished report replaces the lines appended during the test. One trailing newline is cut,
  // as it would show as an empty last line: "a\nb\n" becomes "a\nb".
  connect(fTester, &TConnectionTest::Finished, this, [this](const QString& report) {
    txtTestReport->setPlainText(report.endsWith('\n') ? report.chopped(1) : report);
    SetTesting(false);
  });
  // Closing the dialog in any way ends a test still running.
  connect(this, &QDialog::finished, this, [this] {
    // The finished signal comes before exec() returns in DoEdit, so the test is cancelled before
    // the fields are stored.
    fTester->Cancel();
    SetTesting(false);
  });
}

// Switches the test buttons of all pages together, because they share one tester and one report
// box.
void TForm2::SetTesting(bool testing) {
  for (QPushButton* b : fTest) b->setEnabled(!testing);
}

// Tests the fields as they stand now, using a temporary broker so that the edited one stays
// unchanged until OK.
void TForm2::TestConnectionClick() {
  if (fTester->Running()) return;
  TBroker edited;
  Store(edited);
  // The dialog edits no groups: the topics a run would subscribe to are the edited broker's.
  if (fEditing) {
    // Groups are owned through unique_ptr and can't be copied with the vector, so new ones are
    // made carrying just the type and topic.
    for (const auto& g : fEditing->Groups) {
      auto copy = std::make_unique<TMQTTGroup>();
      copy->fMQTTType = g->fMQTTType;
      copy->fTopic = g->fTopic;
      edited.Groups.push_back(std::move(copy));
    }
  }
  txtTestReport->clear();
  txtTestReport->show();
  // Set before Start, so that a Finished signal arriving during Start would still leave the
  // buttons enabled.
  SetTesting(true);
  fTester->Start(DoctorTarget(edited));
  // The clicked button has just been disabled and can't keep the focus; the report takes it, so
  // the keyboard can scroll it at once.
  txtTestReport->setFocus(Qt::OtherFocusReason);
}

// Returns true when the dialog was accepted and Abroker updated, false when it was left untouched.
// Abroker must outlive the call, as fEditing points to it while the dialog is open.
bool TForm2::DoEdit(TBroker& Abroker) {
  Load(Abroker);
  RzEdit1->setFocus();
  fEditing = &Abroker;
  const bool ok = exec() == QDialog::Accepted;
  fEditing = nullptr;
  if (!ok) return false;
  Store(Abroker);
  return true;
}

// The counterpart of Store: a setting added to one must be added to the other, or it is lost or
// shown stale. Because the dialog object can be reused, it also clears what the previous broker
// left behind, namely the connection string and the test report.
void TForm2::Load(const TBroker& b) {
  RzEdit1->setText(Q(b.fCaption));
  MQTTEndpoint->setText(Q(b.fMQTTEndPoint));
  MQTTClientID->setText(Q(b.fMQTTClientID));
  // Brings the port into the spin box's range: 0 shows as 1, 20000 as 10000, and 1883 stays. OK
  // then stores the value shown.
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
  txtTestReport->clear();
  txtTestReport->hide();
}

// Writes the fields of all three pages, not just the visible one, so settings for the other kinds
// survive a change of type. Groups are not touched, and the connection string itself is not kept.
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

// Splits the connection string into the three fields that Store reads. Each is overwritten with
// the parsed part, whatever it held before.
void TForm2::txtAzureCSButtonClick() {
  const TAzureConnStr cs = ParseAzureConnStr(S(txtAzureCS->text()));
  txtAzureIoTHub->setText(Q(cs.fHostName));
  txtAzureDeviceId->setText(Q(cs.fDeviceId));
  txtAzureSecretKey->setText(Q(cs.fSharedAccessKey));
}

// One slot for the four browse buttons, told apart by sender(). It therefore works only when
// reached through a signal; a direct call matches no button and does nothing.
void TForm2::Button5Click() {
  const QObject* s = sender();
  if (s == Button5) BrowseInto(MQTTCert, tr("MQTT Certfile"));
  else if (s == Button6) BrowseInto(MQTTKey, tr("MQTT KeyFile"));
  else if (s == btnAmazonCertfile) BrowseInto(txtAmazonCertfile, tr("Certfile"));
  else if (s == btnAmazonKeyFile) BrowseInto(txtAmazonKeyFile, tr("KeyFile"));
}

void TForm2::BrowseInto(QLineEdit* field, const QString& caption) {
  const QString picked = AskOpenFile(this, caption, field->text(), kKeyFilter, "key");
  // An empty result leaves the field's current path in place.
  if (!picked.isEmpty()) field->setText(picked);
}

void TForm2::Button2Click() { reject(); }

bool TForm2::eventFilter(QObject* watched, QEvent* event) {
  // Enter in the connection string applies it rather than closing the dialog with OK.
  if (watched == txtAzureCS && event->type() == QEvent::KeyPress) {
    const int key = static_cast<QKeyEvent*>(event)->key();
    if (key == Qt::Key_Return || key == Qt::Key_Enter) {
      txtAzureCSButtonClick();
      // Returning true consumes the key, so it never reaches the dialog, where it would press the
      // default OK.
      return true;
    }
  }
  return QDialog::eventFilter(watched, event);
}

void TForm2::PageChanged(int index) {
  // Enter presses the OK of the page showing.
  for (int i = 0; i < kPageCount; ++i) fOK[i]->setDefault(i == index);
}

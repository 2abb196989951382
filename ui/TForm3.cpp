/*
 * Edits one MQTT group in a modal dialog. The constructor builds the widgets once; each DoEdit
 * then copies the group into them, runs the dialog and copies them back only after it was
 * accepted. The combo boxes hold nothing but texts, and their row number is cast to the stored
 * enumerator, so the order of the entry lists is part of the data format. Widgets keep their
 * contents between calls, which is why Load sets every field.
 */
#include "ui/TForm3.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>
#include <algorithm>

#include "ui/TDialogFields.h"

namespace {

// The ordinal to show: -1 (no entry) for a value the list does not hold.
int Shown(int stored, int count) { return stored < count ? stored : -1; }

}  // namespace

// A text's position is the value kept in fMQTTType: "Publish" is 0, "PublishIIJ" 2, "PublishPy8"
// 10. Reordering or inserting entries would change what stored groups mean.
const QStringList& TForm3::PubSubEntries() {
  static const QStringList entries{"Publish",    "Subscribe",  "PublishIIJ", "PublishPy1",
                                   "PublishPy2", "PublishPy3", "PublishPy4", "PublishPy5",
                                   "PublishPy6", "PublishPy7", "PublishPy8"};
  return entries;
}

const QStringList& TForm3::TrigerEntries() {
  static const QStringList entries{"Periodic Sec",       "Periodic Min",         "Periodic Hour",
                                   "Changed - Change item only", "Changed - all item", "First item changed",
                                   "First item on",      "First item on auto write off"};
  return entries;
}

TForm3::TForm3(QWidget* parent) : QDialog(parent) {
  QFormLayout* form = SetUpFixedDialog(this, "Form3", tr("Group"));

  txtGroupName = NewTextField(this, "txtGroupName");
  AddFieldRow(form, tr("Group Name"), txtGroupName);
  txtDesc = NewTextField(this, "txtDesc");
  AddFieldRow(form, tr("Description"), txtDesc);
  cmbPubSub = new QComboBox(this);
  cmbPubSub->setObjectName("cmbPubSub");
  cmbPubSub->addItems(PubSubEntries());
  // Qt drops down ten rows by default, so the eleven entries would otherwise need scrolling.
  cmbPubSub->setMaxVisibleItems(PubSubEntries().size());
  AddFieldRow(form, tr("Pub/Sub"), cmbPubSub);
  txtTopic = NewTextField(this, "txtTopic", tr("<MQTT Topic>"));
  AddFieldRow(form, tr("Topic"), txtTopic);
  cmbTriger = new QComboBox(this);
  cmbTriger->setObjectName("cmbTriger");
  cmbTriger->addItems(TrigerEntries());
  AddFieldRow(form, tr("Tiger"), cmbTriger);
  RzSpinEdit1 = new TClampSpin(1, 9999, this);
  RzSpinEdit1->setObjectName("RzSpinEdit1");
  AddFieldRow(form, tr("Interval"), RzSpinEdit1);
  CheckBox1 = new QCheckBox(tr("Enable check second tag"), this);
  CheckBox1->setObjectName("CheckBox1");
  // The null label leaves the label column empty and lines the box up with the fields above.
  form->addRow(nullptr, CheckBox1);
  CheckBox2 = new QCheckBox(tr("Subscribe the first time"), this);
  CheckBox2->setObjectName("CheckBox2");
  form->addRow(nullptr, CheckBox2);

  auto* bar = new QHBoxLayout;
  bar->addStretch(1);
  Button1 = new QPushButton(tr("OK"), this);
  Button1->setObjectName("Button1");
  Button1->setDefault(true);
  Button2 = new QPushButton(tr("CANCEL"), this);
  Button2->setObjectName("Button2");
  for (QPushButton* b : {Button1, Button2}) {
    b->setMinimumWidth(88);
    bar->addWidget(b);
  }
  // The unchecked cast relies on SetUpFixedDialog having given the dialog a QVBoxLayout as its top
  // layout.
  static_cast<QVBoxLayout*>(layout())->addLayout(bar);
  // Accepting only ends exec(); DoEdit does the storing afterwards.
  connect(Button1, &QPushButton::clicked, this, &QDialog::accept);
  connect(Button2, &QPushButton::clicked, this, &TForm3::Button2Click);
}

bool TForm3::DoEdit(TMQTTGroup& AGroup) {
  Load(AGroup);
  // The reused dialog would otherwise open with the focus where the last edit left it.
  txtGroupName->setFocus();
  if (exec() != QDialog::Accepted) return false;
  Store(AGroup);
  return true;
}

void TForm3::Load(const TMQTTGroup& g) {
  txtGroupName->setText(QString::fromStdString(g.fCaption));
  txtDesc->setText(QString::fromStdString(g.fDesc));
  txtTopic->setText(QString::fromStdString(g.fTopic));
  cmbPubSub->setCurrentIndex(Shown(g.fMQTTType, cmbPubSub->count()));
  cmbTriger->setCurrentIndex(Shown(g.fTriger, cmbTriger->count()));
  // An interval outside the spin box's range is shown at the nearest limit, and OK then stores
  // that: 0 becomes 1 and 20000 becomes 9999 even if the user never touched the field.
  RzSpinEdit1->setValue(std::clamp<std::int32_t>(g.fInterval, 1, 9999));
  CheckBox1->setChecked(g.fEnableTag);
  CheckBox2->setChecked(g.fbUploadFirst);
}

void TForm3::Store(TMQTTGroup& g) {
  RzSpinEdit1->interpretText();  // text still being typed counts as left
  g.fCaption = txtGroupName->text().toStdString();
  g.fDesc = txtDesc->text().toStdString();
  g.fTopic = txtTopic->text().toStdString();
  // No entry shown: the stored value, which the lists do not hold, stays.
  if (cmbPubSub->currentIndex() >= 0) g.fMQTTType = static_cast<TMQTTClientType>(cmbPubSub->currentIndex());
  // A stored 8, one past the last of the eight triggers, was loaded as index -1, so it survives OK
  // here.
  if (cmbTriger->currentIndex() >= 0) g.fTriger = static_cast<TMQTTTrigerType>(cmbTriger->currentIndex());
  g.fInterval = RzSpinEdit1->value();
  g.fEnableTag = CheckBox1->isChecked();
  g.fbUploadFirst = CheckBox2->isChecked();
}

void TForm3::Button2Click() { reject(); }

/*
 * Edits the item that fItem points at, and can move through several items without closing. Both OK
 * buttons copy the fields into the item before calling fNoti, so the callback sees the new values.
 * For "OK Next" the callback is also the moment to point the dialog at another item, because the
 * fields are reloaded from fItem right after it returns.
 */
#include "ui/TForm4.h"

#include <QFormLayout>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "ui/TDialogFields.h"

TForm4::TForm4(QWidget* parent) : QDialog(parent) {
  QFormLayout* form = SetUpFixedDialog(this, "Form4", tr("Item"));
  RzButtonEdit1 = NewTextField(this, "RzButtonEdit1", tr("<Kestrane Tag>"));
  RzButtonEdit1Button = NewBrowseButton(this, "RzButtonEdit1Button", tr("Kestrane Tag"));
  AddFieldRow(form, tr("Kestrane Tag"), RzButtonEdit1, RzButtonEdit1Button);
  RzEdit1 = NewTextField(this, "RzEdit1", tr("<Item Name>"));
  AddFieldRow(form, tr("Item Name"), RzEdit1);
  RzEdit2 = NewTextField(this, "RzEdit2", tr("<Item Description>"));
  AddFieldRow(form, tr("Description"), RzEdit2);
  RzEdit3 = NewTextField(this, "RzEdit3", tr("<JSON Key>"));
  AddFieldRow(form, tr("JSON Key"), RzEdit3);
  RzEdit4 = NewTextField(this, "RzEdit4");
  AddFieldRow(form, tr("ETC"), RzEdit4);

  auto* bar = new QHBoxLayout;
  bar->addStretch(1);
  RzButton3 = new QPushButton(tr("OK Next"), this);
  RzButton3->setObjectName("RzButton3");
  RzButton1 = new QPushButton(tr("OK"), this);
  RzButton1->setObjectName("RzButton1");
  // Enter in a text field presses this button, although "OK Next" stands before it in the row.
  RzButton1->setDefault(true);
  RzButton2 = new QPushButton(tr("CANCEL"), this);
  RzButton2->setObjectName("RzButton2");
  for (QPushButton* b : {RzButton3, RzButton1, RzButton2}) {
    b->setMinimumWidth(88);
    bar->addWidget(b);
  }
  static_cast<QVBoxLayout*>(layout())->addLayout(bar);

  connect(RzButton1, &QPushButton::clicked, this, &TForm4::RzButton1Click);
  connect(RzButton2, &QPushButton::clicked, this, &TForm4::RzButton2Click);
  connect(RzButton3, &QPushButton::clicked, this, &TForm4::RzButton3Click);
  connect(RzButtonEdit1Button, &QPushButton::clicked, this, &TForm4::RzButtonEdit1ButtonClick);
}

// The result covers only how the dialog ended: after "OK Next" and then "CANCEL" it is false, yet
// the items passed on the way have already been changed.
bool TForm4::DoEdit() {
  LoadItem();
  return exec() == QDialog::Accepted;
}

// Without an item the fields show the values of a default-constructed one. Focus and selection go
// to the tag, so after "OK Next" the user can type the next tag at once.
void TForm4::LoadItem() {
  static const TMQTTItem kNone;
  const TMQTTItem& it = fItem ? *fItem : kNone;
  RzButtonEdit1->setText(QString::fromStdString(it.fKSTAG));
  RzEdit1->setText(QString::fromStdString(it.fCaption));
  RzEdit2->setText(QString::fromStdString(it.fDesc));
  RzEdit3->setText(QString::fromStdString(it.fMQTTTag));
  RzEdit4->setText(QString::fromStdString(it.fETC));
  RzButtonEdit1->setFocus();
  RzButtonEdit1->selectAll();
}

void TForm4::SetItem() {
  if (!fItem) return;
  fItem->fKSTAG = RzButtonEdit1->text().toStdString();
  fItem->fCaption = RzEdit1->text().toStdString();
  fItem->fDesc = RzEdit2->text().toStdString();
  fItem->fMQTTTag = RzEdit3->text().toStdString();
  fItem->fETC = RzEdit4->text().toStdString();
}

void TForm4::RzButton1Click() {
  SetItem();
  if (fNoti) fNoti(mdOK);
  accept();
}

void TForm4::RzButton2Click() { reject(); }

// If the callback leaves fItem as it was, the same item is simply loaded again; if it sets null,
// the fields are reset and a later SetItem does nothing.
void TForm4::RzButton3Click() {
  SetItem();
  if (fNoti) fNoti(mdNext);
  LoadItem();
}

// Notifies before closing, so the callback runs while the dialog is still open. Only the fields
// now showing are dropped.
void TForm4::reject() {
  if (fNoti) fNoti(mdCancel);
  QDialog::reject();
}

// Browsing works on a copy of the text, which reaches the field only when fBrowseTags returns
// true; the item itself changes later, in SetItem.
void TForm4::RzButtonEdit1ButtonClick() {
  std::string text = RzButtonEdit1->text().toStdString();
  if (fBrowseTags && fBrowseTags(text)) RzButtonEdit1->setText(QString::fromStdString(text));
}

#include "ui/TForm4.h"

#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>
#include <cstring>
#include <cwchar>
#include <vector>

#include "ui/BrowseTags.h"
#include "ui/TDialogFields.h"

namespace {

QLineEdit* NewEdit(QWidget* parent, const char* name, const QString& placeholder) {
  auto* e = new TOneLineEdit(parent);
  e->setObjectName(name);
  e->setPlaceholderText(placeholder);
  e->setMinimumWidth(300);
  return e;
}

QLabel* Buddy(QWidget* parent, const QString& text, QWidget* field) {
  auto* l = new QLabel(text, parent);
  l->setBuddy(field);
  field->setAccessibleName(text);
  return l;
}

}  // namespace

TForm4::TForm4(QWidget* parent) : QDialog(parent) {
  setObjectName("Form4");
  setWindowTitle("Item");
  setModal(true);

  auto* top = new QVBoxLayout(this);
  top->setSizeConstraint(QLayout::SetFixedSize);
  auto* form = new QFormLayout;
  form->setFieldGrowthPolicy(QFormLayout::AllNonFixedFieldsGrow);
  top->addLayout(form);

  RzButtonEdit1 = NewEdit(this, "RzButtonEdit1", "<Kestrane Tag>");
  RzButtonEdit1Button = new QPushButton("...", this);
  RzButtonEdit1Button->setObjectName("RzButtonEdit1Button");
  RzButtonEdit1Button->setAccessibleName("Browse Kestrane Tag");
  RzButtonEdit1Button->setToolTip("Browse Kestrane Tag");
  RzButtonEdit1Button->setFixedWidth(RzButtonEdit1Button->fontMetrics().horizontalAdvance("...") + 24);
  auto* tagRow = new QHBoxLayout;
  tagRow->setSpacing(4);
  tagRow->addWidget(RzButtonEdit1, 1);
  tagRow->addWidget(RzButtonEdit1Button);
  form->addRow(Buddy(this, "Kestrane Tag", RzButtonEdit1), tagRow);
  RzEdit1 = NewEdit(this, "RzEdit1", "<Item Name>");
  form->addRow(Buddy(this, "Item Name", RzEdit1), RzEdit1);
  RzEdit2 = NewEdit(this, "RzEdit2", "<Item Description>");
  form->addRow(Buddy(this, "Description", RzEdit2), RzEdit2);
  RzEdit3 = NewEdit(this, "RzEdit3", "<JSON Key>");
  form->addRow(Buddy(this, "JSON Key", RzEdit3), RzEdit3);
  RzEdit4 = NewEdit(this, "RzEdit4", {});
  form->addRow(Buddy(this, "ETC", RzEdit4), RzEdit4);

  auto* bar = new QHBoxLayout;
  bar->addStretch(1);
  RzButton3 = new QPushButton("OK Next", this);
  RzButton3->setObjectName("RzButton3");
  RzButton1 = new QPushButton("OK", this);
  RzButton1->setObjectName("RzButton1");
  RzButton1->setDefault(true);
  RzButton2 = new QPushButton("CANCEL", this);
  RzButton2->setObjectName("RzButton2");
  for (QPushButton* b : {RzButton3, RzButton1, RzButton2}) {
    b->setMinimumWidth(88);
    bar->addWidget(b);
  }
  top->addLayout(bar);

  connect(RzButton1, &QPushButton::clicked, this, &TForm4::RzButton1Click);
  connect(RzButton2, &QPushButton::clicked, this, &TForm4::RzButton2Click);
  connect(RzButton3, &QPushButton::clicked, this, &TForm4::RzButton3Click);
  connect(RzButtonEdit1Button, &QPushButton::clicked, this, &TForm4::RzButtonEdit1ButtonClick);
}

bool TForm4::DoEdit() {
  LoadItem();
  return exec() == QDialog::Accepted;
}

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

void TForm4::RzButton3Click() {
  SetItem();
  if (fNoti) fNoti(mdNext);
  LoadItem();
}

void TForm4::reject() {
  if (fNoti) fNoti(mdCancel);
  QDialog::reject();
}

void TForm4::RzButtonEdit1ButtonClick() {
  std::string text = RzButtonEdit1->text().toStdString();
  if (fBrowseTags && fBrowseTags(text)) RzButtonEdit1->setText(QString::fromStdString(text));
}

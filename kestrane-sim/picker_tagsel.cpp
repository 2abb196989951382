// The tag picker behind libKestaApi.so's TagSel2, in a library of its own (libKestaApiPicker.so)
// so that the client library needs no window libraries on a server. Shown only inside a Qt widget
// application; it opens its own short connection to list the server's tags.
#include <QApplication>
#include <QDialog>
#include <QDialogButtonBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QVBoxLayout>
#include <algorithm>
#include <cctype>
#include <set>

#include "kestrane-sim/common_client.h"
#include "kestrane-sim/lib_export.h"
#include "tagserver/KestaApiD.h"

namespace {

constexpr size_t kBufferText = 65536;  // the buffer is one byte larger, for the terminating 0

// Works byte by byte. The cast matters because std::tolower is undefined for negative values,
// which a plain char above 127 may be.
std::string Lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Splits the caller's text at CR or LF, trims bytes up to and including the space from both ends
// and keeps the rest in lower case. CR LF yields an empty piece, which is dropped: " Pump1
// \r\nPump2" gives pump1 and pump2.
std::set<std::string> PresetNames(const char* buf) {
  const void* nul = std::memchr(buf, 0, kBufferText + 1);
  size_t len = nul ? static_cast<size_t>(static_cast<const char*>(nul) - buf) : kBufferText;
  std::set<std::string> names;
  size_t start = 0;
  // Runs up to and including len, so that a last name without a line end is taken too.
  for (size_t i = 0; i <= len; ++i) {
    if (i == len || buf[i] == '\r' || buf[i] == '\n') {
      size_t b = start, e = i;
      while (b < e && static_cast<unsigned char>(buf[b]) <= ' ') ++b;
      while (e > b && static_cast<unsigned char>(buf[e - 1]) <= ' ') --e;
      if (e > b) names.insert(Lower(std::string(buf + b, e - b)));
      start = i + 1;
    }
  }
  return names;
}

}  // namespace

// Returns 1 after rewriting buf. It returns 0 and leaves buf as it was without a widget
// application, without a tag list from the server, or when the user cancels.
extern "C" KS_EXPORT std::int32_t KestaPickTags(char* buf) {
  if (!buf) return 0;
  auto* app = qobject_cast<QApplication*>(QCoreApplication::instance());
  if (!app) return 0;

  std::vector<ksim::TSyncClient::TTagInfo> tags;
  {
    // The client goes out of scope before the dialog opens, so it does not live for as long as the
    // user takes to choose.
    ksim::TSyncClient cl;
    if (!cl.Connect(ksim::SocketPath()) || !cl.List(tags)) return 0;
  }
  const std::set<std::string> preset = PresetNames(buf);

  QDialog dlg(QApplication::activeWindow());
  dlg.setObjectName("KestaTagPicker");
  dlg.setWindowTitle("Kestrane Tags");
  dlg.resize(420, 520);
  auto* layout = new QVBoxLayout(&dlg);
  auto* filter = new QLineEdit(&dlg);
  filter->setObjectName("txtFilter");
  filter->setPlaceholderText("Filter");
  filter->setClearButtonEnabled(true);
  auto* list = new QListWidget(&dlg);
  list->setObjectName("lstTags");
  list->setSelectionMode(QAbstractItemView::MultiSelection);
  auto* count = new QLabel(&dlg);
  count->setObjectName("lblCount");
  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, &dlg);
  buttons->setObjectName("buttons");
  layout->addWidget(filter);
  layout->addWidget(list);
  layout->addWidget(count);
  layout->addWidget(buttons);

  QListWidgetItem* first = nullptr;
  for (size_t i = 0; i < tags.size(); ++i) {
    const auto& t = tags[i];
    auto* item = new QListWidgetItem(QString::fromLocal8Bit(t.name.data(), static_cast<qsizetype>(t.name.size())), list);
    // The item carries its index in tags, so the name handed back is the server's own bytes and
    // not the converted display text.
    item->setData(Qt::UserRole, static_cast<qulonglong>(i));
    item->setToolTip(t.kata == ksim::kKataText ? "text" : (t.flags & ksim::kFlagByte) ? "byte" : "number");
    if (preset.count(Lower(t.name))) {
      item->setSelected(true);
      if (!first) first = item;
    }
  }
  if (first) list->scrollToItem(first);

  auto updateCount = [list, count] {
    int shown = 0;
    for (int i = 0; i < list->count(); ++i)
      if (!list->item(i)->isHidden()) ++shown;
    count->setText(QString("%1 of %2 tags, %3 selected").arg(shown).arg(list->count()).arg(list->selectedItems().size()));
  };
  // Filtering only hides items. A hidden item stays selected, is still counted as selected and is
  // still returned.
  QObject::connect(filter, &QLineEdit::textChanged, list, [list, updateCount](const QString& text) {
    for (int i = 0; i < list->count(); ++i) {
      QListWidgetItem* item = list->item(i);
      item->setHidden(!text.isEmpty() && !item->text().contains(text, Qt::CaseInsensitive));
    }
    updateCount();
  });
  QObject::connect(list, &QListWidget::itemSelectionChanged, count, updateCount);
  QObject::connect(buttons, &QDialogButtonBox::accepted, &dlg, &QDialog::accept);
  QObject::connect(buttons, &QDialogButtonBox::rejected, &dlg, &QDialog::reject);
  // In multi-selection mode a click toggles an item, so a double click could leave it unselected.
  // Selecting it again puts it in the result.
  QObject::connect(list, &QListWidget::itemDoubleClicked, &dlg, [&dlg, list](QListWidgetItem* item) {
    item->setSelected(true);
    if (!list->selectedItems().isEmpty()) dlg.accept();
  });
  // The preset selection was made before the signals were connected, so the label needs this first
  // call.
  updateCount();
  filter->setFocus();

  if (dlg.exec() != QDialog::Accepted) return 0;

  // Selected names in the server's order, one per line; a name that would not fit whole is left out.
  std::string out;
  for (int i = 0; i < list->count(); ++i) {
    QListWidgetItem* item = list->item(i);
    if (!item->isSelected()) continue;
    const std::string& name = tags[item->data(Qt::UserRole).toULongLong()].name;
    // Each name but the first also needs a line feed. With 65530 bytes in out, a 5-byte name needs
    // 6 and just fits; a 6-byte name does not, and the loop ends there.
    size_t need = name.size() + (out.empty() ? 0 : 1);
    if (out.size() + need > kBufferText) break;
    if (!out.empty()) out += '\n';
    out += name;
  }
  // With nothing selected this writes an empty text and still returns 1. A full 65536 bytes puts
  // the terminating 0 in the buffer's last byte.
  std::memcpy(buf, out.data(), out.size());
  buf[out.size()] = 0;
  return 1;
}

static_assert(std::is_same_v<decltype(&KestaPickTags), PTagSel2>, "KestaPickTags does not match PTagSel2");

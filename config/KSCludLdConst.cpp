/*
 * Tests the values bound to a group's items for change or truth, renders them as text, and builds
 * the starting document. Queries by item go through Bound, which gives null for a bad index or an
 * item without a value. Change tests compare with references that ResetChangeRefs must size first,
 * since SetChangeRef ignores items beyond that size.
 */
#include "config/KSCludLdConst.h"

#include <algorithm>
#include <cmath>

#include "config/ValueFormat.h"

namespace {
bool ValidNumber(double v) { return !std::isnan(v) && !(v > kInvalidNumber); }
}  // namespace

const TKSData1* TMQTTGroup::Bound(int id) const {
  if (id < 0 || static_cast<size_t>(id) >= Items.size()) return nullptr;
  return Items[static_cast<size_t>(id)]->fpKS;
}

bool TMQTTGroup::IsChange(int id) const {
  const TKSData1* v = Bound(id);
  if (!v) return false;
  const auto i = static_cast<size_t>(id);
  switch (v->fType) {
    // Without the validity test a NaN would differ from every reference and count as a change each
    // time.
    case tyDouble: return ValidNumber(v->fDbl) && v->fDbl != ChangeRefNumber(i);
    case tyString: return v->fStr != ChangeRefText(i);
    default: return false;
  }
}

void TMQTTGroup::ResetChangeRefs() {
  size_t n = 0;
  // With 5 items, trChangeAll gets 5 references, trFirst1 gets one and trSec none.
  if (fMQTTType != tySubscrib) {
    switch (fTriger) {
      case trChangeC:
      case trChangeAll: n = Items.size(); break;
      case trFirstC:
      case trFirst1: n = Items.empty() ? 0 : 1; break;
      default: break;
    }
  }
  fDbl0.assign(n, 0.0);
  // assign keeps the old capacity, so shrinking from 100 items to 1 would still hold room for 100.
  if (fDbl0.capacity() > n) fDbl0.shrink_to_fit();
  fStr0.clear();
  fStr0.shrink_to_fit();
}

void TMQTTGroup::ReleaseChangeRefs() {
  std::vector<double>().swap(fDbl0);
  std::vector<std::pair<std::uint32_t, std::string>>().swap(fStr0);
}

namespace {
struct TByItem {
  bool operator()(const std::pair<std::uint32_t, std::string>& e, std::uint32_t id) const { return e.first < id; }
};
}  // namespace

// With texts for items 2 and 5, setting 3 inserts between them, keeping the order the binary
// search needs.
void TMQTTGroup::SetChangeText(size_t id, const std::string& str) {
  const auto key = static_cast<std::uint32_t>(id);
  // Items are sent in order: a new text mostly goes to the end.
  auto pos = (fStr0.empty() || fStr0.back().first < key) ? fStr0.end()
                                                         : std::lower_bound(fStr0.begin(), fStr0.end(), key, TByItem());
  if (pos != fStr0.end() && pos->first == key) {
    if (str.empty()) fStr0.erase(pos);  // absent means ""
    else pos->second = str;
  } else if (!str.empty()) {
    fStr0.emplace(pos, key, str);
  }
}

const std::string& TMQTTGroup::ChangeRefText(size_t id) const {
  // Static because the caller receives a reference that must outlive this call.
  static const std::string kEmpty;
  if (fStr0.empty()) return kEmpty;
  const auto key = static_cast<std::uint32_t>(id);
  auto pos = std::lower_bound(fStr0.begin(), fStr0.end(), key, TByItem());
  return pos != fStr0.end() && pos->first == key ? pos->second : kEmpty;
}

bool TMQTTGroup::IsTrue(int id) const {
  const TKSData1* v = Bound(id);
  return v && v->fType == tyDouble && ValidNumber(v->fDbl) && v->fDbl != 0;
}

std::string TMQTTGroup::GetStr(int id, bool bNone) const {
  const TKSData1* v = Bound(id);
  if (v) {
    if (v->fType == tyDouble) return FormatGeneral(v->fDbl);
    if (v->fType == tyString) {
      if (bNone) return PyLiteral(v->fStr);
      std::string s = "\"";
      AppendJsonEscaped(s, v->fStr);
      s += '"';
      return s;
    }
  }
  // Bound values of other types end here too, not just unbound items.
  return bNone ? "None" : "nil";
}

std::string TMQTTGroup::GetEtc(int id) const {
  // A non-null result also proves the index is in range.
  if (Bound(id)) return Items[static_cast<size_t>(id)]->fETC;
  return "nil";
}

void TBrokers::DoInit() {
  // Clearing first leaves exactly one broker however often this runs.
  Clear();
  auto br = std::make_unique<TBroker>();
  br->fCaption = "Broker1";
  auto gr = std::make_unique<TMQTTGroup>();
  gr->fCaption = "Group1";
  gr->fTopic = gr->fCaption;
  br->Groups.push_back(std::move(gr));
  Brokers.push_back(std::move(br));
}

#include "config/KSCludLdConst.h"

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
  const TMQTTItem& it = *Items[static_cast<size_t>(id)];
  switch (v->fType) {
    case tyDouble: return ValidNumber(v->fDbl) && v->fDbl != it.fDbl0;
    case tyString: return v->fStr != it.fStr0;
    default: return false;
  }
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
  return bNone ? "None" : "nil";
}

std::string TMQTTGroup::GetEtc(int id) const {
  if (Bound(id)) return Items[static_cast<size_t>(id)]->fETC;
  return "nil";
}

void TBrokers::DoInit() {
  Clear();
  auto br = std::make_unique<TBroker>();
  br->fCaption = "Broker1";
  auto gr = std::make_unique<TMQTTGroup>();
  gr->fCaption = "Group1";
  gr->fTopic = gr->fCaption;
  br->Groups.push_back(std::move(gr));
  Brokers.push_back(std::move(br));
}

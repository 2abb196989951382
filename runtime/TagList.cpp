#include "runtime/TagList.h"

#include <algorithm>

#include "config/KSCludLdConst.h"

namespace {
inline unsigned char Fold(unsigned char c) { return (c >= 'a' && c <= 'z') ? static_cast<unsigned char>(c - 32) : c; }
}  // namespace

int CompareText(std::string_view a, std::string_view b) {
  const size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    const unsigned char x = Fold(static_cast<unsigned char>(a[i]));
    const unsigned char y = Fold(static_cast<unsigned char>(b[i]));
    if (x != y) return x < y ? -1 : 1;
  }
  return a.size() == b.size() ? 0 : (a.size() < b.size() ? -1 : 1);
}

void TTagList::Build(const TBrokers& brokers) {
  fNames.clear();
  for (const auto& br : brokers.Brokers)
    for (const auto& gr : br->Groups)
      for (const auto& it : gr->Items)
        if (!it->fKSTAG.empty()) fNames.push_back(it->fKSTAG);
  // Stable sort keeps the first spelling of names that differ only in case in front.
  std::stable_sort(fNames.begin(), fNames.end(),
                   [](const std::string& a, const std::string& b) { return CompareText(a, b) < 0; });
  fNames.erase(std::unique(fNames.begin(), fNames.end(),
                           [](const std::string& a, const std::string& b) { return CompareText(a, b) == 0; }),
               fNames.end());
}

int TTagList::Find(std::string_view name) const {
  auto it = std::lower_bound(fNames.begin(), fNames.end(), name,
                             [](const std::string& a, std::string_view b) { return CompareText(a, b) < 0; });
  if (it == fNames.end() || CompareText(*it, name) != 0) return -1;
  return static_cast<int>(it - fNames.begin());
}

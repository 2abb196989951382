/*
 * Packs the distinct tag names into one sorted text and finds them again by binary search. Build
 * gathers, sorts, thins out and stores the names; Find walks the result. Both go through
 * CompareText, so a change to its order changes sorting and searching together. A new Build can
 * renumber the tags, so positions from an earlier one no longer hold.
 */
#include "runtime/TagList.h"

#include <algorithm>
#include <stdexcept>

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
  // When one name is the start of the other, the shorter comes first: "AB" before "ab1".
  return a.size() == b.size() ? 0 : (a.size() < b.size() ? -1 : 1);
}

void TTagList::Build(const TBrokers& brokers) {
  std::vector<const std::string*> names;
  for (const auto& br : brokers.Brokers)
    for (const auto& gr : br->Groups)
      for (const auto& it : gr->Items)
        if (!it->fKSTAG.empty()) names.push_back(&it->fKSTAG);
  // Stable sort keeps the first spelling of names that differ only in case in front.
  std::stable_sort(names.begin(), names.end(),
                   [](const std::string* a, const std::string* b) { return CompareText(*a, *b) < 0; });
  // unique drops only neighbours, so it depends on the sort above.
  names.erase(std::unique(names.begin(), names.end(),
                          [](const std::string* a, const std::string* b) { return CompareText(*a, *b) == 0; }),
              names.end());
  size_t total = 0;
  for (const std::string* n : names) total += n->size();
  if (total > UINT32_MAX) throw std::length_error("the tag names of the document exceed 4 GiB");
  Clear();
  fText.reserve(total);
  fEnds.reserve(names.size());
  for (const std::string* n : names) {
    fText += *n;
    // "AB" and "C" give the text "ABC" with ends 2 and 3.
    fEnds.push_back(static_cast<std::uint32_t>(fText.size()));
  }
}

int TTagList::Find(std::string_view name) const {
  size_t lo = 0;
  size_t hi = fEnds.size();
  while (lo < hi) {
    const size_t mid = lo + (hi - lo) / 2;
    if (CompareText((*this)[mid], name) < 0) lo = mid + 1;
    else hi = mid;
  }
  if (lo == fEnds.size() || CompareText((*this)[lo], name) != 0) return -1;
  return static_cast<int>(lo);
}

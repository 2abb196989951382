#pragma once
// The run's tag list: every distinct tag name of the configuration, sorted and compared without
// regard to case. A tag's position here is its index in the live value table and in the tag
// server's callbacks.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

class TBrokers;

// Case-insensitive for ASCII letters; other bytes compare as they are (UTF-8 order).
int CompareText(std::string_view a, std::string_view b);

class TTagList {
 public:
  void Clear() {
    std::string().swap(fText);
    std::vector<std::uint32_t>().swap(fEnds);
  }
  // Every non-empty fKSTAG of all items of all groups of all brokers; the first spelling met wins.
  void Build(const TBrokers& brokers);
  // Position of name, or -1.
  int Find(std::string_view name) const;
  size_t size() const { return fEnds.size(); }
  bool empty() const { return fEnds.empty(); }
  std::string_view operator[](size_t i) const {
    const std::uint32_t begin = i ? fEnds[i - 1] : 0;
    return {fText.data() + begin, fEnds[i] - begin};
  }

 private:
  // The names one after the other, and where each ends: a few bytes a tag instead of a string each.
  std::string fText;
  std::vector<std::uint32_t> fEnds;
};

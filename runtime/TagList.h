#pragma once
// The run's tag list: every distinct tag name of the configuration, sorted and compared without
// regard to case. A tag's position here is its index in the live value table and in the tag
// server's callbacks.
#include <string>
#include <string_view>
#include <vector>

class TBrokers;

// Case-insensitive for ASCII letters; other bytes compare as they are (UTF-8 order).
int CompareText(std::string_view a, std::string_view b);

class TTagList {
 public:
  void Clear() { fNames.clear(); }
  // Every non-empty fKSTAG of all items of all groups of all brokers; the first spelling met wins.
  void Build(const TBrokers& brokers);
  // Position of name, or -1.
  int Find(std::string_view name) const;
  size_t size() const { return fNames.size(); }
  bool empty() const { return fNames.empty(); }
  const std::string& operator[](size_t i) const { return fNames[i]; }

 private:
  std::vector<std::string> fNames;
};

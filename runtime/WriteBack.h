#pragma once
// Write-back of received messages: the subscription map of one broker session (JSON key to tag
// slots) and the handler that turns one received JSON object into one batch write.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "config/KSCludLdConst.h"

class TTagList;

// JSON key -> distinct tag slots in the order first added; keys sorted, compared without regard to case.
class TSubsMap {
 public:
  void Clear() {
    fEntries.clear();
    fIndex.clear();
    fFolded.clear();
  }
  // The items of the broker's subscribe groups whose fKSTAG and fMQTTTag are both set.
  void Build(const TBroker& br, const TTagList& tags);
  // The slots of key, or null.
  const std::vector<int>* Find(std::string_view key) const;
  size_t size() const { return fEntries.size(); }
  const std::string& Key(size_t i) const { return fEntries[i].first; }
  const std::vector<int>& Slots(size_t i) const { return fEntries[i].second; }

 private:
  std::vector<std::pair<std::string, std::vector<int>>> fEntries;
  // The lookup per received member: an open-addressed table of the folded keys (ASCII letters
  // upper-cased), hashed while folding so that no key is copied.
  struct TSlot {
    std::uint32_t hash = 0;
    std::uint32_t entry = 0;  // index into fEntries + 1; 0: free
  };
  std::vector<TSlot> fIndex;
  std::vector<std::string> fFolded;  // per entry
};

// A received value text as a number: leading spaces skipped, then [sign] digits [. digits]
// [e|E [sign] digits], "." whatever the locale. Text without leading digits gives 0; trailing
// garbage (12abc) gives the value of the part that converted. *outOfRange is set when the number
// does not fit a double (1e999, 1e-999); the result is then 0 and must not be written. *whole is
// set when the text has that form up to its end (no garbage, no missing digits).
double ConvertNumber(std::string_view text, bool* outOfRange = nullptr, bool* whole = nullptr);

// The unquote rule of received texts: "a""b" -> a"b, "ab"xyz -> ab, ""xyz kept, " -> empty,
// anything not starting with a quote or without a closing one kept.
void UnquoteText(std::string_view text, std::string& out);

// The message handler of one session. Buffers are kept between messages so that a steady stream
// of messages does not allocate.
class TWriteBack {
 public:
  // status, topic, body: one log row of the session.
  using TRowLog = std::function<void(const std::string& s1, const std::string& stop, const std::string& sbody)>;

  // What a member's value was in the message: only numbers reach a numeric tag as they are.
  enum TKind : unsigned char { jkString, jkNumber, jkTrue, jkFalse, jkNull, jkObject, jkArray };
  struct TMember {
    std::string_view key, value;  // value: string content or number token; empty for the others
    TKind kind;
  };

  // Longest text a text tag takes: its length plus one must fit the signed 16-bit count.
  static constexpr size_t kMaxTextBytes = 32766;

  void Handle(const TSubsMap& map, const TKSDatas& datas, const std::string& topic, const std::string& text,
              const TRowLog& log);

  // Where the batch goes: by default KSWrite_LS on the calling thread. A run hands it to its link
  // thread instead, which reports a failed write by member (members: the key of each id).
  using TWriter = std::function<void(const std::vector<std::int32_t>& ids, const std::string& values,
                                     const std::vector<std::string>& members, const std::string& topic)>;
  void SetWriter(TWriter writer) { fWriter = std::move(writer); }

  // What the last message wrote (for tests and benchmarks).
  const std::vector<std::int32_t>& Ids() const { return fIds; }
  const std::string& Values() const { return fValues; }

 private:
  std::string fCopy;  // the payload, parsed in place
  std::vector<TMember> fMembers;
  std::vector<std::pair<size_t, std::string_view>> fMasked;
  std::vector<std::int32_t> fIds;
  std::vector<std::string> fKeys;  // the member of each id
  std::string fValues;
  std::string fText;
  TWriter fWriter;
};

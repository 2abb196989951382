#include "config/DocumentFile.h"

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <rapidjson/reader.h>

namespace {

std::string SysReason() { return std::strerror(errno); }

bool ReadAll(const std::string& path, std::string& bytes, std::string& err) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    err = SysReason();
    return false;
  }
  bytes.clear();
  struct stat st {};
  if (fstat(fd, &st) == 0 && st.st_size > 0) bytes.reserve(static_cast<size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      err = SysReason();
      close(fd);
      return false;
    }
    if (n == 0) break;
    bytes.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  return true;
}

bool SameKey(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
    if (x != y && ((x | 0x20) != (y | 0x20) || (x | 0x20) < 'a' || (x | 0x20) > 'z')) return false;
  }
  return true;
}

// Finds where a problem's object and member are, following the tree as the reader does: member
// names without regard to case, and a later member of the same name winning over an earlier one.
class TPlaceFinder : public rapidjson::BaseReaderHandler<rapidjson::UTF8<>, TPlaceFinder> {
 public:
  TPlaceFinder(const TDocProblem& p, const rapidjson::StringStream& is) : fP(p), fIs(is) {}

  size_t fObjectAt = SIZE_MAX;  // the problem's object
  size_t fKeyAt = SIZE_MAX;     // its member

  bool Default() { return Value(); }
  bool RawNumber(const char*, rapidjson::SizeType, bool) { return Value(); }
  bool String(const char*, rapidjson::SizeType, bool) { return Value(); }
  bool Key(const char* s, rapidjson::SizeType n, bool) {
    fKey.assign(s, n);
    if (!fP.key.empty() && Target() && SameKey(fKey, fP.key)) fKeyAt = fIs.Tell();
    return true;
  }
  bool StartObject() {
    const size_t at = fIs.Tell();
    TRole role = TRole::Other;
    int index = -1;
    if (fStack.empty()) {
      role = TRole::Root;
    } else if (TFrame& up = fStack.back(); up.role == TRole::Brokers || up.role == TRole::Groups ||
                                           up.role == TRole::Items) {
      role = up.role == TRole::Brokers ? TRole::Broker : up.role == TRole::Groups ? TRole::Group : TRole::Item;
      index = up.count++;
    }
    fStack.push_back({role, index, 0});
    if (Target()) {
      // A later object at the same place replaces an earlier one, as when reading.
      fObjectAt = at;
      fKeyAt = SIZE_MAX;
    }
    return true;
  }
  bool EndObject(rapidjson::SizeType) {
    fStack.pop_back();
    return true;
  }
  bool StartArray() {
    TRole role = TRole::Other;
    if (!fStack.empty()) {
      const TRole up = fStack.back().role;
      if (up == TRole::Root && SameKey(fKey, "Brokers")) role = TRole::Brokers;
      else if (up == TRole::Broker && SameKey(fKey, "Groups")) role = TRole::Groups;
      else if (up == TRole::Group && SameKey(fKey, "Items")) role = TRole::Items;
    }
    fStack.push_back({role, -1, 0});
    fKey.clear();
    return true;
  }
  bool EndArray(rapidjson::SizeType) {
    fStack.pop_back();
    return true;
  }

 private:
  enum class TRole : std::uint8_t { Root, Brokers, Broker, Groups, Group, Items, Item, Other };
  struct TFrame {
    TRole role;
    int index;  // position in its list, for brokers, groups and items
    int count;  // elements seen so far, for lists
  };
  bool Value() {
    fKey.clear();
    return true;
  }
  // The innermost frame is the problem's object, reached through the list members.
  bool Target() const {
    const int want[3] = {fP.broker, fP.group, fP.item};
    const int depth = fP.item >= 0 ? 3 : fP.group >= 0 ? 2 : 1;
    // Root, Brokers, Broker[, Groups, Group[, Items, Item]]
    if (fStack.size() != static_cast<size_t>(1 + 2 * depth)) return false;
    for (int k = 0; k < depth; ++k)
      if (fStack[static_cast<size_t>(2 + 2 * k)].index != want[k] ||
          fStack[static_cast<size_t>(2 + 2 * k)].role == TRole::Other)
        return false;
    return true;
  }

  const TDocProblem& fP;
  const rapidjson::StringStream& fIs;
  std::vector<TFrame> fStack;
  std::string fKey;
};

size_t LineOf(std::string_view text, size_t off) {
  size_t line = 1;
  for (size_t i = 0; i < off && i < text.size(); ++i)
    if (text[i] == '\n' || (text[i] == '\r' && (i + 1 >= text.size() || text[i + 1] != '\n'))) ++line;
  return line;
}

}  // namespace

bool ReadDocumentFile(const std::string& path, TBrokers& into, std::string& err, std::string* bytes) {
  std::string text;
  if (!ReadAll(path, text, err)) {
    err = "cannot read the document: " + err;
    return false;
  }
  TBrokers fresh;
  try {
    fresh.LoadFromStream(text);
  } catch (const std::exception& e) {
    err = e.what();
    return false;
  }
  into.Brokers.swap(fresh.Brokers);
  if (bytes) *bytes = std::move(text);
  return true;
}

bool DocumentBytes(const TBrokers& b, std::string& out, std::string& err) {
  try {
    b.SaveToStream(out);
  } catch (const std::exception& e) {
    out.clear();
    err = e.what();
    return false;
  }
  return true;
}

bool WriteDocumentFile(const std::string& path, const TBrokers& b, std::string& err) {
  std::string bytes;
  if (!DocumentBytes(b, bytes, err) || !WriteFileAtomically(path, bytes, err)) {
    err = "cannot write the document: " + err;
    return false;
  }
  return true;
}

bool WriteFileAtomically(const std::string& path, std::string_view bytes, std::string& err) {
  std::string target = path;
  if (char* real = realpath(path.c_str(), nullptr)) {
    target = real;
    std::free(real);
  }
  mode_t mode = 0666;
  struct stat st {};
  const bool existed = stat(target.c_str(), &st) == 0;
  if (existed) {
    mode = st.st_mode & 07777;
  } else {
    mode_t mask = umask(0);
    umask(mask);
    mode &= ~mask;
  }
  std::string tmp = target + ".tmp-XXXXXX";
  int fd = mkstemp(tmp.data());
  if (fd < 0) {
    err = "cannot create a file in its folder: " + SysReason();
    return false;
  }
  // The replacement keeps the owner and group where this process may give them (root may; a user
  // may keep a group of theirs), so a service reading the file through its group still can.
  // Where neither is permitted, the file becomes the writer's, as any editor's save makes it.
  const bool owned = !existed || fchown(fd, st.st_uid, st.st_gid) == 0 ||
                     fchown(fd, static_cast<uid_t>(-1), st.st_gid) == 0;
  (void)owned;
  size_t done = 0;
  bool ok = fchmod(fd, mode) == 0;  // after the owner: a change of owner may clear set-id bits
  while (ok && done < bytes.size()) {
    ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) ok = false;
    else done += static_cast<size_t>(n);
  }
  ok = ok && fsync(fd) == 0;
  if (!ok) err = SysReason();
  if (close(fd) != 0 && ok) {
    err = SysReason();
    ok = false;
  }
  if (ok && rename(tmp.c_str(), target.c_str()) != 0) {
    err = "cannot replace it: " + SysReason();
    ok = false;
  }
  if (!ok) {
    unlink(tmp.c_str());
    return false;
  }
  // The rename is durable only once the folder is on disk too.
  const size_t slash = target.find_last_of('/');
  const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : target.substr(0, slash);
  int dfd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    fsync(dfd);
    close(dfd);
  }
  return true;
}

std::string_view EndpointKey(const TBroker& br) {
  switch (br.fBrokerType) {
    case brkMQTT: return "MQTTEndPoint";
    case brkAWS: return "AwsEndPoint";
    case brkAzure: return "AzureEndPoint";
    default: return {};
  }
}

bool EndpointMissing(const TBroker& br) {
  switch (br.fBrokerType) {
    case brkMQTT: return br.fMQTTEndPoint.empty();
    case brkAWS: return br.fAwsEndPoint.empty();
    case brkAzure: return br.fAzureEndPoint.empty();
    default: return false;
  }
}

std::vector<TDocProblem> CheckDocument(const TBrokers& doc) {
  std::vector<TDocProblem> out;
  for (size_t b = 0; b < doc.Brokers.size(); ++b) {
    const TBroker& br = *doc.Brokers[b];
    if (!EndpointMissing(br)) continue;
    const std::string key(EndpointKey(br));
    out.push_back({br.fCaption + " endpint not set", key + " is empty", static_cast<int>(b), -1, -1, key});
  }
  return out;
}

std::string ProblemPlace(std::string_view bytes, const TDocProblem& p) {
  if (p.broker < 0) return {};
  if (bytes.substr(0, 3) == "\xEF\xBB\xBF") bytes.remove_prefix(3);  // no line break in it
  // The reader needs a NUL after the text and room past it for its 16-byte loads.
  std::string text(bytes);
  text.append(16, '\0');
  rapidjson::StringStream is(text.c_str());
  TPlaceFinder finder(p, is);
  rapidjson::Reader reader;
  // A text that stops parsing part way still tells where the problem is when it came before.
  reader.Parse<rapidjson::kParseIterativeFlag | rapidjson::kParseNumbersAsStringsFlag>(is, finder);
  const size_t at = finder.fKeyAt != SIZE_MAX ? finder.fKeyAt : finder.fObjectAt;
  if (at == SIZE_MAX) return {};
  return "line " + std::to_string(LineOf(bytes, at));
}

// The configuration document: the indented JSON layout (FormatJsonText and the document writer
// share one layout writer), and the all-or-nothing reader.
#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <rapidjson/reader.h>
#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include "config/Document.h"
#include "config/KSCludLdConst.h"
#include "config/Secrets.h"

namespace {

// ---------------------------------------------------------------- layout

constexpr unsigned kParseFlags =
    // Iterative: a deeply nested text (a message body from a broker) must not overflow the stack.
    rapidjson::kParseIterativeFlag | rapidjson::kParseNumbersAsStringsFlag;

// How each byte is written inside a document string: 0 as it stands, 1 as \u00XX, else the
// letter after the reverse solidus. Named: \b \t \n \f \r \" \/ \\; other control
// characters by number, since JSON readers reject them raw; non-ASCII as it stands.
struct TEscapes {
  unsigned char code[256] = {};
  constexpr TEscapes() {
    for (int c = 0; c < 0x20; ++c) code[c] = 1;
    Set('\b', 'b');
    Set('\t', 't');
    Set('\n', 'n');
    Set('\f', 'f');
    Set('\r', 'r');
    Set('"', '"');
    Set('/', '/');
    Set('\\', '\\');
  }
  constexpr void Set(char c, char letter) {
    code[static_cast<unsigned char>(c)] = static_cast<unsigned char>(letter);
  }
};
constexpr TEscapes kEscapes;

// Writes JSON events in the document layout: 4-space indentation, CR LF, one member or element
// per line, a nested value on its key's line, no line break after the root. Writes straight
// into the output's storage; the documents run to tens of megabytes.
class TLayoutWriter {
 public:
  explicit TLayoutWriter(std::string& out) : fOut(out) { fOut.clear(); }
  // Cuts the output to what was written; call it when done.
  void Finish() { fOut.resize(fLen); }
  void Reserve(size_t n) { Need(n); }

  void StartObject() { Open('{'); }
  void EndObject() { Close('}'); }
  void StartArray() { Open('['); }
  void EndArray() { Close(']'); }
  void Key(std::string_view k) {
    NewLine();
    PutString(k);
    Put(": ", 2);
    fAfterKey = true;
  }
  void String(std::string_view s) {
    BeforeValue();
    PutString(s);
  }
  // Numbers and the literals true, false, null, written as given.
  void Raw(std::string_view s) {
    BeforeValue();
    Put(s.data(), s.size());
  }
  // Whole members with a scalar value, for the document writer. keyColon is the key already in
  // its written form: "\"Name\": ".
  void StrMember(std::string_view keyColon, std::string_view v) {
    NewLine();
    Put(keyColon.data(), keyColon.size());
    PutString(v);
  }
  void IntMember(std::string_view keyColon, long long v) {
    NewLine();
    Put(keyColon.data(), keyColon.size());
    char* p = Need(24);
    fLen = static_cast<size_t>(std::to_chars(p, p + 24, v).ptr - fOut.data());
  }
  void BoolMember(std::string_view keyColon, bool v) {
    NewLine();
    Put(keyColon.data(), keyColon.size());
    if (v) Put("true", 4);
    else Put("false", 5);
  }
  void ListMember(std::string_view keyColon) {
    NewLine();
    Put(keyColon.data(), keyColon.size());
    fAfterKey = true;
    StartArray();
  }

 private:
  char* Need(size_t n) {
    if (fOut.size() - fLen < n) fOut.resize(std::max(fOut.size() * 2, fLen + n + 4096));
    return fOut.data() + fLen;
  }
  void Put(const char* s, size_t n) {
    std::memcpy(Need(n), s, n);
    fLen += n;
  }
  void PutString(std::string_view s) {
    static constexpr char hex[] = "0123456789abcdef";
    char* o = Need(s.size() * 6 + 2);
    char* const start = o;
    *o++ = '"';
    for (unsigned char c : s) {
      unsigned char e = kEscapes.code[c];
      if (e == 0) {
        *o++ = static_cast<char>(c);
      } else if (e == 1) {
        std::memcpy(o, "\\u00", 4);
        o[4] = hex[c >> 4];
        o[5] = hex[c & 15];
        o += 6;
      } else {
        o[0] = '\\';
        o[1] = static_cast<char>(e);
        o += 2;
      }
    }
    *o++ = '"';
    fLen += static_cast<size_t>(o - start);
  }
  void Open(char c) {
    BeforeValue();
    Put(&c, 1);
    fCount.push_back(0);
  }
  void Close(char c) {
    fCount.pop_back();
    size_t ind = fCount.size() * 4;
    char* o = Need(ind + 3);
    o[0] = '\r';
    o[1] = '\n';
    Spaces(o + 2, ind);
    o[2 + ind] = c;
    fLen += ind + 3;
  }
  // A value after its key stays on the key's line; an array element starts a line of its own.
  void BeforeValue() {
    if (fAfterKey)
      fAfterKey = false;
    else if (!fCount.empty())
      NewLine();
  }
  void NewLine() {
    size_t ind = fCount.size() * 4;
    char* o = Need(ind + 3);
    char* const start = o;
    if (fCount.back()++ > 0) *o++ = ',';
    o[0] = '\r';
    o[1] = '\n';
    Spaces(o + 2, ind);
    fLen += static_cast<size_t>(o + 2 + ind - start);
  }
  static void Spaces(char* o, size_t n) {
    static const std::string spaces(256, ' ');
    for (; n > spaces.size(); n -= spaces.size(), o += spaces.size()) std::memcpy(o, spaces.data(), spaces.size());
    std::memcpy(o, spaces.data(), n);
  }

  std::string& fOut;
  size_t fLen = 0;                    // bytes written; fOut beyond it is spare room
  std::vector<std::uint32_t> fCount;  // members or elements written so far, per open level
  bool fAfterKey = false;
};

// SAX handler of FormatJsonText: writes every event at once; stops when the root is not an object.
class TFormatHandler : public rapidjson::BaseReaderHandler<rapidjson::UTF8<>, TFormatHandler> {
 public:
  TFormatHandler(std::string& out, size_t sizeHint) : fW(out) { fW.Reserve(sizeHint); }
  void Finish() { fW.Finish(); }
  bool Null() { return Scalar("null"); }
  bool Bool(bool b) { return Scalar(b ? "true" : "false"); }
  bool RawNumber(const char* s, rapidjson::SizeType n, bool) { return Scalar(std::string_view(s, n)); }
  bool String(const char* s, rapidjson::SizeType n, bool) {
    if (!fStarted) return false;
    fW.String(std::string_view(s, n));
    return true;
  }
  bool Key(const char* s, rapidjson::SizeType n, bool) {
    fW.Key(std::string_view(s, n));
    return true;
  }
  bool StartObject() {
    if (++fDepth > kMaxDepth) return false;
    fStarted = true;
    fW.StartObject();
    return true;
  }
  bool EndObject(rapidjson::SizeType) {
    --fDepth;
    fW.EndObject();
    return true;
  }
  bool StartArray() {
    if (!fStarted || ++fDepth > kMaxDepth) return false;
    fW.StartArray();
    return true;
  }
  bool EndArray(rapidjson::SizeType) {
    --fDepth;
    fW.EndArray();
    return true;
  }
  // The indentation grows with the depth, so the text grows with its square: a short message
  // nested thousands deep would become gigabytes. Deeper texts are shown as they came.
  static constexpr size_t kMaxDepth = 1000;

 private:
  bool Scalar(std::string_view s) {
    if (!fStarted) return false;
    fW.Raw(s);
    return true;
  }
  TLayoutWriter fW;
  bool fStarted = false;
  size_t fDepth = 0;
};

// ---------------------------------------------------------------- reading

// Older writers put control characters into strings as they stood; JSON readers refuse them.
// Rewrites such a text with those characters escaped and remembers where each one was, so that
// error positions still refer to the original text.
// The reader needs a NUL after the text, and its SSE2 whitespace skipping loads aligned 16-byte
// blocks that may reach up to 15 bytes past it: give it that much room of its own.
constexpr size_t kPadding = 16;
std::string Terminated(std::string_view text) {
  std::string s;
  s.reserve(text.size() + kPadding);
  s.append(text);
  s.append(kPadding, '\0');
  return s;
}

struct TFixedText {
  std::string text;
  std::vector<size_t> at;  // offsets in `text` just after each inserted escape
};

bool FixRawControls(std::string_view in, TFixedText& fx) {
  static constexpr char hex[] = "0123456789abcdef";
  fx.text.clear();
  fx.at.clear();
  fx.text.reserve(in.size() + 64);
  bool inString = false;
  for (size_t i = 0; i < in.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(in[i]);
    if (inString) {
      if (c == '\\' && i + 1 < in.size()) {
        fx.text += in[i];
        fx.text += in[++i];
        continue;
      }
      if (c == '"') inString = false;
      if (c < 0x20 && c != 0) {
        char u[6] = {'\\', 'u', '0', '0', hex[c >> 4], hex[c & 15]};
        fx.text.append(u, 6);
        fx.at.push_back(fx.text.size());
        continue;
      }
    } else if (c == '"') {
      inString = true;
    }
    fx.text += static_cast<char>(c);
  }
  fx.text.append(kPadding, '\0');
  return !fx.at.empty();
}

size_t OriginalOffset(const TFixedText* fx, size_t off) {
  if (!fx) return off;
  size_t shift = 0;
  for (size_t a : fx->at) {
    if (a > off) break;
    shift += 5;
  }
  return off - shift;
}

// 1-based line and column (in characters) of a byte offset; lines end at LF, CR LF or CR.
std::string Where(std::string_view text, size_t off, bool withColumn) {
  if (off > text.size()) off = text.size();
  size_t line = 1, col = 1;
  for (size_t i = 0; i < off; ++i) {
    char c = text[i];
    if (c == '\n' || (c == '\r' && (i + 1 >= text.size() || text[i + 1] != '\n'))) {
      ++line;
      col = 1;
    } else if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) {
      ++col;
    }
  }
  std::string s = "line " + std::to_string(line);
  if (withColumn) s += ", column " + std::to_string(col);
  return s;
}

const char* SyntaxText(rapidjson::ParseErrorCode e) {
  using namespace rapidjson;
  switch (e) {
    case kParseErrorDocumentEmpty: return "the document is empty";
    case kParseErrorDocumentRootNotSingular: return "more text follows the end of the document";
    case kParseErrorValueInvalid: return "not a valid JSON value here";
    case kParseErrorObjectMissName: return "a member name (a string in double quotes) is missing";
    case kParseErrorObjectMissColon: return "a colon is missing after the member name";
    case kParseErrorObjectMissCommaOrCurlyBracket: return "a comma or '}' is missing after an object member";
    case kParseErrorArrayMissCommaOrSquareBracket: return "a comma or ']' is missing after an array element";
    case kParseErrorStringUnicodeEscapeInvalidHex: return "a \\u escape needs four hexadecimal digits";
    case kParseErrorStringUnicodeSurrogateInvalid: return "a \\u escape holds an unpaired surrogate";
    case kParseErrorStringEscapeInvalid: return "invalid escape in a string";
    case kParseErrorStringMissQuotationMark: return "a string is not closed with a double quote";
    case kParseErrorStringInvalidEncoding: return "invalid UTF-8 in a string";
    case kParseErrorNumberTooBig: return "number too big";
    case kParseErrorNumberMissFraction: return "digits are missing after the decimal point";
    case kParseErrorNumberMissExponent: return "digits are missing in the exponent";
    default: return "the text is not valid JSON";
  }
}

// The exact value of an integer token (plain, with a fraction, or with an exponent), when it is
// a whole number within [lo, hi]. 1.0 and 1e2 are whole; 1.5 and 1e-1 are not.
bool WholeNumber(std::string_view t, long long lo, long long hi, long long& out) {
  size_t i = 0;
  bool neg = i < t.size() && t[i] == '-';
  if (neg) ++i;
  std::string digits;
  long long exp = 0;
  for (; i < t.size() && t[i] >= '0' && t[i] <= '9'; ++i) digits += t[i];
  if (i < t.size() && t[i] == '.')
    for (++i; i < t.size() && t[i] >= '0' && t[i] <= '9'; ++i) {
      digits += t[i];
      --exp;
    }
  if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    bool eneg = i < t.size() && t[i] == '-';
    if (i < t.size() && (t[i] == '-' || t[i] == '+')) ++i;
    long long e = 0;
    for (; i < t.size() && t[i] >= '0' && t[i] <= '9'; ++i)
      if (e < 100000) e = e * 10 + (t[i] - '0');
    exp += eneg ? -e : e;
  }
  size_t first = digits.find_first_not_of('0');
  if (first == std::string::npos) {
    out = 0;
    return lo <= 0 && 0 <= hi;
  }
  digits.erase(0, first);
  while (digits.back() == '0') {
    digits.pop_back();
    ++exp;
  }
  if (exp < 0) return false;  // a fraction remains
  if (static_cast<long long>(digits.size()) + exp > 18) return false;
  long long v = 0;
  for (char d : digits) v = v * 10 + (d - '0');
  for (long long k = 0; k < exp; ++k) v *= 10;
  if (neg) v = -v;
  if (v < lo || v > hi) return false;
  out = v;
  return true;
}

// Strict UTF-8 (no overlong forms, surrogates or values above U+10FFFF). Mostly ASCII, so
// eight bytes are looked at together until a non-ASCII one turns up.
bool ValidUtf8(const char* s, size_t n) {
  const auto* p = reinterpret_cast<const unsigned char*>(s);
  const auto* end = p + n;
  while (p != end) {
    if (end - p >= 8) {
      std::uint64_t w;
      std::memcpy(&w, p, 8);
      if ((w & 0x8080808080808080ull) == 0) {
        p += 8;
        continue;
      }
    }
    unsigned c = *p;
    if (c < 0x80) {
      ++p;
      continue;
    }
    size_t len;
    unsigned cp;
    if (c >= 0xC2 && c <= 0xDF) len = 2, cp = c & 0x1F;
    else if (c >= 0xE0 && c <= 0xEF) len = 3, cp = c & 0x0F;
    else if (c >= 0xF0 && c <= 0xF4) len = 4, cp = c & 0x07;
    else return false;
    if (static_cast<size_t>(end - p) < len) return false;
    for (size_t k = 1; k < len; ++k) {
      if ((p[k] & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (p[k] & 0x3F);
    }
    if ((len == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)))
      return false;
    p += len;
  }
  return true;
}

enum class TKind : std::uint8_t { Str, Secret, Int32, Enum8, Bool, List };

template <const auto& Keys>
void WriteObject(TLayoutWriter& w, const void* object);
class TDirectReader;
template <class Child, const auto& Keys>
bool ReadChildren(TDirectReader& r, void* list);

// One member of a document object: how it is read, checked and written. Each level's table lists
// its members in the order they are written; a new member is one row.
struct TKey {
  std::string_view key;       // as written; read without regard to case
  std::string_view keyColon;  // as written before the value: "\"Key\": "
  TKind kind;                 // decides what the reader accepts and how the value is written
  long long def;              // the created value of numbers, enumerations and flags (strings: "")
  // The field in an object of the table's level: std::string (Str, Secret), std::int32_t, a
  // one-byte enumeration, bool, or the vector of children (List).
  void* (*field)(void* object);
  // List: writes every child of the vector that field gives, with the child level's table.
  void (*writeChildren)(TLayoutWriter& w, const void* list);
  // List: reads the list's elements into that vector with the direct reader (TDirectReader).
  bool (*readChildren)(TDirectReader& r, void* list);
};

// The enumerations are one byte each, so reading and writing treat them alike.
static_assert(sizeof(TMQTTBrokerType) == 1 && sizeof(TMQTTClientType) == 1 && sizeof(TMQTTTrigerType) == 1);

template <class Child, const auto& Keys>
void WriteChildren(TLayoutWriter& w, const void* list) {
  for (const auto& c : *static_cast<const std::vector<std::unique_ptr<Child>>*>(list)) WriteObject<Keys>(w, c.get());
}

#define KEY(T, k, kind, member, def) \
  TKey { k, "\"" k "\": ", TKind::kind, def, [](void* o) -> void* { return &static_cast<T*>(o)->member; }, nullptr, nullptr }
#define LIST(T, k, member, Child, keys)                                                                  \
  TKey {                                                                                                  \
    k, "\"" k "\": ", TKind::List, 0, [](void* o) -> void* { return &static_cast<T*>(o)->member; },       \
        WriteChildren<Child, keys>, ReadChildren<Child, keys>                                              \
  }

constexpr TKey kItemKeys[] = {
    KEY(TMQTTItem, "Caption", Str, fCaption, 0), KEY(TMQTTItem, "Desc", Str, fDesc, 0),
    KEY(TMQTTItem, "MQTTTag", Str, fMQTTTag, 0), KEY(TMQTTItem, "KSTag", Str, fKSTAG, 0),
    KEY(TMQTTItem, "ETC", Str, fETC, 0),
};
constexpr TKey kGroupKeys[] = {
    KEY(TMQTTGroup, "Caption", Str, fCaption, 0),
    KEY(TMQTTGroup, "Desc", Str, fDesc, 0),
    KEY(TMQTTGroup, "MQTTType", Enum8, fMQTTType, tyPublish),
    KEY(TMQTTGroup, "Topic", Str, fTopic, 0),
    KEY(TMQTTGroup, "Triger", Enum8, fTriger, trSec),
    KEY(TMQTTGroup, "Intrerval", Int32, fInterval, 0),
    KEY(TMQTTGroup, "EnableTag", Bool, fEnableTag, false),
    KEY(TMQTTGroup, "UploadFirst", Bool, fbUploadFirst, false),
    LIST(TMQTTGroup, "Items", Items, TMQTTItem, kItemKeys),
};
constexpr TKey kBrokerKeys[] = {
    KEY(TBroker, "Caption", Str, fCaption, 0),
    KEY(TBroker, "BrokerType", Enum8, fBrokerType, brkMQTT),
    KEY(TBroker, "MQTTEndPoint", Str, fMQTTEndPoint, 0),
    KEY(TBroker, "MQTTPort", Int32, fMQTTport, 1883),
    KEY(TBroker, "MQTTCUseTLS", Bool, fMQTTUseTLS, false),
    KEY(TBroker, "MQTTClientID", Str, fMQTTClientID, 0),
    KEY(TBroker, "MQTTCert", Str, fMQTTCert, 0),
    KEY(TBroker, "MQTTKey", Str, fMQTTKey, 0),
    KEY(TBroker, "MQTTUser", Str, fMQTTUser, 0),
    KEY(TBroker, "MQTTPass", Secret, fMQTTPass, 0),
    KEY(TBroker, "AwsEndPoint", Str, fAwsEndPoint, 0),
    KEY(TBroker, "AwsClientID", Str, fAWSClientID, 0),
    KEY(TBroker, "AwsCert", Str, fAWSCert, 0),
    KEY(TBroker, "AwsKey", Str, fAWSKey, 0),
    KEY(TBroker, "AzureEndPoint", Str, fAzureEndPoint, 0),
    KEY(TBroker, "AzureDeviceID", Str, fAzureDeviceID, 0),
    KEY(TBroker, "AzureSas", Secret, fAzureSas, 0),
    LIST(TBroker, "Groups", Groups, TMQTTGroup, kGroupKeys),
};
constexpr TKey kRootKeys[] = {LIST(TBrokers, "Brokers", Brokers, TBroker, kBrokerKeys)};
#undef KEY
#undef LIST

// The members of one object, in the order of its table; unrolled at compile time, so each member
// is written by straight code as if spelt out by hand.
template <const auto& Keys, size_t I>
void WriteMember(TLayoutWriter& w, void* o) {
  constexpr const TKey& k = Keys[I];
  const void* f = k.field(o);
  if constexpr (k.kind == TKind::Str) w.StrMember(k.keyColon, *static_cast<const std::string*>(f));
  else if constexpr (k.kind == TKind::Secret) w.StrMember(k.keyColon, secrets::Protect(*static_cast<const std::string*>(f)));
  else if constexpr (k.kind == TKind::Int32) w.IntMember(k.keyColon, *static_cast<const std::int32_t*>(f));
  else if constexpr (k.kind == TKind::Enum8) w.IntMember(k.keyColon, *static_cast<const std::uint8_t*>(f));
  else if constexpr (k.kind == TKind::Bool) w.BoolMember(k.keyColon, *static_cast<const bool*>(f));
  else {
    w.ListMember(k.keyColon);
    k.writeChildren(w, f);
    w.EndArray();
  }
}

template <const auto& Keys, size_t... I>
void WriteMembers(TLayoutWriter& w, void* o, std::index_sequence<I...>) {
  (WriteMember<Keys, I>(w, o), ...);
}

template <const auto& Keys>
void WriteObject(TLayoutWriter& w, const void* object) {
  w.StartObject();
  // The accessors serve the reader as well; nothing is changed here.
  WriteMembers<Keys>(w, const_cast<void*>(object), std::make_index_sequence<std::size(Keys)>());
  w.EndObject();
}

bool KeyEq(std::string_view a, const char* s, size_t n) {
  if (a.size() != n) return false;
  for (size_t i = 0; i < n; ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(s[i]);
    if (x == y) continue;
    if ((x | 0x20) != (y | 0x20) || (x | 0x20) < 'a' || (x | 0x20) > 'z') return false;
  }
  return true;
}

template <size_t N>
const TKey* Find(const TKey (&table)[N], const char* s, size_t n) {
  for (const TKey& f : table)
    if (KeyEq(f.key, s, n)) return &f;
  return nullptr;
}

// Where in the tree the reader is; each object level knows its parent list.
enum class TLevel : std::uint8_t { Top, Root, Brokers, Broker, Groups, Group, Items, Item, Done };

class TLoadHandler : public rapidjson::BaseReaderHandler<rapidjson::UTF8<>, TLoadHandler> {
 public:
  TLoadHandler(std::vector<std::unique_ptr<TBroker>>& out, const rapidjson::StringStream& is)
      : fOut(out), fIs(is) {}

  std::string fError;       // set when a handler stops the parse
  bool fSawBrokers = false;  // the root held a "Brokers" list: the mark of our own documents
  size_t fErrorOffset = 0;  // offset in the parsed text where the bad value starts

  bool Null() {
    if (fSkip) return true;
    At(4);
    if (Outside()) return Fail("null");  // a list element must be an object
    if (Known()) Recreate();             // null: the field as created, also after an earlier value
    if (Known() && fLevel == TLevel::Root) fSawBrokers = true;
    return Done();
  }
  bool Bool(bool b) {
    if (fSkip) return true;
    At(b ? 4 : 5);
    if (Outside()) return Fail(b ? "true" : "false");
    if (!Known()) return Done();
    if (fField->kind != TKind::Bool) return Fail(b ? "true" : "false");
    *static_cast<bool*>(Field()) = b;
    return Done();
  }
  bool RawNumber(const char* s, rapidjson::SizeType n, bool) {
    if (fSkip) return true;
    At(0);
    if (Outside()) return Fail("a number");
    if (!Known()) return Done();
    std::string_view t(s, n);
    long long v = 0;
    if (fField->kind == TKind::Int32) {
      if (!WholeNumber(t, INT32_MIN, INT32_MAX, v))
        return FailWith("must be a whole number from -2147483648 to 2147483647, not " + std::string(t));
      *static_cast<std::int32_t*>(Field()) = static_cast<std::int32_t>(v);
      return Done();
    }
    if (fField->kind == TKind::Enum8) {
      if (!WholeNumber(t, 0, 255, v)) return FailWith("must be a whole number from 0 to 255, not " + std::string(t));
      *static_cast<std::uint8_t*>(Field()) = static_cast<std::uint8_t>(v);
      return Done();
    }
    return Fail("a number");
  }
  bool String(const char* s, rapidjson::SizeType n, bool) {
    if (fSkip) return true;
    At(0);
    if (Outside()) return Fail("a string");
    if (!Known()) return Done();
    if (fField->kind != TKind::Str && fField->kind != TKind::Secret) return Fail("a string");
    // A hand edit saved in another encoding is named here rather than carried on as broken text.
    if (!ValidUtf8(s, n)) return FailWith("is not valid UTF-8 text; save the document as UTF-8");
    auto* p = static_cast<std::string*>(Field());
    if (fField->kind == TKind::Secret) {
      try {
        *p = secrets::Unprotect(std::string_view(s, n));
      } catch (const secrets::TSecretError& e) {
        return FailWith(std::string("cannot be decrypted: ") + e.what());
      }
    } else {
      p->assign(s, n);
    }
    return Done();
  }
  bool Key(const char* s, rapidjson::SizeType n, bool) {
    if (fSkip) return true;
    switch (fLevel) {
      case TLevel::Root: fField = Find(kRootKeys, s, n); break;
      case TLevel::Broker: fField = Find(kBrokerKeys, s, n); break;
      case TLevel::Group: fField = Find(kGroupKeys, s, n); break;
      default: fField = Find(kItemKeys, s, n); break;
    }
    fPending = true;
    return true;
  }
  bool StartObject() {
    if (fSkip) return ++fSkip, true;
    At(0);
    switch (fLevel) {
      case TLevel::Top: fLevel = TLevel::Root; return true;
      case TLevel::Brokers:
        fOut.push_back(std::make_unique<TBroker>());
        fLevel = TLevel::Broker;
        return true;
      case TLevel::Groups:
        Broker().Groups.push_back(std::make_unique<TMQTTGroup>());
        fLevel = TLevel::Group;
        return true;
      case TLevel::Items:
        Group().Items.push_back(std::make_unique<TMQTTItem>());
        fLevel = TLevel::Item;
        return true;
      default:
        if (!Known()) return fSkip = 1, fPending = false, true;
        return Fail("an object");
    }
  }
  bool EndObject(rapidjson::SizeType) {
    if (fSkip) return --fSkip, true;
    switch (fLevel) {
      case TLevel::Root: fLevel = TLevel::Done; break;
      case TLevel::Broker: fLevel = TLevel::Brokers; break;
      case TLevel::Group: fLevel = TLevel::Groups; break;
      default: fLevel = TLevel::Items; break;
    }
    fPending = false;
    return true;
  }
  bool StartArray() {
    if (fSkip) return ++fSkip, true;
    At(0);
    if (Outside()) return Fail("an array");
    if (!Known()) return fSkip = 1, fPending = false, true;
    if (fField->kind != TKind::List) return Fail("an array");
    // A repeated list member replaces the earlier one, like any other repeated member.
    if (fLevel == TLevel::Root) {
      fOut.clear();
      fSawBrokers = true;
      fLevel = TLevel::Brokers;
    } else if (fLevel == TLevel::Broker) {
      Broker().Groups.clear();
      fLevel = TLevel::Groups;
    } else {
      Group().Items.clear();
      fLevel = TLevel::Items;
    }
    fPending = false;
    return true;
  }
  bool EndArray(rapidjson::SizeType) {
    if (fSkip) return --fSkip, true;
    if (fLevel == TLevel::Brokers) fLevel = TLevel::Root;
    else if (fLevel == TLevel::Groups) fLevel = TLevel::Broker;
    else fLevel = TLevel::Group;
    return true;
  }

 private:
  // A value that is no member: the root itself or a list element, which must be objects.
  bool Outside() const { return fLevel == TLevel::Top || InList(); }
  bool InList() const { return fLevel == TLevel::Brokers || fLevel == TLevel::Groups || fLevel == TLevel::Items; }
  bool Known() const { return fPending && fField; }
  bool Done() {
    fPending = false;
    return true;
  }
  TBroker& Broker() { return *fOut.back(); }
  TMQTTGroup& Group() { return *Broker().Groups.back(); }
  TMQTTItem& Item() { return *Group().Items.back(); }
  void Recreate() {
    switch (fField->kind) {
      case TKind::Str:
      case TKind::Secret: static_cast<std::string*>(Field())->clear(); break;
      case TKind::Int32: *static_cast<std::int32_t*>(Field()) = static_cast<std::int32_t>(fField->def); break;
      case TKind::Enum8: *static_cast<std::uint8_t*>(Field()) = static_cast<std::uint8_t>(fField->def); break;
      case TKind::Bool: *static_cast<bool*>(Field()) = fField->def != 0; break;
      case TKind::List:
        if (fLevel == TLevel::Root) fOut.clear();
        else if (fLevel == TLevel::Broker) Broker().Groups.clear();
        else Group().Items.clear();
        break;
    }
  }
  // The field of the member being read, in the object being read (scalar members only).
  void* Field() {
    void* object = fLevel == TLevel::Broker  ? static_cast<void*>(&Broker())
                   : fLevel == TLevel::Group ? static_cast<void*>(&Group())
                                             : static_cast<void*>(&Item());
    return fField->field(object);
  }

  // Path of the object being read, as a person would find it: Brokers[0].Groups[2].Items[5].
  std::string Path() const {
    if (fLevel == TLevel::Top || fLevel == TLevel::Root) return "the root object";
    if (fLevel == TLevel::Brokers) return "the list \"Brokers\"";
    std::string p = "Brokers[" + std::to_string(fOut.size() - 1) + "]";
    if (fLevel == TLevel::Broker) return p;
    const TBroker& b = *fOut.back();
    if (fLevel == TLevel::Groups) return "the list \"Groups\" of " + p;
    p += ".Groups[" + std::to_string(b.Groups.size() - 1) + "]";
    if (fLevel == TLevel::Group) return p;
    if (fLevel == TLevel::Items) return "the list \"Items\" of " + p;
    return p + ".Items[" + std::to_string(b.Groups.back()->Items.size() - 1) + "]";
  }
  static const char* Expected(TKind k) {
    switch (k) {
      case TKind::Str:
      case TKind::Secret: return "a string";
      case TKind::Int32:
      case TKind::Enum8: return "a number";
      case TKind::Bool: return "true or false";
      default: return "an array";
    }
  }
  bool Fail(const char* found) {
    if (fLevel == TLevel::Top) {
      fError = std::string("the document must be a JSON object, not ") + found;
    } else if (InList()) {
      const char* what = fLevel == TLevel::Brokers ? "a broker" : fLevel == TLevel::Groups ? "a group" : "an item";
      fError = std::string("each element of ") + Path() + " must be an object (" + what + "), not " + found;
    } else {
      return FailWith(std::string("must be ") + Expected(fField->kind) + ", not " + found);
    }
    fErrorOffset = fValueStart;
    return false;
  }
  bool FailWith(const std::string& what) {
    fError = "\"" + std::string(fField->key) + "\" in " + Path() + " " + what;
    fErrorOffset = fValueStart;
    return false;
  }

  std::vector<std::unique_ptr<TBroker>>& fOut;
  const rapidjson::StringStream& fIs;
  TLevel fLevel = TLevel::Top;
  size_t fSkip = 0;                // depth inside a skipped (unknown) member's value
  const TKey* fField = nullptr;    // the member whose value comes next; null for unknown keys
  bool fPending = false;           // a key was read and its value not yet
  // Where the value being handled starts. The reader parses strings and numbers on a copy of the
  // stream and calls StartObject/StartArray before taking the bracket, so during those calls
  // Tell() is still at the value's first character; after a literal it is just past it.
  size_t fValueStart = 0;
  void At(size_t back) { fValueStart = fIs.Tell() - back; }
};

// Reads the document as the writer lays it out, in one pass over the text and without copying
// it: each string goes straight into its field. It gives up on anything else: null, an unknown
// member, a number that is not a plain integer, a \u surrogate, a raw control character, any
// fault. The general reader then reads the text from its start, so what loads and every error
// stay the same; this one only accepts texts that reader accepts, to the same tree.
class TDirectReader {
 public:
  explicit TDirectReader(std::string_view text) : fP(text.data()), fEnd(text.data() + text.size()) {}

  bool ReadRoot(TBrokers& root) {
    Space();
    if (fP == fEnd || *fP != '{' || !ReadObject<kRootKeys>(&root)) return false;
    Space();
    return fP == fEnd && fSawBrokers;
  }

  template <const auto& Keys>
  bool ReadObject(void* object) {
    ++fP;  // '{'
    Space();
    if (fP != fEnd && *fP == '}') return ++fP, true;
    size_t next = 0;
    for (;;) {
      const TKey* f = nullptr;
      // The member the writer puts after the last one, as it writes it ("\"Key\": "), is taken at once.
      if (next < std::size(Keys)) {
        std::string_view kc = Keys[next].keyColon;
        if (static_cast<size_t>(fEnd - fP) >= kc.size() && Starts(fP, kc)) {
          f = &Keys[next];
          fP += kc.size();
        }
      }
      if (!f) {
        const char* k;
        size_t n;
        if (!ReadKey(k, n) || !(f = Find(Keys, k, n))) return false;
        Space();
        if (fP == fEnd || *fP != ':') return false;
        ++fP;
      }
      next = static_cast<size_t>(f - Keys) + 1;
      Space();
      if (!ReadValue(*f, f->field(object))) return false;
      bool closed;
      if (!Separator('}', closed)) return false;
      if (closed) return true;
    }
  }

  template <class Child, const auto& Keys>
  bool ReadList(std::vector<std::unique_ptr<Child>>& list) {
    if constexpr (std::is_same_v<Child, TBroker>) fSawBrokers = true;
    list.clear();  // a repeated list member replaces the earlier one
    ++fP;          // '['
    Space();
    if (fP != fEnd && *fP == ']') return ++fP, true;
    for (;;) {
      if (fP == fEnd || *fP != '{') return false;
      list.push_back(std::unique_ptr<Child>(new Child));  // every member has its initializer
      if (!ReadObject<Keys>(list.back().get())) return false;
      bool closed;
      if (!Separator(']', closed)) return false;
      if (closed) return true;
    }
  }

 private:
  // After an element of an object or a list: its closing bracket, or a comma and the space after
  // it. False for anything else.
  bool Separator(char close, bool& closed) {
    Space();
    if (fP == fEnd || (*fP != close && *fP != ',')) return false;
    closed = *fP++ == close;
    if (!closed) Space();
    return true;
  }

  bool ReadValue(const TKey& f, void* field) {
    if (fP == fEnd) return false;
    switch (f.kind) {
      case TKind::Str: return *fP == '"' && ReadString(*static_cast<std::string*>(field));
      case TKind::Secret:
        if (*fP != '"' || !ReadString(fScratch)) return false;
        try {
          *static_cast<std::string*>(field) = secrets::Unprotect(fScratch);
        } catch (const secrets::TSecretError&) {
          return false;
        }
        return true;
      case TKind::Int32: {
        long long v;
        if (!ReadInteger(INT32_MIN, INT32_MAX, v)) return false;
        *static_cast<std::int32_t*>(field) = static_cast<std::int32_t>(v);
        return true;
      }
      case TKind::Enum8: {
        long long v;
        if (!ReadInteger(0, 255, v)) return false;
        *static_cast<std::uint8_t*>(field) = static_cast<std::uint8_t>(v);
        return true;
      }
      case TKind::Bool:
        if (fEnd - fP >= 4 && std::memcmp(fP, "true", 4) == 0) {
          *static_cast<bool*>(field) = true;
          fP += 4;
          return true;
        }
        if (fEnd - fP >= 5 && std::memcmp(fP, "false", 5) == 0) {
          *static_cast<bool*>(field) = false;
          fP += 5;
          return true;
        }
        return false;
      case TKind::List: return *fP == '[' && f.readChildren(*this, field);
    }
    return false;
  }

  // JSON white space: space, tab, LF, CR. Indentation runs are skipped 16 bytes at a time.
  void Space() {
    if (fP != fEnd && static_cast<unsigned char>(*fP) > ' ') return;
    SpaceRun();
  }
  void SpaceRun() {
#ifdef __SSE2__
    const __m128i sp = _mm_set1_epi8(' '), lf = _mm_set1_epi8('\n'), cr = _mm_set1_epi8('\r'),
                  tab = _mm_set1_epi8('\t');
    while (fEnd - fP >= 16) {
      __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(fP));
      __m128i ws = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(x, sp), _mm_cmpeq_epi8(x, lf)),
                                _mm_or_si128(_mm_cmpeq_epi8(x, cr), _mm_cmpeq_epi8(x, tab)));
      unsigned other = static_cast<unsigned>(_mm_movemask_epi8(ws)) ^ 0xFFFFu;
      if (other) {
        fP += __builtin_ctz(other);
        return;
      }
      fP += 16;
    }
#endif
    while (fP != fEnd && (*fP == ' ' || *fP == '\n' || *fP == '\r' || *fP == '\t')) ++fP;
  }

  // Whether p starts with s (4 bytes or more), in whole words rather than a library call per key.
  static bool Starts(const char* p, std::string_view s) {
    size_t n = s.size();
    if (n < 8) return Word<std::uint32_t>(p, s.data()) && Word<std::uint32_t>(p + n - 4, s.data() + n - 4);
    for (size_t i = 0; i + 8 < n; i += 8)
      if (!Word<std::uint64_t>(p + i, s.data() + i)) return false;
    return Word<std::uint64_t>(p + n - 8, s.data() + n - 8);
  }
  template <class W>
  static bool Word(const char* a, const char* b) {
    W x, y;
    std::memcpy(&x, a, sizeof x);
    std::memcpy(&y, b, sizeof y);
    return x == y;
  }

  // A member name without escapes.
  bool ReadKey(const char*& k, size_t& n) {
    if (fP == fEnd || *fP != '"') return false;
    k = ++fP;
    while (fP != fEnd && *fP != '"') {
      if (*fP == '\\' || static_cast<unsigned char>(*fP) < 0x20) return false;
      ++fP;
    }
    if (fP == fEnd) return false;
    n = static_cast<size_t>(fP++ - k);
    return true;
  }

  // Advances to the first '"', '\\' or control character of a string's text, or to the end; says
  // whether it passed a byte above 0x7F.
  bool ScanPlain() {
    unsigned high = 0;
#ifdef __SSE2__
    const __m128i quote = _mm_set1_epi8('"'), backslash = _mm_set1_epi8('\\'), ctl = _mm_set1_epi8(0x1F);
    while (fEnd - fP >= 16) {
      __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(fP));
      __m128i stop = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(x, quote), _mm_cmpeq_epi8(x, backslash)),
                                  _mm_cmpeq_epi8(_mm_min_epu8(x, ctl), x));  // x <= 0x1F
      unsigned m = static_cast<unsigned>(_mm_movemask_epi8(stop));
      unsigned h = static_cast<unsigned>(_mm_movemask_epi8(x));
      if (m) {
        high |= h & ((m & (0u - m)) - 1);  // the bytes before the stop
        fP += __builtin_ctz(m);
        return high != 0;
      }
      high |= h;
      fP += 16;
    }
#endif
    for (; fP != fEnd; ++fP) {
      unsigned char c = static_cast<unsigned char>(*fP);
      if (c == '"' || c == '\\' || c < 0x20) break;
      high |= c & 0x80u;
    }
    return high != 0;
  }

  static int Hex(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }

  // A string value, decoded straight into out; it must be valid UTF-8 like the general reader's.
  bool ReadString(std::string& out) {
    const char* start = ++fP;  // '"'
    bool high = ScanPlain();
    if (fP == fEnd) return false;
    if (*fP == '"') {
      if (high && !ValidUtf8(start, static_cast<size_t>(fP - start))) return false;
      out.assign(start, static_cast<size_t>(fP - start));
      ++fP;
      return true;
    }
    out.assign(start, static_cast<size_t>(fP - start));
    for (;;) {
      if (fP == fEnd || static_cast<unsigned char>(*fP) < 0x20) return false;
      if (*fP == '"') break;
      if (*fP == '\\') {
        if (fEnd - fP < 2) return false;
        char e = fP[1];
        fP += 2;
        switch (e) {
          case '"': out += '"'; break;
          case '\\': out += '\\'; break;
          case '/': out += '/'; break;
          case 'b': out += '\b'; break;
          case 'f': out += '\f'; break;
          case 'n': out += '\n'; break;
          case 'r': out += '\r'; break;
          case 't': out += '\t'; break;
          case 'u': {
            if (fEnd - fP < 4) return false;
            unsigned cp = 0;
            for (int i = 0; i < 4; ++i) {
              int h = Hex(fP[i]);
              if (h < 0) return false;
              cp = cp * 16 + static_cast<unsigned>(h);
            }
            fP += 4;
            if (cp >= 0xD800 && cp <= 0xDFFF) return false;  // pairs are left to the general reader
            if (cp < 0x80) {
              out += static_cast<char>(cp);
            } else if (cp < 0x800) {
              out += static_cast<char>(0xC0 | (cp >> 6));
              out += static_cast<char>(0x80 | (cp & 0x3F));
            } else {
              out += static_cast<char>(0xE0 | (cp >> 12));
              out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
              out += static_cast<char>(0x80 | (cp & 0x3F));
            }
            break;
          }
          default: return false;
        }
        continue;
      }
      const char* run = fP;
      ScanPlain();
      out.append(run, static_cast<size_t>(fP - run));
    }
    ++fP;
    return ValidUtf8(out.data(), out.size());
  }

  // A plain JSON integer (no fraction or exponent: those are left to the general reader) in [lo, hi].
  bool ReadInteger(long long lo, long long hi, long long& out) {
    const char* p = fP;
    bool neg = p != fEnd && *p == '-';
    if (neg) ++p;
    if (p == fEnd || *p < '0' || *p > '9') return false;
    long long v = 0;
    if (*p == '0') {
      ++p;
    } else {
      const char* first = p;
      for (; p != fEnd && *p >= '0' && *p <= '9'; ++p) {
        if (p - first >= 12) return false;
        v = v * 10 + (*p - '0');
      }
    }
    if (p != fEnd && ((*p >= '0' && *p <= '9') || *p == '.' || *p == 'e' || *p == 'E')) return false;
    if (neg) v = -v;
    if (v < lo || v > hi) return false;
    out = v;
    fP = p;
    return true;
  }

  const char* fP;
  const char* const fEnd;
  std::string fScratch;  // a protected credential before it is decrypted
  bool fSawBrokers = false;
};

template <class Child, const auto& Keys>
bool ReadChildren(TDirectReader& r, void* list) {
  return r.ReadList<Child, Keys>(*static_cast<std::vector<std::unique_ptr<Child>>*>(list));
}

// ---------------------------------------------------------------- writing

}  // namespace

std::string FormatJsonText(std::string_view text) {
  // RapidJSON's string stream needs a terminating NUL.
  if (std::memchr(text.data(), 0, text.size())) return std::string(text);  // no JSON holds a raw NUL
  std::string src = Terminated(text);
  std::string out;
  TFormatHandler h(out, text.size() * 2 + 64);
  rapidjson::Reader reader;
  rapidjson::StringStream is(src.c_str());
  if (!reader.Parse<kParseFlags>(is, h)) {
    // Raw control characters in strings: escape them and try once more.
    TFixedText fx;
    if (reader.GetParseErrorCode() == rapidjson::kParseErrorStringEscapeInvalid && FixRawControls(text, fx)) {
      std::string out2;
      TFormatHandler h2(out2, fx.text.size() * 2 + 64);
      rapidjson::StringStream is2(fx.text.c_str());
      if (reader.Parse<kParseFlags>(is2, h2)) {
        h2.Finish();
        return out2;
      }
    }
    return std::string(text);
  }
  h.Finish();
  return out;
}

void TBrokers::SaveToStream(std::string& str) const {
  // Written directly in the final layout: the same bytes as formatting the compact text, since
  // both go through the one layout writer and numbers here are plain integers.
  size_t items = 0;
  for (const auto& b : Brokers)
    for (const auto& g : b->Groups) items += g->Items.size();
  TLayoutWriter w(str);
  w.Reserve(1024 + Brokers.size() * 2048 + items * 400);
  WriteObject<kRootKeys>(w, this);
  w.Finish();
}

void TBrokers::LoadFromStream(std::string_view str) {
  Clear();
  // A byte-order mark is not ours, but editors add one; it is no reason to refuse the file.
  if (str.substr(0, 3) == "\xEF\xBB\xBF") str.remove_prefix(3);
  {
    // A text the direct reader takes holds no NUL: it looked at every byte.
    TBrokers direct;
    if (TDirectReader(str).ReadRoot(direct)) {
      Brokers = std::move(direct.Brokers);
      return;
    }
  }
  if (const void* nul = std::memchr(str.data(), 0, str.size()))
    throw TDocumentError(Where(str, static_cast<const char*>(nul) - str.data(), true) +
                         ": the text holds a NUL character, which no JSON text may contain");
  const std::string src = Terminated(str);
  std::vector<std::unique_ptr<TBroker>> fresh;
  TFixedText fx;
  const TFixedText* fixed = nullptr;
  rapidjson::Reader reader;
  std::string error;
  size_t errorOffset = 0;
  for (int attempt = 0; attempt < 2; ++attempt) {
    fresh.clear();
    const std::string& text = fixed ? fixed->text : src;
    rapidjson::StringStream is(text.c_str());
    TLoadHandler h(fresh, is);
    if (reader.Parse<kParseFlags>(is, h)) {
      // Another program's JSON (a tag file, a settings file) would load as an empty document and be
      // overwritten on the next save; without the list it is not ours.
      if (!h.fSawBrokers)
        throw TDocumentError("this is not a Velmora document: it has no \"Brokers\" list");
      Brokers = std::move(fresh);
      return;
    }
    if (reader.GetParseErrorCode() == rapidjson::kParseErrorTermination) {
      error = h.fError;
      errorOffset = h.fErrorOffset;
      break;
    }
    if (attempt == 0 && reader.GetParseErrorCode() == rapidjson::kParseErrorStringEscapeInvalid &&
        FixRawControls(str, fx)) {
      fixed = &fx;
      continue;
    }
    errorOffset = reader.GetErrorOffset();
    error = SyntaxText(reader.GetParseErrorCode());
    if (errorOffset >= text.size() - kPadding && reader.GetParseErrorCode() != rapidjson::kParseErrorDocumentEmpty)
      error += " (the text ends early)";
    break;
  }
  throw TDocumentError(Where(str, OriginalOffset(fixed, errorOffset), true) + ": " + error);
}

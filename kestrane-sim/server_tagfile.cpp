// Tag file: a JSON array of tags, or an object whose "tags" member is that array.
//   {"name": "Temp", "type": "number", "value": 20.5,
//    "generator": {"kind": "sine", "period": 60, "amplitude": 5, "offset": 20}}
// type: "number", "byte", "text", or a type code (5 is text). "byte": true makes a number tag a byte.
// Generators (number tags only): counter (step every period, wraps from max to min), sine, square
// (between min and max), randomwalk (random step every period, kept within min/max when given).
#include <algorithm>
#include <cctype>
#include <fstream>
#include <rapidjson/document.h>
#include <rapidjson/error/en.h>
#include <sstream>
#include <unordered_set>

#include "config/ValueFormat.h"
#include "kestrane-sim/server_core.h"

namespace ksim {

namespace {

std::string Lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool Num(const rapidjson::Value& o, const char* key, double& out, std::string& why) {
  auto it = o.FindMember(key);
  if (it == o.MemberEnd()) return true;
  if (!it->value.IsNumber()) {
    why = std::string("\"") + key + "\" must be a number";
    return false;
  }
  out = it->value.GetDouble();
  return true;
}

bool ParseGenerator(const rapidjson::Value& g, TGenerator& gen, std::string& why) {
  std::string kind;
  if (g.IsString()) {
    kind = g.GetString();
  } else if (g.IsObject()) {
    auto it = g.FindMember("kind");
    if (it == g.MemberEnd() || !it->value.IsString()) {
      why = "generator needs a \"kind\"";
      return false;
    }
    kind = it->value.GetString();
  } else {
    why = "generator must be an object";
    return false;
  }
  kind = Lower(kind);
  kind.erase(std::remove_if(kind.begin(), kind.end(), [](char c) { return c == ' ' || c == '_' || c == '-'; }),
             kind.end());
  if (kind == "counter") {
    gen.kind = TGenKind::Counter;
  } else if (kind == "sine" || kind == "sin") {
    gen.kind = TGenKind::Sine;
    gen.period = 10;
  } else if (kind == "square") {
    gen.kind = TGenKind::Square;
    gen.period = 10;
    gen.min = 0;
    gen.max = 1;
    gen.hasMin = gen.hasMax = true;
  } else if (kind == "randomwalk" || kind == "random") {
    gen.kind = TGenKind::RandomWalk;
  } else {
    why = "unknown generator kind \"" + kind + "\" (counter, sine, square, randomwalk)";
    return false;
  }
  if (!g.IsObject()) return true;
  if (!Num(g, "period", gen.period, why) || !Num(g, "interval", gen.interval, why) || !Num(g, "step", gen.step, why) ||
      !Num(g, "amplitude", gen.amplitude, why) || !Num(g, "offset", gen.offset, why))
    return false;
  if (g.HasMember("min")) {
    if (!Num(g, "min", gen.min, why)) return false;
    gen.hasMin = true;
  }
  if (g.HasMember("max")) {
    if (!Num(g, "max", gen.max, why)) return false;
    gen.hasMax = true;
  }
  if (!(gen.period >= 0.01) || !(gen.interval >= 0)) {
    why = "generator period must be at least 0.01 seconds";
    return false;
  }
  return true;
}

bool ParseTag(const rapidjson::Value& t, TTag& tag, std::string& why) {
  if (!t.IsObject()) {
    why = "must be an object";
    return false;
  }
  auto name = t.FindMember("name");
  if (name == t.MemberEnd() || !name->value.IsString() || name->value.GetStringLength() == 0) {
    why = "needs a non-empty \"name\"";
    return false;
  }
  tag.name.assign(name->value.GetString(), name->value.GetStringLength());
  if (tag.name.size() > 255) {
    why = "name longer than 255 bytes";
    return false;
  }
  if (tag.name.find_first_of(std::string("\r\n\0", 3)) != std::string::npos) {
    why = "name holds a line break or NUL";
    return false;
  }
  auto type = t.FindMember("type");
  if (type != t.MemberEnd()) {
    if (type->value.IsString()) {
      std::string ty = Lower(type->value.GetString());
      if (ty == "number" || ty == "double") {
        tag.kata = kKataNumber;
      } else if (ty == "byte") {
        tag.kata = kKataByte;
        tag.isByte = true;
      } else if (ty == "text" || ty == "string") {
        tag.kata = kKataText;
      } else {
        why = "unknown type \"" + ty + "\" (number, byte, text or a type code)";
        return false;
      }
    } else if (type->value.IsInt()) {
      tag.kata = type->value.GetInt();
    } else {
      why = "\"type\" must be a text or a type code";
      return false;
    }
  }
  tag.isText = tag.kata == kKataText;
  auto byte = t.FindMember("byte");
  if (byte != t.MemberEnd()) {
    if (!byte->value.IsBool()) {
      why = "\"byte\" must be true or false";
      return false;
    }
    if (byte->value.GetBool()) {
      if (tag.isText) {
        why = "a text tag cannot be a byte";
        return false;
      }
      tag.isByte = true;
    }
  }
  auto value = t.FindMember("value");
  if (value != t.MemberEnd()) {
    const auto& v = value->value;
    if (tag.isText) {
      if (v.IsString()) tag.text.assign(v.GetString(), v.GetStringLength());
      else if (v.IsNumber()) tag.text = FormatGeneral(v.GetDouble());
      else {
        why = "\"value\" of a text tag must be a text";
        return false;
      }
      if (tag.text.size() > kMaxText) {
        why = "text value longer than " + std::to_string(kMaxText) + " bytes";
        return false;
      }
    } else {
      if (v.IsNumber()) tag.num = v.GetDouble();
      else if (v.IsBool()) tag.num = v.GetBool() ? 1 : 0;
      else if (!v.IsString() || !ParseNumber(v.GetString(), tag.num)) {
        why = "\"value\" of a number tag must be a number";
        return false;
      }
      if (tag.isByte && !(tag.num >= 0 && tag.num <= 255)) {
        why = "byte value outside 0..255";
        return false;
      }
    }
  }
  auto gen = t.FindMember("generator");
  if (gen != t.MemberEnd() && !gen->value.IsNull()) {
    if (tag.isText) {
      why = "generators need a number tag";
      return false;
    }
    if (!ParseGenerator(gen->value, tag.gen, why)) return false;
  }
  return true;
}

}  // namespace

bool LoadTagFile(const std::string& path, std::vector<TTag>& tags, std::string& why) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    why = path + ": cannot open: " + std::strerror(errno);
    return false;
  }
  std::stringstream ss;
  ss << in.rdbuf();
  std::string text = ss.str();
  rapidjson::Document doc;
  doc.Parse<rapidjson::kParseFullPrecisionFlag>(text.c_str(), text.size());
  if (doc.HasParseError()) {
    why = path + ": invalid JSON at byte " + std::to_string(doc.GetErrorOffset()) + ": " +
          rapidjson::GetParseError_En(doc.GetParseError());
    return false;
  }
  // Read through a const view: clang finds non-const member iterators' == ambiguous in C++20.
  const rapidjson::Value& root = doc;
  const rapidjson::Value* list = &root;
  if (root.IsObject()) {
    auto it = root.FindMember("tags");
    if (it == root.MemberEnd()) {
      why = path + ": no \"tags\" array";
      return false;
    }
    list = &it->value;
  }
  if (!list->IsArray()) {
    why = path + ": \"tags\" must be an array";
    return false;
  }
  std::unordered_set<std::string> seen;
  tags.clear();
  tags.reserve(list->Size());
  for (rapidjson::SizeType i = 0; i < list->Size(); ++i) {
    TTag tag;
    std::string w;
    if (!ParseTag((*list)[i], tag, w)) {
      why = path + ": tag " + std::to_string(i + 1) + ": " + w;
      return false;
    }
    if (!seen.insert(Lower(tag.name)).second) {
      why = path + ": tag " + std::to_string(i + 1) + ": duplicate name \"" + tag.name + "\"";
      return false;
    }
    tags.push_back(std::move(tag));
  }
  return true;
}

}  // namespace ksim

// Tag file: a JSON array of tags, or an object whose "tags" member is that array.
//   {"name": "Temp", "type": "number", "value": 20.5,
//    "generator": {"kind": "sine", "period": 60, "amplitude": 5, "offset": 20}}
// type: "number", "byte", "text", or a type code (5 is text). "byte": true makes a number tag a byte.
// Generators (number tags only): counter (step every period, wraps from max to min), sine, square
// (between min and max), randomwalk (random step every period, kept within min/max when given).
// Devices: the object form may hold "devices" (Modbus TCP), and a tag a "modbus" source reading
// one value of one device; see the README.
#include <algorithm>
#include <cmath>
#include <unordered_map>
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

// Turns a JSON tag file into tags, devices and warnings, and prints the read plan that follows
// from them. LoadTagFile parses the text, then the devices, then the tags, because a Modbus tag is
// tied to its device by an index into the device list. The parsers return false with a reason in
// why, and LoadTagFile puts the path and the 1-based position in front and gives up on the first
// error. Names and ids are compared in lower case through Lower. PlanText takes a loaded file and
// describes the requests per device.
std::string Lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// An absent key counts as success and leaves out alone, so whatever the caller stored there
// beforehand is the default. Callers that must know whether the key was present have to test for
// it themselves.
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

// Accepts either a bare kind name or an object with a kind and settings. The kind's presets are
// stored first and the numbers from the object are read over them afterwards, so that order must
// stay.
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
  // Spaces, underscores and hyphens are dropped after lowercasing, so "Random-Walk" and
  // "random_walk" both become "randomwalk". Kind names compared below must therefore be written
  // without them.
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
    // A square wave needs two levels, so both bounds count as given even when the file names
    // neither. With only "max": 5 in the file, the wave runs between 0 and 5.
    gen.hasMin = gen.hasMax = true;
  } else if (kind == "randomwalk" || kind == "random") {
    gen.kind = TGenKind::RandomWalk;
  } else {
    why = "unknown generator kind \"" + kind + "\" (counter, sine, square, randomwalk)";
    return false;
  }
  // The bare text form has no settings to read, so the presets stand as they are.
  if (!g.IsObject()) return true;
  if (!Num(g, "period", gen.period, why) || !Num(g, "interval", gen.interval, why) || !Num(g, "step", gen.step, why) ||
      !Num(g, "amplitude", gen.amplitude, why) || !Num(g, "offset", gen.offset, why))
    return false;
  // Num also succeeds when the key is missing, so presence is tested here; otherwise hasMin would
  // be set for a bound that the file never gave.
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

// Declared ahead because ParseTag calls it, while its body needs the helpers defined further down.
bool ParseModbus(const rapidjson::Value& m, const std::vector<TDevice>& devices, TTag& tag, std::string& why,
                 std::vector<std::string>& warnings);

// Reads one tag in a fixed order: name, type, byte flag, value, generator, Modbus source. Later
// steps depend on earlier ones, as the value is read according to isText and isByte. The tag may
// be half filled when this returns false, and the caller uses only its name, for the error
// message.
bool ParseTag(const rapidjson::Value& t, TTag& tag, std::string& why, const std::vector<TDevice>& devices,
              std::vector<std::string>& warnings) {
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
  // The length 3 is passed explicitly because a plain C string would end at the NUL and leave it
  // out of the search set.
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
  // Derived from the code rather than from the type name, so a numeric type code equal to
  // kKataText makes a text tag just as "text" does.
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
      // Copied with its length, so a NUL inside the JSON text does not cut the value short.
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
      // Number tags also take true and false as 1 and 0, and a text that ParseNumber accepts, such
      // as a quoted number.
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
  // An explicit null counts as no generator; the "modbus" member below is treated the same way.
  if (gen != t.MemberEnd() && !gen->value.IsNull()) {
    if (tag.isText) {
      why = "generators need a number tag";
      return false;
    }
    if (!ParseGenerator(gen->value, tag.gen, why)) return false;
  }
  auto mb = t.FindMember("modbus");
  if (mb != t.MemberEnd() && !mb->value.IsNull()) {
    if (tag.gen.kind != TGenKind::None) {
      why = "a tag fed from a device (\"modbus\") cannot have a \"generator\"";
      return false;
    }
    // Remembered before ParseModbus because the device type decides whether the tag is text or
    // number. A "type" or "byte" member in the file may only agree with that: "type": "text" on a
    // uint16 source is refused, and so is a byte tag.
    const bool typeGiven = type != t.MemberEnd() || byte != t.MemberEnd();
    const bool wasText = tag.isText;
    if (!ParseModbus(mb->value, devices, tag, why, warnings)) return false;
    const bool text = tag.modbus.type == TMbType::String;
    if (typeGiven && (wasText != text || tag.isByte)) {
      why = std::string("type: a modbus ") + TypeName(tag.modbus.type) + " tag is a " + (text ? "text" : "number") +
            " tag (leave \"type\" out)";
      return false;
    }
    tag.isText = text;
    tag.kata = text ? kKataText : kKataNumber;
    // A tag fed from a device starts out empty: a "value" in the file is still checked above, but
    // then dropped here.
    tag.num = 0;
    tag.text.clear();
  }
  return true;
}

bool ParseOrder(const rapidjson::Value& v, TMbOrder& order, std::string& why) {
  // The position in this list is cast straight to TMbOrder, so the names must stay in the same
  // order as the enumerators.
  static const char* const names[] = {"ABCD", "BADC", "CDAB", "DCBA"};
  if (v.IsString()) {
    std::string o = v.GetString();
    for (auto& c : o) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    for (int i = 0; i < 4; ++i)
      if (o == names[i]) {
        order = static_cast<TMbOrder>(i);
        return true;
      }
  }
  why = "order: must be \"ABCD\", \"BADC\", \"CDAB\" or \"DCBA\"";
  return false;
}

// An integer member within [lo, hi]; absent keeps out as it is.
bool Int(const rapidjson::Value& o, const char* key, double lo, double hi, std::int64_t& out, std::string& why,
         const std::string& hint = {}) {
  auto it = o.FindMember(key);
  if (it == o.MemberEnd()) return true;
  const auto& v = it->value;
  // The test is on the value and not on how it is written, so 5.0 passes and 5.5 does not.
  if (!v.IsNumber() || v.GetDouble() != std::floor(v.GetDouble())) {
    why = std::string(key) + ": must be a whole number";
    return false;
  }
  double d = v.GetDouble();
  // Both bounds are inclusive. The check comes before the cast, because converting a double that
  // does not fit the integer type is undefined.
  if (d < lo || d > hi) {
    why = std::string(key) + ": " + FormatGeneral(d) + " is outside " + FormatGeneral(lo) + " to " + FormatGeneral(hi) +
          hint;
    return false;
  }
  out = static_cast<std::int64_t>(d);
  return true;
}

// The seconds counterpart of Int: fractions are allowed, both bounds are inclusive, and an absent
// key keeps the default already in out.
bool Seconds(const rapidjson::Value& o, const char* key, double lo, double hi, double& out, std::string& why) {
  auto it = o.FindMember(key);
  if (it == o.MemberEnd()) return true;
  if (!it->value.IsNumber() || !(it->value.GetDouble() >= lo && it->value.GetDouble() <= hi)) {
    why = std::string(key) + ": must be a number of seconds from " + FormatGeneral(lo) + " to " + FormatGeneral(hi);
    return false;
  }
  out = it->value.GetDouble();
  return true;
}

// KnownKeys refuses members missing from these two lists, so a new setting must be added here as
// well as in its parser.
const char* const kDeviceKeys[] = {"id", "host", "port", "unit", "timeout", "poll", "maxRegisters", "maxBits", "gap",
                                   "order"};
const char* const kModbusKeys[] = {"device", "table", "address", "type",   "order",
                                   "bit",    "length", "scale",  "offset", "writable"};

// A member that is not known is a typo; better refused than silently ignored.
template <size_t N>
bool KnownKeys(const rapidjson::Value& o, const char* const (&keys)[N], std::string& why) {
  for (auto m = o.MemberBegin(); m != o.MemberEnd(); ++m) {
    std::string k(m->name.GetString(), m->name.GetStringLength());
    if (std::find_if(std::begin(keys), std::end(keys), [&](const char* x) { return k == x; }) == std::end(keys)) {
      why = k + ": unknown member";
      return false;
    }
  }
  return true;
}

// Reads one device entry. Only "id" and "host" are required; the other members keep the defaults
// of TDevice when absent.
bool ParseDevice(const rapidjson::Value& d, TDevice& dev, std::string& why) {
  if (!d.IsObject()) {
    why = "must be an object";
    return false;
  }
  auto id = d.FindMember("id");
  if (id == d.MemberEnd() || !id->value.IsString()) {
    why = "id: needed, a text";
    return false;
  }
  // Stored before it is checked, so that LoadTagFile can quote the id in its message even when the
  // check below refuses it.
  dev.id = id->value.GetString();
  if (dev.id.empty() || dev.id.size() > 64 ||
      !std::all_of(dev.id.begin(), dev.id.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-';
      })) {
    why = "id: 1 to 64 letters, digits, _ or -";
    return false;
  }
  if (!KnownKeys(d, kDeviceKeys, why)) return false;
  auto host = d.FindMember("host");
  if (host == d.MemberEnd() || !host->value.IsString() || host->value.GetStringLength() == 0 ||
      host->value.GetStringLength() > 253) {
    why = "host: needed, a host name or address";
    return false;
  }
  dev.host = host->value.GetString();
  if (dev.host.find_first_of(std::string(" \t\r\n\0", 5)) != std::string::npos) {
    why = "host: holds a space or control character";
    return false;
  }
  // Int writes 64-bit values and skips absent keys, so these copies start from the device's
  // defaults and go back into the narrower fields once the ranges have been checked.
  std::int64_t port = dev.port, unit = dev.unit, maxR = dev.maxRegisters, maxB = dev.maxBits, gap = dev.gap;
  if (!Int(d, "port", 1, 65535, port, why) || !Int(d, "unit", 0, 255, unit, why) ||
      !Seconds(d, "timeout", 0.01, 2, dev.timeout, why) || !Seconds(d, "poll", 0, 86400, dev.poll, why) ||
      !Int(d, "maxRegisters", 1, kMbMaxRegisters, maxR, why) || !Int(d, "maxBits", 1, kMbMaxBits, maxB, why) ||
      !Int(d, "gap", 0, kMbMaxBits, gap, why))
    return false;
  dev.port = static_cast<int>(port);
  dev.unit = static_cast<int>(unit);
  dev.maxRegisters = static_cast<std::uint32_t>(maxR);
  dev.maxBits = static_cast<std::uint32_t>(maxB);
  dev.gap = static_cast<std::uint32_t>(gap);
  auto order = d.FindMember("order");
  if (order != d.MemberEnd() && !ParseOrder(order->value, dev.order, why)) return false;
  return true;
}

// Fills tag.modbus step by step: device, table, type, address, then the settings that only some
// types allow. The table must come before the type, and the type before "bit", "length", "order",
// "scale" and "offset", since each check looks at what was set earlier. Size limits come last
// because Count() depends on the type and length.
bool ParseModbus(const rapidjson::Value& m, const std::vector<TDevice>& devices, TTag& tag, std::string& why,
                 std::vector<std::string>& warnings) {
  TMbSource& s = tag.modbus;
  tag.hasModbus = true;
  const std::string pre = "modbus.";
  // Puts the member path in front of the reason and returns false, so a failed check can be
  // written as a single return.
  auto fail = [&](std::string w) {
    why = pre + w;
    return false;
  };
  if (!m.IsObject()) return fail("must be an object");
  if (!KnownKeys(m, kModbusKeys, why)) return fail(why);
  auto dev = m.FindMember("device");
  if (dev == m.MemberEnd() || !dev->value.IsString()) return fail("device: needed, the id of a device");
  std::string devId = dev->value.GetString();
  // No break is needed: LoadTagFile refuses ids that differ only in case, so at most one device
  // matches. The check after the loop relies on s.device being negative until a match is found.
  for (size_t i = 0; i < devices.size(); ++i)
    if (Lower(devices[i].id) == Lower(devId)) s.device = static_cast<int>(i);
  if (s.device < 0) return fail("device: no device \"" + devId + "\" in \"devices\"");
  const TDevice& d = devices[static_cast<size_t>(s.device)];

  auto table = m.FindMember("table");
  if (table == m.MemberEnd() || !table->value.IsString())
    return fail("table: needed: \"coil\", \"discrete\", \"input\" or \"holding\"");
  std::string tb = Lower(table->value.GetString());
  if (tb == "coil" || tb == "coils") s.table = TMbTable::Coil;
  else if (tb == "discrete" || tb == "discrete input" || tb == "discretes") s.table = TMbTable::Discrete;
  else if (tb == "input" || tb == "input register" || tb == "inputs") s.table = TMbTable::Input;
  else if (tb == "holding" || tb == "holding register") s.table = TMbTable::Holding;
  else return fail("table: unknown table \"" + tb + "\" (coil, discrete, input, holding)");

  // Without a "type", the bit tables give bool and the register tables uint16. IsBits looks at the
  // table, which is why the table is settled first.
  s.type = s.IsBits() ? TMbType::Bool : TMbType::UInt16;
  auto type = m.FindMember("type");
  if (type != m.MemberEnd()) {
    if (!type->value.IsString()) return fail("type: must be a text");
    std::string ty = Lower(type->value.GetString());
    bool found = false;
    // Walks the enumerators from 0 up to Bit by number, so Bit has to stay the last one and the
    // values must have no holes; a type added after Bit would never be found.
    for (int i = 0; i <= static_cast<int>(TMbType::Bit); ++i)
      if (ty == TypeName(static_cast<TMbType>(i))) {
        s.type = static_cast<TMbType>(i);
        found = true;
      }
    if (!found)
      return fail("type: unknown type \"" + ty +
                  "\" (bool, int16, uint16, int32, uint32, int64, uint64, float32, float64, string, bit)");
    if (s.IsBits() && s.type != TMbType::Bool)
      return fail(std::string("type: a ") + TableName(s.table) + " holds one bit: its type is bool");
  }

  // The register limit of the table, with a hint when the address looks like a register number
  // in the traditional 4xxxx / 3xxxx notation.
  std::string hint;
  auto addrIt = m.FindMember("address");
  if (addrIt == m.MemberEnd()) return fail("address: needed, the 0-based address in the table");
  if (addrIt->value.IsNumber()) {
    double a = addrIt->value.GetDouble();
    // Picks the first register number of the matching range, or 0 for none. For 40010 the base is
    // 40001, so the hint names address 9 in "holding". Numbers from 300001 up lie beyond 65535 and
    // fail the range check with the hint attached, while 40010 is also a valid address, so it is
    // kept and only leads to a warning.
    double base = a >= 400001 && a <= 465536 ? 400001 : a >= 300001 && a <= 365536 ? 300001
                  : a >= 40001 && a <= 49999 ? 40001 : a >= 30001 && a <= 39999 ? 30001 : 0;
    if (base != 0)
      hint = "; " + FormatGeneral(a) + " looks like a register number (" + (base == 40001 || base == 400001 ? "4" : "3") +
             "xxxx): the 0-based address of that register is " + FormatGeneral(a - base) +
             (base == 40001 || base == 400001 ? " in \"holding\"" : " in \"input\"");
  }
  std::int64_t addr = 0;
  if (!Int(m, "address", 0, 65535, addr, why, hint)) return fail(why);
  s.address = static_cast<std::uint32_t>(addr);

  if (s.type == TMbType::Bit) {
    auto bit = m.FindMember("bit");
    if (bit == m.MemberEnd()) return fail("bit: needed for type bit, 0 to 15");
    std::int64_t b = 0;
    if (!Int(m, "bit", 0, 15, b, why)) return fail(why);
    s.bit = static_cast<int>(b);
  } else if (m.HasMember("bit")) {
    return fail("bit: only for type bit");
  }
  if (s.type == TMbType::String) {
    std::int64_t len = 0;
    if (!m.HasMember("length")) return fail("length: needed for type string, in bytes");
    // The length is in bytes and a register holds two, hence twice the register limit.
    if (!Int(m, "length", 1, 2 * kMbMaxRegisters, len, why)) return fail(why);
    s.length = static_cast<std::uint32_t>(len);
  } else if (m.HasMember("length")) {
    return fail("length: only for type string");
  }
  if (s.IsBits() || s.type == TMbType::Bit) {
    if (m.HasMember("order")) return fail("order: a bit has no byte order");
  }
  auto order = m.FindMember("order");
  // The device's order is the default. orderGiven records that the tag named its own, which the
  // value of s.order alone cannot show.
  s.order = d.order;
  if (order != m.MemberEnd()) {
    if (!ParseOrder(order->value, s.order, why)) return fail(why);
    s.orderGiven = true;
  }
  // Scale and offset make sense only for number types; bits, bools and strings refuse them.
  const bool numeric = !(s.IsBits() || s.type == TMbType::Bool || s.type == TMbType::Bit || s.type == TMbType::String);
  for (const char* key : {"scale", "offset"}) {
    auto it = m.FindMember(key);
    if (it == m.MemberEnd()) continue;
    if (!numeric) return fail(std::string(key) + ": only for number types");
    if (!it->value.IsNumber() || !std::isfinite(it->value.GetDouble()))
      return fail(std::string(key) + ": must be a number");
    (key[0] == 's' ? s.scale : s.offset) = it->value.GetDouble();
  }
  if (s.scale == 0) return fail("scale: must not be 0");
  auto wr = m.FindMember("writable");
  if (wr != m.MemberEnd()) {
    if (!wr->value.IsBool()) return fail("writable: must be true or false");
    s.writable = wr->value.GetBool();
    // Modbus has no function for writing input registers or discrete inputs, so this is refused
    // while loading.
    if (s.writable && (s.table == TMbTable::Input || s.table == TMbTable::Discrete))
      return fail(std::string("writable: ") + (s.table == TMbTable::Input ? "input registers" : "discrete inputs") +
                  " are read-only");
    if (s.writable && s.type == TMbType::String && s.Count() > kMbMaxWriteRegisters)
      return fail("writable: a written string holds at most " + std::to_string(2 * kMbMaxWriteRegisters) + " bytes");
  }
  // A value has to fit in one request, so its size is held against the device's own limit for bits
  // or registers, which may be lower than the general maximum.
  const std::uint32_t limit = s.IsBits() ? d.maxBits : d.maxRegisters;
  if (s.Count() > limit)
    return fail("length: the string takes " + std::to_string(s.Count()) + " registers, more than device " + d.id +
                " reads at once (maxRegisters " + std::to_string(limit) + ")");
  // The sum may reach 65536 because the end is exclusive: a uint32 takes two registers and fits at
  // 65534, but not at 65535.
  if (s.address + s.Count() > 65536) return fail("address: the value runs past address 65535");
  if (!hint.empty())
    warnings.push_back("tag " + tag.name + ": modbus.address" + hint.substr(1) +
                       " (kept as written)");
  return true;
}

}  // namespace

// For callers that want only the tags: devices and warnings are dropped. On failure the caller's
// tags stay untouched, since the move happens only after success.
bool LoadTagFile(const std::string& path, std::vector<TTag>& tags, std::string& why) {
  TTagFile file;
  if (!LoadTagFile(path, file, why)) return false;
  tags = std::move(file.tags);
  return true;
}

// Loads the whole file or fails with a reason. If it cannot be opened or is not valid JSON, file
// keeps its old content; after a later error it holds only what was read so far, so callers must
// not use it when this returns false.
bool LoadTagFile(const std::string& path, TTagFile& file, std::string& why) {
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
  // Points at the root for the plain array form and is moved to the "tags" member for the object
  // form, so one loop below serves both.
  const rapidjson::Value* list = &root;
  file = TTagFile{};
  std::unordered_set<std::string> seen;
  if (root.IsObject()) {
    auto it = root.FindMember("tags");
    if (it == root.MemberEnd()) {
      why = path + ": no \"tags\" array";
      return false;
    }
    list = &it->value;
    auto devs = root.FindMember("devices");
    if (devs != root.MemberEnd()) {
      if (!devs->value.IsArray()) {
        why = path + ": \"devices\" must be an array";
        return false;
      }
      for (rapidjson::SizeType i = 0; i < devs->value.Size(); ++i) {
        TDevice dev;
        std::string w;
        if (!ParseDevice(devs->value[i], dev, w)) {
          why = path + ": device " + std::to_string(i + 1) + (dev.id.empty() ? "" : " \"" + dev.id + "\"") + ": " + w;
          return false;
        }
        // Compared in lower case, so "PLC1" and "plc1" are duplicates, in line with the lookup in
        // ParseModbus.
        if (!seen.insert(Lower(dev.id)).second) {
          why = path + ": device " + std::to_string(i + 1) + ": duplicate id \"" + dev.id + "\"";
          return false;
        }
        file.devices.push_back(std::move(dev));
      }
      // The set is used again for tag names; without clearing it, a tag could not have the same
      // name as a device.
      seen.clear();
    }
  }
  if (!list->IsArray()) {
    why = path + ": \"tags\" must be an array";
    return false;
  }
  std::vector<TTag>& tags = file.tags;
  // Leaves room for the status tag that is added for each device below.
  tags.reserve(list->Size() + file.devices.size());
  for (rapidjson::SizeType i = 0; i < list->Size(); ++i) {
    TTag tag;
    std::string w;
    if (!ParseTag((*list)[i], tag, w, file.devices, file.warnings)) {
      why = path + ": tag " + std::to_string(i + 1) + (tag.name.empty() ? "" : " \"" + tag.name + "\"") + ": " + w;
      return false;
    }
    if (!seen.insert(Lower(tag.name)).second) {
      why = path + ": tag " + std::to_string(i + 1) + " \"" + tag.name + "\": duplicate name";
      return false;
    }
    tags.push_back(std::move(tag));
  }
  // Status tags go after the tags from the file, so those keep their positions. Device "plc1" gets
  // "plc1.Online", and a tag already called "PLC1.online" makes the load fail, because the same
  // lower-case set is used.
  for (size_t i = 0; i < file.devices.size(); ++i) {
    TTag online;
    online.name = file.devices[i].id + ".Online";
    online.onlineOf = static_cast<int>(i);
    if (!seen.insert(Lower(online.name)).second) {
      why = path + ": tag \"" + online.name + "\": the name of device " + file.devices[i].id + "'s status tag";
      return false;
    }
    tags.push_back(std::move(online));
  }
  return true;
}

// Builds a text listing of the requests for each device, with the load warnings at the end. The
// plan comes from a TDeviceRunner built with the device's tags, so the grouping into requests is
// not worked out a second time here.
std::string PlanText(const TTagFile& file) {
  std::string out;
  for (size_t d = 0; d < file.devices.size(); ++d) {
    const TDevice& dev = file.devices[d];
    std::vector<TDeviceRunner::TDevTag> devTags;
    for (size_t i = 0; i < file.tags.size(); ++i)
      if (file.tags[i].hasModbus && file.tags[i].modbus.device == static_cast<int>(d))
        devTags.push_back({static_cast<std::uint32_t>(i), file.tags[i].name, file.tags[i].modbus});
    // The runner serves only to supply its plan, so the event callback does nothing.
    TDeviceRunner runner(static_cast<int>(d), dev, devTags, [](TDeviceEvent) {});
    const auto& plan = runner.Plan();
    out += "device " + dev.id + " " + dev.host + ":" + std::to_string(dev.port) + " unit " + std::to_string(dev.unit) +
           ": " + std::to_string(devTags.size()) + " tags in " + std::to_string(plan.size()) + " request" +
           (plan.size() == 1 ? "" : "s") + " every " + FormatGeneral(dev.poll) + " s (timeout " +
           FormatGeneral(dev.timeout) + " s, at most " + std::to_string(dev.maxRegisters) + " registers and " +
           std::to_string(dev.maxBits) + " bits a request, gap " + std::to_string(dev.gap) + ")\n";
    for (const TMbSpan& s : plan) {
      const bool bits = s.table == TMbTable::Coil || s.table == TMbTable::Discrete;
      // The standard Modbus read functions: 1 for coils, 2 for discrete inputs, 3 for holding
      // registers and 4 for input registers.
      const char* fc = s.table == TMbTable::Coil ? "1" : s.table == TMbTable::Discrete ? "2"
                       : s.table == TMbTable::Input ? "4" : "3";
      // The printed range includes its last address, hence the minus 1: address 100 with count 4
      // prints as 100-103.
      out += "  " + std::string(TableName(s.table)) + " " + std::to_string(s.address) + "-" +
             std::to_string(s.address + s.count - 1) + " (" + std::to_string(s.count) + (bits ? " bit" : " register") + (s.count == 1 ? "" : "s") +
             ", function " + fc + "): ";
      size_t shown = 0;
      for (std::uint32_t t : s.tags) {
        // Long requests list eight names and then the total, so nine tags print eight names and
        // "... (9 tags)".
        if (shown == 8) {
          out += " ... (" + std::to_string(s.tags.size()) + " tags)";
          break;
        }
        // The indexes in a span refer to devTags, the list given to the runner, and not to
        // file.tags.
        out += (shown ? " " : "") + devTags[t].name;
        ++shown;
      }
      out += "\n";
    }
  }
  for (const auto& w : file.warnings) out += "warning: " + w + "\n";
  return out;
}

}  // namespace ksim

// kestrane-sim with Modbus TCP devices: Debian's pymodbus serves the registers on a loopback port,
// its datastore (filled and read by the test) and its request counts are the judge.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <map>
#include <memory>
#include <netinet/in.h>
#include <sstream>
#include <sys/socket.h>
#include <thread>

#include "tagserver/KestaApiD.h"
#include "tests/tagserver/ModbusDevice.h"
#include "tests/tagserver/SimServer.h"

using namespace testsupport;
using namespace std::chrono_literals;

namespace {

// Checks how kestrane-sim reads and writes Modbus registers by comparing both ends: what its
// command line or client library shows, and what the test device holds and has counted. Device,
// Tag and TagFile build the JSON tag file, and SimServer serves it. A device must be started
// before its Device entry is built, because the entry needs its port; registers are usually filled
// before the server polls. Most tests then wait for the status tag "<id>.Online" or for a value,
// and send "reset" to the device where only later requests should count. The plan tests need no
// device, since they check only how the file is read and split into requests.
std::string Device(const std::string& id, int port, const std::string& extra = {}) {
  return R"({"id": ")" + id + R"(", "host": "127.0.0.1", "port": )" + std::to_string(port) +
         (extra.empty() ? "" : ", " + extra) + "}";
}

// Both lists hold finished JSON objects, which are joined without any check or escaping; the
// separator goes before every element but the first, so empty lists stay valid.
std::string TagFile(const std::vector<std::string>& devices, const std::vector<std::string>& tags) {
  std::string s = "{\"devices\": [";
  for (size_t i = 0; i < devices.size(); ++i) s += (i ? ",\n" : "") + devices[i];
  s += "],\n\"tags\": [";
  for (size_t i = 0; i < tags.size(); ++i) s += (i ? ",\n" : "") + tags[i];
  return s + "]}";
}

// modbus is the inside of the object, without its braces. Name and members are not escaped, so a
// caller must pass text that is valid inside JSON.
std::string Tag(const std::string& name, const std::string& modbus) {
  return R"({"name": ")" + name + R"(", "modbus": {)" + modbus + "}}";
}

// One row of the list output. note stays empty when the row has no fourth column, which is how the
// tests recognise a tag without a complaint.
struct TRow {
  std::string value, note;
};

// `kestrane-sim list`: name -> value and note.
std::map<std::string, TRow> List(const SimServer& sim) {
  std::map<std::string, TRow> rows;
  // The exit code is not looked at: output without rows gives an empty map, and a caller that
  // polls simply tries again.
  std::istringstream in(sim.Cli({"list"}).out);
  std::string line;
  while (std::getline(in, line)) {
    std::vector<std::string> f;
    size_t start = 0;
    while (true) {
      size_t tab = line.find('\t', start);
      // Empty fields are kept, so a blank value does not move the note into its place:
      // "A\ttext\t\tnote" gives four fields with the third one empty.
      f.push_back(line.substr(start, tab == std::string::npos ? std::string::npos : tab - start));
      if (tab == std::string::npos) break;
      start = tab + 1;
    }
    // The columns are name, type, value and an optional note; the type is not kept. Lines with
    // fewer than three columns are passed over.
    if (f.size() >= 3) rows[f[0]] = {f[2], f.size() > 3 ? f[3] : ""};
  }
  return rows;
}

// Only the one line break that get adds is removed, so a text value that ends in blanks is
// returned whole. The exit code is not checked; callers compare the text.
std::string Value(const SimServer& sim, const std::string& name) {
  auto r = sim.Cli({"get", name});
  if (!r.out.empty() && r.out.back() == '\n') r.out.pop_back();
  return r.out;
}

// The search goes on one character after each hit, so overlapping hits count too: "aa" occurs
// twice in "aaa".
size_t Occurrences(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
  return n;
}

// Every type in all four orders, the device's own order for tags without one, scale and offset,
// strings, bits in registers, coils and discrete inputs.
TEST(Modbus, DecodesEveryTypeInEveryOrder) {
  ModbusDevice dev;
  ASSERT_TRUE(dev.Start()) << dev.Err();
  // The four register lists hold the same value in the four orders. For int32, -123456789 is
  // 0xF8A432EB: ABCD is F8A4 32EB, BADC swaps the bytes in each register (A4F8 EB32), CDAB swaps
  // the registers (32EB F8A4) and DCBA does both. A 16-bit type has one register, so only its byte
  // order can differ.
  struct TCase {
    const char* type;
    const char* regs[4];  // ABCD, BADC, CDAB, DCBA
    const char* shown;
  } cases[] = {
      {"int16", {"0xCFC7", "0xC7CF", "0xCFC7", "0xC7CF"}, "-12345"},
      {"uint16", {"0xC822", "0x22C8", "0xC822", "0x22C8"}, "51234"},
      {"int32", {"0xF8A4 0x32EB", "0xA4F8 0xEB32", "0x32EB 0xF8A4", "0xEB32 0xA4F8"}, "-123456789"},
      {"uint32", {"0xB2D0 0x5E00", "0xD0B2 0x005E", "0x5E00 0xB2D0", "0x005E 0xD0B2"}, "3000000000"},
      {"int64",
       {"0xFFFB 0x9D2A 0xC375 0x4540", "0xFBFF 0x2A9D 0x75C3 0x4045", "0x4540 0xC375 0x9D2A 0xFFFB",
        "0x4045 0x75C3 0x2A9D 0xFBFF"},
       "-1.23456789012346E15"},
      {"uint64",
       {"0x0123 0x4567 0x89AB 0xCDEF", "0x2301 0x6745 0xAB89 0xEFCD", "0xCDEF 0x89AB 0x4567 0x0123",
        "0xEFCD 0xAB89 0x6745 0x2301"},
       "8.19855292164869E16"},
      {"float32", {"0x4049 0x0FDB", "0x4940 0xDB0F", "0x0FDB 0x4049", "0xDB0F 0x4940"}, "3.14159274101257"},
      {"float64",
       {"0xBF64 0x7AE1 0x47AE 0x147B", "0x64BF 0xE17A 0xAE47 0x7B14", "0x147B 0x47AE 0x7AE1 0xBF64",
        "0x7B14 0xAE47 0xE17A 0x64BF"},
       "-0.0025"},
  };
  const char* orders[] = {"ABCD", "BADC", "CDAB", "DCBA"};
  std::vector<std::string> tags;
  std::map<std::string, std::string> want;
  // Every tag gets four addresses, the size of the widest types, so no two overlap. Eight types
  // with five tags each use 0 to 159, well below the fixed addresses from 500 on that follow.
  int addr = 0;
  for (const auto& c : cases) {
    for (int o = 0; o < 4; ++o) {
      std::string name = std::string(c.type) + "_" + orders[o];
      tags.push_back(Tag(name, R"("device": "plc", "table": "holding", "address": )" + std::to_string(addr) +
                                   R"(, "type": ")" + c.type + R"(", "order": ")" + orders[o] + "\""));
      ASSERT_EQ(dev.Cmd("set hr " + std::to_string(addr) + " " + c.regs[o]), "ok");
      want[name] = c.shown;
      addr += 4;
    }
    // Without an order of its own a tag takes the device's (DCBA here).
    std::string name = std::string(c.type) + "_device";
    // These tags lie in the input table, so each type is also read from there, and the registers
    // are filled in DCBA order (regs[3]) to match the device entry below.
    tags.push_back(Tag(name, R"("device": "plc", "table": "input", "address": )" + std::to_string(addr) +
                                 R"(, "type": ")" + c.type + "\""));
    ASSERT_EQ(dev.Cmd("set ir " + std::to_string(addr) + " " + c.regs[3]), "ok");
    want[name] = c.shown;
    addr += 4;
  }
  // The raw values are chosen to be checked by hand. Scaled16 is 1234 * 0.1 - 10 = 113.4. Scaled32
  // joins 86A0 and 0001 to 0x000186A0 = 100000, times 0.001. ScaledF is 1.5 * 2 + 1. TextOdd reads
  // five bytes, so the sixth, F, is left off. TextFull shows that CDAB does not reorder the
  // registers of a string. 0xA005 has bits 0, 2, 13 and 15 set. A Flag register of 7 counts as 1.
  struct TOther {
    const char* name;
    const char* modbus;
    const char* set;
    const char* shown;
  } others[] = {
      {"Scaled16", R"("table": "holding", "address": 500, "type": "int16", "order": "ABCD", "scale": 0.1, "offset": -10)",
       "hr 500 1234",
       "113.4"},
      {"Scaled32", R"("table": "holding", "address": 502, "type": "uint32", "order": "CDAB", "scale": 0.001)",
       "hr 502 0x86A0 0x0001", "100"},
      {"ScaledF", R"("table": "holding", "address": 504, "type": "float32", "order": "ABCD", "scale": 2, "offset": 1)",
       "hr 504 0x3FC0 0x0000", "4"},
      {"Text", R"("table": "holding", "address": 510, "type": "string", "length": 8, "order": "ABCD")",
       "hr 510 0x4845 0x4C4C 0x4F00 0x0000", "HELLO"},
      {"TextSwapped", R"("table": "holding", "address": 520, "type": "string", "length": 8, "order": "BADC")",
       "hr 520 0x4548 0x4C4C 0x004F 0x0000", "HELLO"},
      {"TextOdd", R"("table": "holding", "address": 530, "type": "string", "length": 5, "order": "ABCD")",
       "hr 530 0x4142 0x4344 0x4546", "ABCDE"},
      {"TextFull", R"("table": "holding", "address": 540, "type": "string", "length": 4, "order": "CDAB")",
       "hr 540 0x5758 0x595A 0x4141", "WXYZ"},
      {"Bit0", R"("table": "holding", "address": 550, "type": "bit", "bit": 0)", "hr 550 0xA005", "1"},
      {"Bit1", R"("table": "holding", "address": 550, "type": "bit", "bit": 1)", nullptr, "0"},
      {"Bit2", R"("table": "holding", "address": 550, "type": "bit", "bit": 2)", nullptr, "1"},
      {"Bit14", R"("table": "holding", "address": 550, "type": "bit", "bit": 14)", nullptr, "0"},
      {"Bit15", R"("table": "holding", "address": 550, "type": "bit", "bit": 15)", nullptr, "1"},
      {"InBit", R"("table": "input", "address": 560, "type": "bit", "bit": 9)", "ir 560 0x0200", "1"},
      {"Coil3", R"("table": "coil", "address": 3)", "co 3 1", "1"},
      {"Coil4", R"("table": "coil", "address": 4)", nullptr, "0"},
      {"Discrete6", R"("table": "discrete", "address": 6, "type": "bool")", "di 6 1", "1"},
      {"Flag", R"("table": "holding", "address": 570, "type": "bool")", "hr 570 7", "1"},
  };
  for (const auto& o : others) {
    tags.push_back(Tag(o.name, std::string(R"("device": "plc", )") + o.modbus));
    // A null set means that nothing is written for this row: Bit1 to Bit15 read the register that
    // Bit0 filled, and Coil4 is the untouched neighbour of Coil3.
    if (o.set) {
      ASSERT_EQ(dev.Cmd(std::string("set ") + o.set), "ok");
    }
    want[o.name] = o.shown;
  }
  SimServer sim(TagFile({Device("plc", dev.Port(), R"("order": "DCBA", "poll": 0.2)")}, tags));
  ASSERT_TRUE(sim.Start()) << sim.Err();

  std::map<std::string, TRow> rows;
  auto matches = [&] {
    // rows lives outside the lambda, so the last list that was fetched is still there for the
    // checks after the wait.
    rows = List(sim);
    for (auto& [name, value] : want)
      if (rows[name].value != value) return false;
    return rows["plc.Online"].value == "1";
  };
  // A failed wait does not end the test here, so the loop below can name each tag whose value is
  // wrong.
  EXPECT_TRUE(WaitUntil(matches, 20s)) << sim.Err();
  for (auto& [name, value] : want) EXPECT_EQ(rows[name].value, value) << name;
  EXPECT_EQ(rows["plc.Online"].value, "1");
  EXPECT_EQ(sim.Cli({"list"}).out.find("Text\ttext\tHELLO\n") != std::string::npos, true) << "strings are text tags";

  // A subscriber sees a register's change as it sees a simulated tag's.
  TempDir d;
  // The watcher starts when the first values have already been read, so what it prints for these
  // tags comes from later changes.
  Child watch({SimServer::Exe(), "--socket", sim.Socket(), "watch"}, d.File("out"), d.File("err"));
  ASSERT_TRUE(WaitUntil([&] { return watch.Err().find("watching") != std::string::npos; })) << watch.Err();
  // 1240 * 0.1 - 10 = 114.
  ASSERT_EQ(dev.Cmd("set hr 500 1240"), "ok");
  EXPECT_TRUE(WaitUntil([&] { return watch.Out().find("Scaled16 114\n") != std::string::npos; }, 10s)) << watch.Out();
  // Only the first two of the four registers change, to B, Y, E and a zero byte. The O of HELLO is
  // still in the third register, so reading BYE also shows that a text ends at its first zero
  // byte.
  ASSERT_EQ(dev.Cmd("set hr 510 0x4259 0x4500"), "ok");
  EXPECT_TRUE(WaitUntil([&] { return watch.Out().find("Text BYE\n") != std::string::npos; }, 10s)) << watch.Out();
  EXPECT_EQ(watch.Out().find("Scaled32"), std::string::npos) << "unchanged values are not sent again";
}

TEST(Modbus, PlanReadsInTheFewestRequests) {
  // Each case gives the lines that plan must print, one for each request, in order. With A at 0
  // and B at 20 there are 19 unused registers between them, so a gap of 18 splits the read and 19
  // joins it. With at most four registers, A and B fill 0 to 2; C at 3 and 4 would make five, so
  // it opens the next request. In the last case the requests follow the order of the tables, not
  // that of the tags.
  struct TCase {
    const char* what;
    std::string device;  // members beyond id, host, port
    std::vector<std::string> tags;
    std::vector<std::string> lines;  // plan lines expected (prefix up to the colon)
  } cases[] = {
      {"1,000 registers, 125 a request", "", {}, {}},
      {"a device limit of 100", R"("maxRegisters": 100)", {}, {}},
      {"a gap not worth reading over", R"("gap": 18)",
       {Tag("A", R"("device": "d", "table": "holding", "address": 0)"),
        Tag("B", R"("device": "d", "table": "holding", "address": 20)")},
       {"  holding 0-0 (1 register, function 3): A", "  holding 20-20 (1 register, function 3): B"}},
      {"a gap worth reading over", R"("gap": 19)",
       {Tag("A", R"("device": "d", "table": "holding", "address": 0)"),
        Tag("B", R"("device": "d", "table": "holding", "address": 20)")},
       {"  holding 0-20 (21 registers, function 3): A B"}},
      {"a value is never split", R"("maxRegisters": 4, "gap": 0)",
       {Tag("A", R"("device": "d", "table": "holding", "address": 0, "type": "float32")"),
        Tag("B", R"("device": "d", "table": "holding", "address": 2, "type": "uint16")"),
        Tag("C", R"("device": "d", "table": "holding", "address": 3, "type": "float32")"),
        Tag("D", R"("device": "d", "table": "holding", "address": 5, "type": "float64")")},
       {"  holding 0-2 (3 registers, function 3): A B", "  holding 3-4 (2 registers, function 3): C",
        "  holding 5-8 (4 registers, function 3): D"}},
      {"tables apart, bits by the 2,000", R"("gap": 2000)",
       {Tag("C", R"("device": "d", "table": "coil", "address": 0)"),
        Tag("C2", R"("device": "d", "table": "coil", "address": 1999)"),
        Tag("C3", R"("device": "d", "table": "coil", "address": 2000)"),
        Tag("I", R"("device": "d", "table": "input", "address": 0)"),
        Tag("X", R"("device": "d", "table": "discrete", "address": 0)"),
        Tag("H", R"("device": "d", "table": "holding", "address": 0)")},
       {"  coil 0-1999 (2000 bits, function 1): C C2", "  coil 2000-2000 (1 bit, function 1): C3",
        "  discrete 0-0 (1 bit, function 2): X", "  input 0-0 (1 register, function 4): I",
        "  holding 0-0 (1 register, function 3): H"}},
  };
  // The two cases with 1,000 tags are filled in here, with the same adjoining registers for both;
  // only the device's limit differs.
  for (int i = 0; i < 1000; ++i)
    cases[0].tags.push_back(
        Tag("R" + std::to_string(i), R"("device": "d", "table": "holding", "address": )" + std::to_string(i)));
  cases[1].tags = cases[0].tags;
  // Eight requests of 125 cover the range exactly: the last one, i = 7, is 875-999.
  for (int i = 0; i < 8; ++i)
    cases[0].lines.push_back("  holding " + std::to_string(i * 125) + "-" + std::to_string(i * 125 + 124) +
                             " (125 registers, function 3)");
  // With the limit of 100 it takes ten, the last being 900-999. These lines have no colon, which
  // makes the comparison below stop before the tag names.
  for (int i = 0; i < 10; ++i)
    cases[1].lines.push_back("  holding " + std::to_string(i * 100) + "-" + std::to_string(i * 100 + 99) +
                             " (100 registers, function 3)");
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir d;
    // Port 502 is only a valid number here; plan does its work without a device behind it.
    WriteFile(d.File("t.json"), TagFile({Device("d", 502, c.device)}, c.tags));
    auto r = testsupport::Run({SimServer::Exe(), "plan", d.File("t.json")});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    std::vector<std::string> got;
    std::istringstream in(r.out);
    std::string line;
    std::getline(in, line);
    // The first line is a summary with the number of requests. The searched text stops at
    // "request", so it fits the singular and the plural.
    EXPECT_NE(line.find("in " + std::to_string(c.lines.size()) + " request"), std::string::npos) << line;
    while (std::getline(in, line)) got.push_back(line);
    // The numbers must agree before the loop, which uses one index for both lists.
    ASSERT_EQ(got.size(), c.lines.size()) << r.out;
    for (size_t i = 0; i < got.size(); ++i) {
      // The 1,000-tag cases compare up to the names.
      const std::string& want = c.lines[i];
      // An expected line with a colon is compared whole, names included; one without is compared
      // only over its own length.
      if (want.find(':') != std::string::npos) EXPECT_EQ(got[i], want);
      else EXPECT_EQ(got[i].substr(0, want.size()), want);
    }
  }
}

// 1,000 holding registers, 125 a request: one poll is 8 requests at the device.
TEST(Modbus, ThousandRegistersInEightRequests) {
  ModbusDevice dev;
  ASSERT_TRUE(dev.Start()) << dev.Err();
  std::vector<std::string> tags;
  std::string values;
  for (int i = 0; i < 1000; ++i) {
    tags.push_back(Tag("R" + std::to_string(i), R"("device": "d", "table": "holding", "address": )" + std::to_string(i)));
    // Each register has a different value, 1, 4, 7 up to 2998, so a block stored at the wrong
    // place would show.
    values += " " + std::to_string(i * 3 + 1);
  }
  ASSERT_EQ(dev.Cmd("set hr 0" + values), "ok");
  // The counts are cleared before the server starts, so its first poll is counted in full.
  ASSERT_EQ(dev.Cmd("reset"), "ok");
  // One poll in the test's time: the next is an hour away.
  SimServer sim(TagFile({Device("d", dev.Port(), R"("poll": 3600)")}, tags));
  ASSERT_TRUE(sim.Start()) << sim.Err();
  // Once the status tag is 1 the list is taken without another wait, so the values of the whole
  // first poll must be in place by then.
  ASSERT_TRUE(WaitUntil([&] { return Value(sim, "d.Online") == "1"; }, 20s)) << sim.Err();
  auto rows = List(sim);
  int right = 0;
  // The matches are added up, so a wrong offset gives one failed check instead of a thousand.
  for (int i = 0; i < 1000; ++i) right += rows["R" + std::to_string(i)].value == std::to_string(i * 3 + 1);
  EXPECT_EQ(right, 1000);
  // Function 3 reads holding registers, and 1000 / 125 = 8.
  EXPECT_EQ(dev.Count(3), 8) << dev.Cmd("count");
}

// KSWrite_LS through the client library, as the gateway writes.
class LibWriter {
 public:
  bool Open(const std::string& socket, std::string& why) {
    // Both variables are set before the library is loaded and connected. They replace earlier
    // values and stay set for the rest of the test process.
    setenv("VELMORA_KESTAAPI", (BinDir() + "/libKestaApi.so").c_str(), 1);
    setenv("KESTRANE_SOCKET", socket.c_str(), 1);
    if (!LoadKestaApi(&why)) return false;
    // A failed connection returns false too, but Open itself adds nothing to why in that case.
    return KestaApi().ConnectNet() == KS_OK;
  }
  ~LibWriter() {
    // The entry is null when the library was never loaded, for instance after a failed Open, so it
    // is tested before the call.
    if (KestaApi().DisconnectNet) KestaApi().DisconnectNet();
  }
  std::int32_t Write(const std::string& name, double v) {
    TKSRec rec{};
    std::snprintf(rec.tag, sizeof rec.tag, "%s", name.c_str());
    // The id starts as -1 instead of the 0 from rec{}, so a lookup that fills in nothing does not
    // leave a number that looks like a real id.
    rec.id = -1;
    // The same record is passed as input and output: the name is read from it and the id used by
    // the write below is put into it.
    KestaApi().KSGetTagIDS2(1, &rec, 268, 0, &rec, 268, 256, 260, 264);
    return KestaApi().KSWrite_LS(0, "", 0, 1, 8, &rec.id, &v);
  }
};

TEST(Modbus, WritesReachTheDevice) {
  ModbusDevice dev;
  ASSERT_TRUE(dev.Start()) << dev.Err();
  // Bits 0 and 8 are set beforehand, so that writing bit 3 can be seen to leave them alone: 0x0101
  // becomes 0x0109.
  ASSERT_EQ(dev.Cmd("set hr 30 0x0101"), "ok");
  // This register belongs to the tag that is not writable; its 77 must still be there after the
  // refused writes.
  ASSERT_EQ(dev.Cmd("set hr 50 77"), "ok");
  std::string d = R"("device": "plc", )";
  SimServer sim(TagFile({Device("plc", dev.Port(), R"("poll": 0.2)")},
                        {Tag("Coil", d + R"("table": "coil", "address": 0, "writable": true)"),
                         Tag("Level", d + R"("table": "holding", "address": 10, "type": "int16", "scale": 0.1, "writable": true)"),
                         Tag("Flow", d + R"("table": "holding", "address": 12, "type": "float32", "order": "CDAB", "scale": 2, "offset": 1, "writable": true)"),
                         Tag("Big", d + R"("table": "holding", "address": 20, "type": "uint32", "writable": true)"),
                         Tag("Flag", d + R"("table": "holding", "address": 30, "type": "bit", "bit": 3, "writable": true)"),
                         Tag("Label", d + R"("table": "holding", "address": 40, "type": "string", "length": 6, "writable": true)"),
                         Tag("Fixed", d + R"("table": "holding", "address": 50)"),
                         Tag("Wide", d + R"("table": "holding", "address": 60, "type": "int64", "order": "DCBA", "writable": true)"),
                         Tag("Double", d + R"("table": "holding", "address": 70, "type": "float64", "order": "BADC", "writable": true)"),
                         Tag("In", d + R"("table": "input", "address": 0)"),
                         Tag("Di", d + R"("table": "discrete", "address": 0)")}));
  ASSERT_TRUE(sim.Start()) << sim.Err();
  ASSERT_TRUE(WaitUntil([&] { return Value(sim, "plc.Online") == "1"; }, 20s)) << sim.Err();
  // Clears the counts so that the totals below come from the writes in the table. Polling goes on
  // and adds to the read functions only.
  ASSERT_EQ(dev.Cmd("reset"), "ok");

  // A write turns scale and offset round and rounds for integer types. Level 12.34 / 0.1 is 123.4,
  // stored as 123 and shown as 12.3; -5 becomes -50, which is 65486 as an unsigned register. Flow
  // is (9 - 1) / 2 = 4.0, or 0x40800000, with its low register first because of CDAB. Label is
  // filled up with zero bytes to its three registers.
  struct TWrite {
    const char* tag;
    const char* value;
    const char* table;
    int addr, count;
    std::vector<long> regs;
    const char* after;  // the tag's value after the write
  } writes[] = {
      {"Coil", "1", "co", 0, 1, {1}, "1"},
      {"Level", "12.34", "hr", 10, 1, {123}, "12.3"},
      {"Level", "-5", "hr", 10, 1, {65486}, "-5"},
      {"Flow", "9", "hr", 12, 2, {0x0000, 0x4080}, "9"},
      {"Big", "4000000000", "hr", 20, 2, {0xEE6B, 0x2800}, "4000000000"},
      {"Flag", "1", "hr", 30, 1, {0x0109}, "1"},
      {"Label", "abc", "hr", 40, 3, {0x6162, 0x6300, 0}, "abc"},
      {"Wide", "-1234567890123456", "hr", 60, 4, {0x4045, 0x75C3, 0x2A9D, 0xFBFF}, "-1.23456789012346E15"},
      {"Double", "-0.0025", "hr", 70, 4, {0x64BF, 0xE17A, 0xAE47, 0x7B14}, "-0.0025"},
  };
  for (const auto& w : writes) {
    SCOPED_TRACE(std::string(w.tag) + " " + w.value);
    auto r = sim.Cli({"set", w.tag, w.value});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    // The device is looked at directly after set returns, so set must not return before the device
    // has the value. The tag's own value must be up to date just as early.
    EXPECT_EQ(dev.Get(w.table, w.addr, w.count), w.regs);
    EXPECT_EQ(Value(sim, w.tag), w.after);
  }
  // Function codes as the device saw them: a coil with 5, one register with 6, more with 16; the
  // bit in a register is read (3) and written back (6).
  EXPECT_EQ(dev.Count(5), 1);
  // Two writes of Level and the one of Flag.
  EXPECT_EQ(dev.Count(6), 3);
  // Flow, Big, Label, Wide and Double, each sent in a single request although they take two to
  // four registers.
  EXPECT_EQ(dev.Count(16), 5);

  // Through the library, as the gateway writes.
  LibWriter lib;
  std::string why;
  ASSERT_TRUE(lib.Open(sim.Socket(), why)) << why;
  EXPECT_EQ(lib.Write("Big", 17), KS_OK);
  // Without an order of its own or the device's, a value has its high register first, so 17 is
  // stored as 0 and 17.
  EXPECT_EQ(dev.Get("hr", 20, 2), (std::vector<long>{0, 17}));

  // The limits apply to the raw value after scaling: Level 4000 / 0.1 is 40000, more than the
  // 32767 of an int16. "seven!!" has seven bytes for a tag of six. The status tag belongs to the
  // server and cannot be set.
  struct TRefusal {
    const char* tag;
    const char* value;
    const char* err;
  } refused[] = {
      {"Fixed", "1", "tag Fixed is not writable"},
      {"In", "1", "reads an input register: read-only"},
      {"Di", "1", "reads a discrete input: read-only"},
      {"Level", "4000", "out of range for int16"},
      {"Big", "-1", "out of range for uint32"},
      {"Coil", "2", "2 is not 0 or 1"},
      {"Label", "seven!!", "longer than the 6"},
      {"plc.Online", "1", "status of a device: read-only"},
  };
  ASSERT_EQ(dev.Cmd("reset"), "ok");
  for (const auto& r : refused) {
    SCOPED_TRACE(r.tag);
    auto res = sim.Cli({"set", r.tag, r.value});
    EXPECT_NE(res.exitCode, 0);
    EXPECT_NE(res.err.find(r.err), std::string::npos) << res.err;
  }
  EXPECT_EQ(lib.Write("Fixed", 5), KS_ERR_REFUSED);
  // The library returns only a code, not the reason: a read-only tag and a value out of range give
  // the same one.
  EXPECT_EQ(lib.Write("Level", 1e9), KS_ERR_REFUSED);
  // Only the three write functions are added up, because polling still reads with function 3.
  EXPECT_EQ(dev.Count(5) + dev.Count(6) + dev.Count(16), 0) << "refused writes send nothing";
  EXPECT_EQ(dev.Get("hr", 50, 1), std::vector<long>{77});

  std::string log = sim.Cli({"writes"}).out;
  // The third column tells the command line (set) from the library (api), and the last one gives
  // the device's outcome. The value is logged as it was given, 12.34, not as the 12.3 that was
  // stored.
  EXPECT_NE(log.find("\tset\tLevel\t12.34\tdevice plc: written\n"), std::string::npos) << log;
  EXPECT_NE(log.find("\tapi\tBig\t17\tdevice plc: written\n"), std::string::npos) << log;
  EXPECT_NE(log.find("\tset\tLabel\t\"abc\"\tdevice plc: written\n"), std::string::npos) << log;

  // A device that does not answer: the write call fails, and says so.
  dev.Kill();
  // The server must have noticed the loss first, so that the write meets a device known to be
  // offline and the message is certain.
  ASSERT_TRUE(WaitUntil([&] { return Value(sim, "plc.Online") == "0"; }, 10s));
  auto r = sim.Cli({"set", "Level", "1"});
  EXPECT_NE(r.exitCode, 0);
  EXPECT_NE(r.err.find("device plc: offline: the write was not sent"), std::string::npos) << r.err;
  EXPECT_EQ(lib.Write("Level", 2), KS_ERR_REFUSED);
  // A write that failed at the device is logged as well, with the reason in place of "written".
  EXPECT_NE(sim.Cli({"writes"}).out.find("\tset\tLevel\t1\tdevice plc: offline"), std::string::npos);
}

// A TCP listener that takes every connection and closes it at once: a device that drops the
// connection, and a count of the attempts to reach it.
class Dropper {
 public:
  explicit Dropper(int port) {
    fFd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    // The port was in use by the killed device a moment ago, and old connections in TIME_WAIT
    // could otherwise make bind fail.
    setsockopt(fFd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The outcome is kept for Ok(), since a constructor has no result. If listen failed, accept
    // fails at once and the thread ends by itself.
    fOk = bind(fFd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && listen(fFd, 8) == 0;
    // The thread is started last, when the socket it accepts on is set up.
    fThread = std::thread([this] {
      while (true) {
        int c = accept(fFd, nullptr, nullptr);
        if (c < 0) return;
        ++fAccepted;
        close(c);
      }
    });
  }
  ~Dropper() {
    // shutdown wakes the thread from its blocking accept, which then fails and ends the loop. The
    // descriptor is closed only after the join, so its number cannot be reused while the thread
    // may still call accept on it.
    shutdown(fFd, SHUT_RDWR);
    fThread.join();
    close(fFd);
  }
  bool Ok() const { return fOk; }
  int Accepted() const { return fAccepted; }

 private:
  int fFd;
  bool fOk;
  // Written by the accepting thread and read by the test, hence atomic.
  std::atomic<int> fAccepted{0};
  std::thread fThread;
};

// Killed, then a host that drops every connection, then back: the status tag goes 0 and 1, values
// resume, the retries say nothing more, and each episode is one line.
TEST(Modbus, DeviceStoppedAndRestarted) {
  ModbusDevice dev;
  ASSERT_TRUE(dev.Start()) << dev.Err();
  ASSERT_EQ(dev.Cmd("set hr 0 11"), "ok");
  SimServer sim(TagFile({Device("plc", dev.Port(), R"("poll": 0.2, "timeout": 0.5)")},
                        {Tag("V", R"("device": "plc", "table": "holding", "address": 0)")}));
  ASSERT_TRUE(sim.Start()) << sim.Err();
  ASSERT_TRUE(WaitUntil([&] { return Value(sim, "V") == "11" && Value(sim, "plc.Online") == "1"; }, 20s)) << sim.Err();
  // The start of every message about this device. It holds the first port, so the device has to
  // come back on the same one after each restart.
  const std::string where = "device plc (127.0.0.1:" + std::to_string(dev.Port()) + "): ";

  // The second round shows that recovery leaves nothing behind: a new outage is reported again,
  // and the message counts grow by exactly one.
  for (int episode = 1; episode <= 2; ++episode) {
    SCOPED_TRACE(episode);
    dev.Kill();
    ASSERT_TRUE(WaitUntil([&] { return Value(sim, "plc.Online") == "0"; }, 10s));
    auto rows = List(sim);
    // An outage does not clear the tag: it shows 11 in the first round and the 22 from the restart
    // in the second.
    EXPECT_EQ(rows["V"].value, episode == 1 ? "11" : "22") << "the last value stays";
    // Which of the two notes appears depends on whether the loss was seen on the open connection
    // or on an attempt to connect again.
    EXPECT_TRUE(rows["plc.Online"].note == "connection dropped" || rows["plc.Online"].note == "connection refused")
        << rows["plc.Online"].note;
    {
      // Retries meet a host that drops them; two of them (after 1 s, then 2 s) are quiet.
      Dropper drop(dev.Port());
      // Dropper takes over the device's port, which Kill has freed. The block around it ends
      // before dev.Start(), so the port is free again by then.
      ASSERT_TRUE(drop.Ok());
      ASSERT_TRUE(WaitUntil([&] { return drop.Accepted() >= 2; }, 15s));
    }
    ASSERT_TRUE(dev.Start()) << dev.Err();
    // The value differs from the one before the outage, so seeing it proves a fresh read and not
    // the kept value.
    ASSERT_EQ(dev.Cmd(episode == 1 ? "set hr 0 22" : "set hr 0 33"), "ok");
    EXPECT_TRUE(WaitUntil([&] { return Value(sim, "plc.Online") == "1"; }, 20s)) << sim.Err();
    EXPECT_TRUE(WaitUntil([&] { return Value(sim, "V") == (episode == 1 ? "22" : "33"); }, 10s));
    EXPECT_EQ(List(sim)["plc.Online"].note, "");
    const std::string err = sim.Err();
    // "connection" matches both "connection dropped" and "connection refused", so a retry that
    // reported the other reason would be counted too.
    EXPECT_EQ(Occurrences(err, where + "connection"), static_cast<size_t>(episode)) << err;
    EXPECT_EQ(Occurrences(err, where + "online again after"), static_cast<size_t>(episode)) << err;
  }
}

TEST(Modbus, DeviceSlowerThanTheTimeout) {
  ModbusDevice dev;
  ASSERT_TRUE(dev.Start()) << dev.Err();
  ASSERT_EQ(dev.Cmd("set hr 0 5"), "ok");
  SimServer sim(TagFile({Device("slow", dev.Port(), R"("poll": 0.2, "timeout": 0.2)")},
                        {Tag("V", R"("device": "slow", "table": "holding", "address": 0)")}));
  // The delay is set before the server starts and is three times the timeout, so not even the
  // first read gets an answer in time.
  ASSERT_EQ(dev.Cmd("delay 0.6"), "ok");
  ASSERT_TRUE(sim.Start()) << sim.Err();
  ASSERT_TRUE(WaitUntil([&] { return List(sim)["slow.Online"].note == "no answer within 0.2 s"; }, 15s))
      << List(sim)["slow.Online"].note;
  EXPECT_EQ(Value(sim, "slow.Online"), "0");
  // A tag that was never read shows 0, and the device's 5 must not slip in from an answer that
  // came too late.
  EXPECT_EQ(Value(sim, "V"), "0") << "no value was ever read";
  ASSERT_EQ(dev.Cmd("delay 0"), "ok");
  EXPECT_TRUE(WaitUntil([&] { return Value(sim, "V") == "5" && Value(sim, "slow.Online") == "1"; }, 20s)) << sim.Err();
  // Every retry ran into the same timeout, but the outage is reported once.
  EXPECT_EQ(Occurrences(sim.Err(), "device slow (127.0.0.1:" + std::to_string(dev.Port()) + "): no answer within 0.2 s"), 1u)
      << sim.Err();
}

// One address answers "illegal data address": its tag is named and left out, the others are read.
TEST(Modbus, AnExceptionStaysWithItsTag) {
  ModbusDevice dev;
  ASSERT_TRUE(dev.Start()) << dev.Err();
  ASSERT_EQ(dev.Cmd("set hr 0 1 0 0 0 0 0 0 0 0 0 2 0 0 0 0 0 0 0 0 0 3"), "ok");
  // From here the device answers any read that touches this address with an exception.
  ASSERT_EQ(dev.Cmd("bad hr 10"), "ok");
  ASSERT_EQ(dev.Cmd("bad hr 40001"), "ok");
  std::string d = R"("device": "plc", "table": "holding", )";
  // Between 0, 10 and 20 lie nine unused registers each, within the gap of 16, so A, Bad and C are
  // first read in one request. That request fails as a whole, and the server has to find out which
  // tag is to blame.
  SimServer sim(TagFile({Device("plc", dev.Port(), R"("poll": 0.2, "gap": 16)")},
                        {Tag("A", d + R"("address": 0)"), Tag("Bad", d + R"("address": 10)"),
                         Tag("C", d + R"("address": 20)"), Tag("Typo", d + R"("address": 40001)")}));
  ASSERT_TRUE(sim.Start()) << sim.Err();
  EXPECT_TRUE(WaitUntil([&] { return Value(sim, "A") == "1" && Value(sim, "C") == "3"; }, 20s)) << sim.Err();
  auto rows = List(sim);
  // An exception is still an answer, so the device counts as online.
  EXPECT_EQ(rows["plc.Online"].value, "1");
  EXPECT_EQ(rows["Bad"].note, "left out: illegal data address (holding 10, 1 register)");
  // The hint takes 40001 as the register number of the first holding register: 40001 - 40001 = 0.
  EXPECT_EQ(rows["Typo"].note,
            "left out: illegal data address (holding 40001, 1 register); 40001 looks like a register number: the "
            "0-based address would be 0");
  EXPECT_EQ(rows["A"].note, "");
  const std::string err = sim.Err();
  // Each bad tag is reported once, although polling goes on.
  EXPECT_EQ(Occurrences(err, "tag Bad: illegal data address"), 1u) << err;
  EXPECT_EQ(Occurrences(err, "tag Typo: illegal data address"), 1u) << err;
  // This warning about the number's form is separate from the device's answer and does not stop
  // the tag from being tried.
  EXPECT_NE(err.find("warning: tag Typo: modbus.address 40001 looks like a register number"), std::string::npos) << err;
  // From now on a poll reads A and C without the bad addresses between them, and nothing fails.
  ASSERT_EQ(dev.Cmd("reset"), "ok");
  ASSERT_EQ(dev.Cmd("set hr 20 4"), "ok");
  EXPECT_TRUE(WaitUntil([&] { return Value(sim, "C") == "4"; }, 10s));
  // Without Bad there are 19 unused registers between A and C, more than the gap, so each poll
  // sends two requests and six make about three polls.
  ASSERT_TRUE(WaitUntil([&] { return dev.Count(3) >= 6; }, 10s));
  // Still one line for Bad and one for Typo.
  EXPECT_EQ(Occurrences(sim.Err(), "illegal data address"), 2u);
  EXPECT_EQ(Value(sim, "plc.Online"), "1");
}

// Two devices: one stops answering; the other keeps its poll rate.
TEST(Modbus, ADeviceDownLeavesTheOtherAtItsRate) {
  ModbusDevice up, down;
  ASSERT_TRUE(up.Start()) << up.Err();
  ASSERT_TRUE(down.Start()) << down.Err();
  SimServer sim(TagFile({Device("up", up.Port(), R"("poll": 0.1, "timeout": 2)"),
                         Device("down", down.Port(), R"("poll": 0.1, "timeout": 2)")},
                        {Tag("U", R"("device": "up", "table": "holding", "address": 0)"),
                         Tag("D", R"("device": "down", "table": "holding", "address": 0)")}));
  ASSERT_TRUE(sim.Start()) << sim.Err();
  // Both devices must have worked first, so that what follows comes from the freeze and not from a
  // slow start.
  ASSERT_TRUE(WaitUntil([&] { return Value(sim, "up.Online") == "1" && Value(sim, "down.Online") == "1"; }, 20s));
  down.Freeze();
  ASSERT_TRUE(WaitUntil([&] { return List(sim)["down.Online"].note == "no answer within 2 s"; }, 15s));
  // The time stamps are to cover only the period in which the other device no longer answers.
  ASSERT_EQ(up.Cmd("reset"), "ok");
  // Over the next seconds the frozen device keeps timing out on its own thread.
  ASSERT_TRUE(WaitUntil([&] { return up.Count(3) >= 30; }, 20s));
  std::vector<double> t = up.Stamps(3);
  ASSERT_GE(t.size(), 30u);
  double worst = 0;
  // Looks for the longest pause between neighbouring requests; an average could hide a single long
  // one.
  for (size_t i = 1; i < t.size(); ++i) worst = std::max(worst, t[i] - t[i - 1]);
  // 0.1 s between polls; a poll held up by the other device would wait its 2 s timeout.
  EXPECT_LT(worst, 1.0) << "longest pause between polls of the device that answers";
  EXPECT_EQ(Value(sim, "up.Online"), "1");
  EXPECT_EQ(Value(sim, "down.Online"), "0");
  down.Thaw();
}

TEST(Modbus, RefusesBadTagFilesNamingTagAndMember) {
  // Each case breaks one rule and names the text that must appear in the error. Tags and devices
  // are counted from 1. 300100 is taken as an input register number, and 300100 - 300001 = 99. A
  // string of 30 bytes needs 15 registers, more than the device's 10. A float32 at 65535 would
  // need register 65536. "PLC.online" clashes with the status tag plc.Online because case does not
  // matter.
  const std::string dev = Device("plc", 502);
  struct {
    const char* what;
    std::vector<std::string> devices;
    std::string tag;
    const char* err;
  } cases[] = {
      {"unknown type", {dev}, Tag("T", R"("device": "plc", "table": "holding", "address": 0, "type": "flaot32")"),
       "tag 1 \"T\": modbus.type: unknown type \"flaot32\""},
      {"unknown table", {dev}, Tag("T", R"("device": "plc", "table": "holdings2", "address": 0)"),
       "tag 1 \"T\": modbus.table: unknown table"},
      {"unknown device", {dev}, Tag("T", R"("device": "plc2", "table": "holding", "address": 0)"),
       "tag 1 \"T\": modbus.device: no device \"plc2\""},
      {"bad order", {dev}, Tag("T", R"("device": "plc", "table": "holding", "address": 0, "type": "int32", "order": "ACBD")"),
       "tag 1 \"T\": modbus.order: must be"},
      {"register number", {dev}, Tag("T", R"("device": "plc", "table": "holding", "address": 400001)"),
       "tag 1 \"T\": modbus.address: 400001 is outside 0 to 65535; 400001 looks like a register number (4xxxx): the "
       "0-based address of that register is 0 in \"holding\""},
      {"input register number", {dev}, Tag("T", R"("device": "plc", "table": "input", "address": 300100)"),
       "is 99 in \"input\""},
      {"bit without bit", {dev}, Tag("T", R"("device": "plc", "table": "holding", "address": 0, "type": "bit")"),
       "tag 1 \"T\": modbus.bit: needed for type bit"},
      {"bit 16", {dev}, Tag("T", R"("device": "plc", "table": "holding", "address": 0, "type": "bit", "bit": 16)"),
       "modbus.bit: 16 is outside 0 to 15"},
      {"string without length", {dev}, Tag("T", R"("device": "plc", "table": "holding", "address": 0, "type": "string")"),
       "modbus.length: needed for type string"},
      {"string too long for a request", {Device("plc", 502, R"("maxRegisters": 10)")},
       Tag("T", R"("device": "plc", "table": "holding", "address": 0, "type": "string", "length": 30)"),
       "more than device plc reads at once"},
      {"writable input", {dev}, Tag("T", R"("device": "plc", "table": "input", "address": 0, "writable": true)"),
       "modbus.writable: input registers are read-only"},
      {"coil as int16", {dev}, Tag("T", R"("device": "plc", "table": "coil", "address": 0, "type": "int16")"),
       "modbus.type: a coil holds one bit"},
      {"zero scale", {dev}, Tag("T", R"("device": "plc", "table": "holding", "address": 0, "scale": 0)"),
       "modbus.scale: must not be 0"},
      {"past the end", {dev}, Tag("T", R"("device": "plc", "table": "holding", "address": 65535, "type": "float32")"),
       "runs past address 65535"},
      {"typo in member", {dev}, Tag("T", R"("device": "plc", "table": "holding", "adress": 0)"),
       "modbus.adress: unknown member"},
      {"generator too", {dev},
       R"({"name": "T", "generator": "sine", "modbus": {"device": "plc", "table": "holding", "address": 0}})",
       "cannot have a \"generator\""},
      {"device port", {Device("plc", 70000)}, Tag("T", R"("device": "plc", "table": "holding", "address": 0)"),
       "device 1 \"plc\": port: 70000 is outside 1 to 65535"},
      {"device timeout", {Device("plc", 502, R"("timeout": 30)")}, Tag("T", R"("device": "plc", "table": "holding", "address": 0)"),
       "device 1 \"plc\": timeout: must be a number of seconds from 0.01 to 2"},
      {"device limit", {Device("plc", 502, R"("maxRegisters": 126)")}, Tag("T", R"("device": "plc", "table": "holding", "address": 0)"),
       "maxRegisters: 126 is outside 1 to 125"},
      {"duplicate device", {dev, dev}, Tag("T", R"("device": "plc", "table": "holding", "address": 0)"),
       "device 2: duplicate id \"plc\""},
      {"status tag name taken", {dev}, R"({"name": "PLC.online"})", "the name of device plc's status tag"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir d;
    WriteFile(d.File("t.json"), TagFile(c.devices, {c.tag}));
    // plan checks the tag file and then ends, so these cases need neither a socket nor a device.
    auto r = testsupport::Run({SimServer::Exe(), "plan", d.File("t.json")});
    EXPECT_NE(r.exitCode, 0);
    EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
    // Compares addresses to pick out the first case, which is also given to serve to show that it
    // refuses the file with the same message.
    if (&c == &cases[0]) {
      auto s = testsupport::Run({SimServer::Exe(), "serve", d.File("t.json"), "--socket", d.File("s.sock")});
      EXPECT_NE(s.exitCode, 0) << "serve refuses it too";
      EXPECT_NE(s.err.find(c.err), std::string::npos) << s.err;
    }
  }
  // A holding address in the 4xxxx range is valid, so it is kept, with a warning.
  TempDir d;
  WriteFile(d.File("t.json"), TagFile({dev}, {Tag("T", R"("device": "plc", "table": "holding", "address": 40010)")}));
  auto r = testsupport::Run({SimServer::Exe(), "plan", d.File("t.json")});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  // The proposed address is 40010 - 40001 = 9. plan prints the warning on its standard output and
  // still succeeds, and the tag keeps the address as written.
  EXPECT_NE(r.out.find("warning: tag T: modbus.address 40010 looks like a register number (4xxxx): the 0-based "
                       "address of that register is 9 in \"holding\" (kept as written)"),
            std::string::npos)
      << r.out;
}

}  // namespace

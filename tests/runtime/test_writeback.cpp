// Write-back of received messages: the subscription map, the value texts and the exact batch
// handed to the tag server.
#include <gtest/gtest.h>

#include <cstring>

#include "FakeTagServer.h"
#include "config/KSCludLdConst.h"
#include "runtime/LogText.h"
#include "runtime/TagList.h"
#include "runtime/WriteBack.h"

namespace {

std::string Dbl(double d) { return std::string(reinterpret_cast<const char*>(&d), 8); }
// Gives a text value as it stands in the batch: a two-byte count that includes the closing NUL,
// the text, then the NUL. "x" gives count 2 and four bytes in all. The count is a signed 16-bit
// number, so the longest text is 32766 bytes.
std::string Txt(const std::string& s) {
  const std::int16_t n = static_cast<std::int16_t>(s.size() + 1);
  return std::string(reinterpret_cast<const char*>(&n), 2) + s + std::string(1, '\0');
}

// Fixture that plays the receiving side of one broker without a network. A test declares groups
// and items, calls Bind() to build the tag list, the value records and the subscription map from
// them, then feeds messages through Receive(). Items added after Bind() would be missing from the
// map. Log rows land in rows, writes in the fake tag server.
class WriteBackTest : public ::testing::Test {
 protected:
  void SetUp() override { fake::Install(); }
  void TearDown() override { fake::Uninstall(); }

  // The groups share one broker, created on the first call. The returned reference stays good when
  // more groups are added, because the vector holds pointers and the group itself does not move.
  TMQTTGroup& Group(TMQTTClientType kind) {
    if (brokers.Brokers.empty()) brokers.Brokers.push_back(std::make_unique<TBroker>());
    auto& br = *brokers.Brokers[0];
    br.Groups.push_back(std::make_unique<TMQTTGroup>());
    br.Groups.back()->fMQTTType = kind;
    return *br.Groups.back();
  }
  void Item(TMQTTGroup& gr, const std::string& key, const std::string& tag) {
    gr.Items.push_back(std::make_unique<TMQTTItem>());
    gr.Items.back()->fMQTTTag = key;
    gr.Items.back()->fKSTAG = tag;
  }
  // Tag ids: NUM* numeric 0x10+i, TXT* text 0x20+i, UNK* unknown (-1).
  void Bind() {
    // datas runs parallel to tags: the same position stands for the same tag, which Id() relies
    // on. The first three letters of the name decide the kind, and BYT* tags get ids from 0x30 up
    // with the last field set to 1. The map is built last because it holds positions in the
    // finished tag list.
    tags.Build(brokers);
    datas.assign(tags.size(), TKSData1{});
    for (size_t i = 0; i < tags.size(); ++i) {
      const std::string_view t = tags[i];
      if (t.rfind("NUM", 0) == 0) datas[i] = {0, static_cast<std::int32_t>(0x10 + i), 0, {}, tyNone};
      else if (t.rfind("TXT", 0) == 0) datas[i] = {KS_KATA_TEXT, static_cast<std::int32_t>(0x20 + i), 0, {}, tyNone};
      else if (t.rfind("BYT", 0) == 0) datas[i] = {0, static_cast<std::int32_t>(0x30 + i), 0, {}, tyNone, 1};
      else datas[i] = {0, -1, 0, {}, tyNone};
    }
    map.Build(*brokers.Brokers[0], tags);
  }
  std::int32_t Id(const std::string& tag) { return datas[static_cast<size_t>(tags.Find(tag))].fid; }

  // Handles one message; returns the one write it caused.
  fake::TWrite Receive(const std::string& text, const std::string& topic = "any/topic") {
    // Rows and writes of the previous message are dropped, so what a test reads afterwards belongs
    // to this message alone.
    rows.clear();
    fake::Server().writes.clear();
    wb.Handle(map, datas, topic, text, [this](const std::string& s1, const std::string& stop, const std::string& b) {
      rows.push_back({s1, "", stop, b});
    });
    EXPECT_LE(fake::Server().writes.size(), 1u);
    // An n of -1 tells that the message caused no write at all, which differs from the write of an
    // empty batch, where n is 0.
    return fake::Server().writes.empty() ? fake::TWrite{-1, -1, {}, {}} : fake::Server().writes[0];
  }

  TBrokers brokers;
  TTagList tags;
  TKSDatas datas;
  TSubsMap map;
  TWriteBack wb;
  std::vector<fake::TRow> rows;
};

// A run's writer names the written members in a failure row: each once, none left out because
// its name is part of another's.
TEST_F(WriteBackTest, AWriterGetsEachWrittenMemberOnce) {
  // The name "a" is contained in both "tank" and "an", so a plain text search for names already
  // listed would wrongly leave it out. The key "tank" feeds two tags: {"tank":1,"a":2} makes three
  // ids but two names. Names keep the message's spelling and order, and "other", which has no
  // item, is not named.
  auto& g = Group(tySubscrib);
  Item(g, "tank", "NUM1");
  Item(g, "a", "NUM2");
  Item(g, "tank", "NUM3");  // one key, two tags
  Item(g, "an", "NUM4");
  Bind();
  std::vector<std::string> got;
  size_t ids = 0;
  wb.SetWriter([&](const std::vector<std::int32_t>& i, const std::string&, const std::string& members,
                   const std::string&) {
    got.push_back(members);
    ids = i.size();
  });
  const struct {
    const char* payload;
    const char* members;
    size_t ids;
  } cases[] = {
      {"{\"tank\":1,\"a\":2}", "tank, a", 3},
      {"{\"A\":1,\"an\":2,\"TANK\":3}", "A, an, TANK", 4},
      {"{\"an\":1,\"other\":2}", "an", 1},
  };
  for (const auto& c : cases) {
    got.clear();
    Receive(c.payload);
    ASSERT_EQ(got.size(), 1u) << c.payload;
    EXPECT_EQ(got[0], c.members) << c.payload;
    EXPECT_EQ(ids, c.ids) << c.payload;
  }
  EXPECT_TRUE(fake::Server().writes.empty()) << "the writer takes the batch";
}

// Keys match whatever their case, and the batch follows the order of the members in the message.
// Its 12 bytes are 8 for the double and 4 for the text with its count and NUL.
TEST_F(WriteBackTest, MembersInMessageOrderAsOneBatch) {
  auto& g = Group(tySubscrib);
  Item(g, "a", "NUM1");
  Item(g, "B", "TXT1");
  Bind();
  const fake::TWrite w = Receive("{\"A\":1,\"b\":\"x\"}", "t/1");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].s1, "Recv");
  EXPECT_EQ(rows[0].stop, "t/1");
  EXPECT_EQ(rows[0].sbody, "{\"A\":1,\"b\":\"x\"}");
  EXPECT_EQ(w.n, 2);
  EXPECT_EQ(w.ids, (std::vector<std::int32_t>{Id("NUM1"), Id("TXT1")}));
  EXPECT_EQ(w.values, Dbl(1.0) + Txt("x"));
  EXPECT_EQ(w.bytes, 8 + 4);
}

// One key can feed several tags, and a member that occurs twice is written twice, so the later
// value comes last. Here "k" has four slots: NUM1, NUM2, TXT1 and UNK1. The repeated num1 adds
// none, and the item with an empty key and the publish group's item stay out of the map. UNK1 has
// a slot but is dropped at the write, its id being -1, which leaves three writes per "k".
TEST_F(WriteBackTest, SharedKeysAndRepeatedMembers) {
  auto& g1 = Group(tySubscrib);
  Item(g1, "k", "NUM1");
  Item(g1, "K", "num1");  // same tag again under the same key: one slot
  Item(g1, "k", "NUM2");
  auto& g2 = Group(tySubscrib);
  Item(g2, "k", "TXT1");
  Item(g2, "k", "UNK1");  // unknown tag: skipped
  auto& pub = Group(tyPublish);
  Item(pub, "k", "NUM3");  // other kinds are ignored
  Item(g2, "", "NUM4");
  Bind();
  ASSERT_EQ(map.size(), 1u);
  EXPECT_EQ(map.Slots(0).size(), 4u);
  const fake::TWrite w = Receive("{\"k\":5,\"x\":1,\"k\":\"6\"}");
  EXPECT_EQ(w.ids, (std::vector<std::int32_t>{Id("NUM1"), Id("NUM2"), Id("TXT1"), Id("NUM1"), Id("NUM2"),
                                             Id("TXT1")}));
  EXPECT_EQ(w.values, Dbl(5) + Dbl(5) + Txt("5") + Dbl(6) + Dbl(6) + Txt("6"));
}

// Sends each value to a numeric and a text tag at once. A JSON number reaches the text tag as its
// token was written, 12.5e1 and not 125. A string reaches the numeric tag only if it is a number
// up to its end: leading spaces pass, a trailing one does not.
TEST_F(WriteBackTest, ValueTextsByTagKind) {
  auto& g = Group(tySubscrib);
  Item(g, "n", "NUM1");
  Item(g, "t", "TXT1");
  Bind();
  const std::string no;  // refused: nothing written to that tag
  struct Case {
    std::string json;
    std::string numeric;  // bytes written to the numeric tag
    std::string text;     // bytes written to the text tag
  };
  // A string that starts with a quote is unwrapped: the text up to the closing quote counts, a
  // doubled quote inside stands for one, and what follows is dropped, so "5"xyz gives 5. An
  // opening quote without a closing one stays when text follows it, as does an empty pair followed
  // by text; a lone quote gives an empty text.
  const std::vector<Case> cases = {
      {"12.5e1", Dbl(125), Txt("12.5e1")},
      {"42", Dbl(42), Txt("42")},
      {"-0.5", Dbl(-0.5), Txt("-0.5")},
      {"true", Dbl(1), Txt("true")},
      {"false", Dbl(0), Txt("false")},
      {"null", no, Txt("null")},
      {"\"3.5\"", Dbl(3.5), Txt("3.5")},
      {"\"-2e3\"", Dbl(-2000), Txt("-2e3")},
      {"\"\"", no, Txt("")},
      {"\" 7\"", Dbl(7), Txt(" 7")},
      {"\"7 \"", no, Txt("7 ")},
      {"\"12abc\"", no, Txt("12abc")},
      {"\"1.\"", no, Txt("1.")},
      {"\".5\"", no, Txt(".5")},
      {"\"0x10\"", no, Txt("0x10")},
      {"\"true\"", no, Txt("true")},
      {"\"\\\"a\\\"\\\"b\\\"\"", no, Txt("a\"b")},  // "a""b" in quotes
      {"\"\\\"ab\\\"xyz\"", no, Txt("ab")},
      {"\"\\\"5\\\"xyz\"", Dbl(5), Txt("5")},
      {"\"\\\"\\\"xyz\"", no, Txt("\"\"xyz")},
      {"\"\\\"\"", no, Txt("")},
      {"\"\\\"open\"", no, Txt("\"open")},
      {"\"caf\\u00e9\"", no, Txt("caf\xC3\xA9")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    const fake::TWrite w = Receive("{\"n\":" + c.json + ",\"t\":" + c.json + "}");
    // A refusal concerns one tag only: the text tag is still written, and a second row follows
    // Recv.
    EXPECT_EQ(w.n, c.numeric.empty() ? 1 : 2);
    EXPECT_EQ(w.values, c.numeric + c.text);
    EXPECT_EQ(rows.size(), c.numeric.empty() ? 2u : 1u);
    // The size is asked again because EXPECT_EQ does not end the test, and rows[1] must exist.
    if (c.numeric.empty() && rows.size() == 2) {
      EXPECT_EQ(rows[1].s1, "ERROR Write refused");
      EXPECT_EQ(rows[1].sbody.rfind("n: ", 0), 0u) << rows[1].sbody;
    }
  }
}

// Hostile and odd payloads on a numeric tag n and a text tag t: the rows each gives (status and
// body, all with the topic) and the one write it makes. Nothing but a number reaches n.
TEST_F(WriteBackTest, HostilePayloads) {
  auto& g = Group(tySubscrib);
  Item(g, "n", "NUM1");
  Item(g, "t", "TXT1");
  Bind();
  const std::string inv = "ERROR Invalid json", recv = "Recv", ref = "ERROR Write refused";
  auto shown = [](const std::string& p) {  // a received payload as its row shows it
    return p.size() <= 65536 ? p : p.substr(0, 65536) + "\xE2\x80\xA6 (" + std::to_string(p.size()) + " bytes)";
  };
  // Two million levels: a reader that used a stack frame per level would overflow the stack before
  // reaching the end.
  const size_t depth = 2000000;
  const std::string deep = "{\"n\":" + std::string(depth, '[') + std::string(depth, ']') + ",\"t\":\"ok\"}";
  const std::string unbalanced(depth, '[');
  const std::string tenMb(10 * 1024 * 1024, 'a');
  const std::string bigText = "{\"t\":\"" + tenMb + "\",\"n\":1}";
  const std::string bigOther = "{\"big\":\"" + tenMb + "\",\"n\":2}";
  // The length is given because the constructor would otherwise stop at the NUL; seven characters
  // and the NUL make 8.
  const std::string rawNul("{\"n\":1}\0", 8);
  // One message and what it leaves behind. The "-" tag means that no write took place, as for
  // invalid JSON or a top level that is not an object. An empty tag list means that a batch was
  // handed over with nothing in it, as when an object's members are all refused.
  struct Case {
    const char* kind;
    std::string payload;
    std::vector<std::pair<std::string, std::string>> rows;  // status, body
    std::vector<const char*> tags;                           // tags written, in order; {"-"}: no write at all
    std::string values;
  };
  // An invalid payload gives the error row in place of Recv; a valid one gives Recv and then a row
  // per refused member, in message order. The number limit is shown from both sides: 9.99e199 is
  // written, while 1e200 is refused although a double can hold it. A member of no item gives no
  // row, even at 10 MB.
  const std::vector<Case> cases = {
      {"words", "plain words", {{inv, "plain words"}}, {"-"}, ""},
      {"truncated object", "{\"n\":1", {{inv, "{\"n\":1"}}, {"-"}, ""},
      {"two values", "{\"n\":1}{}", {{inv, "{\"n\":1}{}"}}, {"-"}, ""},
      {"empty payload", "", {{inv, ""}}, {"-"}, ""},
      {"raw NUL byte", rawNul, {{inv, rawNul}}, {"-"}, ""},
      {"escaped NUL in a text", "{\"t\":\"a\\u0000b\",\"n\":2}",
       {{recv, "{\"t\":\"a\\u0000b\",\"n\":2}"}, {ref, "t: a text with a NUL character cannot be written to a tag"}},
       {"n"}, Dbl(2)},
      {"not UTF-8", "{\"t\":\"\xFF\xFE\"}", {{inv, "{\"t\":\"\xFF\xFE\"}"}}, {"-"}, ""},
      {"truncated UTF-8", "{\"t\":\"caf\xC3\"}", {{inv, "{\"t\":\"caf\xC3\"}"}}, {"-"}, ""},
      {"NaN token", "{\"n\":NaN}", {{inv, "{\"n\":NaN}"}}, {"-"}, ""},
      {"deep nesting", deep, {{recv, shown(deep)}, {ref, "n: an array cannot be written to a tag"}}, {"t"}, Txt("ok")},
      {"deep and unbalanced", unbalanced, {{inv, shown(unbalanced)}}, {"-"}, ""},
      {"numbers", "{\"n\":12.5e1,\"t\":12.5e1}", {{recv, "{\"n\":12.5e1,\"t\":12.5e1}"}}, {"n", "t"},
       Dbl(125) + Txt("12.5e1")},
      {"1e999", "{\"n\":1e999,\"t\":1e999}",
       {{recv, "{\"n\":1e999,\"t\":1e999}"}, {ref, "n: number out of range: 1e999"}}, {"t"}, Txt("1e999")},
      {"1e200", "{\"n\":1e200}",
       {{recv, "{\"n\":1e200}"}, {ref, "n: number at or beyond 1E200, which marks an invalid value: 1e200"}}, {}, ""},
      {"-1e250 as text", "{\"n\":\"-1e250\"}",
       {{recv, "{\"n\":\"-1e250\"}"}, {ref, "n: number at or beyond 1E200, which marks an invalid value: -1e250"}},
       {}, ""},
      {"just below 1e200", "{\"n\":9.99e199}", {{recv, "{\"n\":9.99e199}"}}, {"n"}, Dbl(9.99e199)},
      {"\"1e999\"", "{\"n\":\"-1e999\"}", {{recv, "{\"n\":\"-1e999\"}"}, {ref, "n: number out of range: -1e999"}}, {},
       ""},
      {"null", "{\"n\":null,\"t\":null}", {{recv, "{\"n\":null,\"t\":null}"}, {ref, "n: null is not a number"}}, {"t"},
       Txt("null")},
      {"true", "{\"n\":true,\"t\":true}", {{recv, "{\"n\":true,\"t\":true}"}}, {"n", "t"}, Dbl(1) + Txt("true")},
      {"false", "{\"n\":false}", {{recv, "{\"n\":false}"}}, {"n"}, Dbl(0)},
      {"objects", "{\"n\":{\"x\":1},\"t\":{}}",
       {{recv, "{\"n\":{\"x\":1},\"t\":{}}"},
        {ref, "n: an object cannot be written to a tag"},
        {ref, "t: an object cannot be written to a tag"}},
       {}, ""},
      {"arrays", "{\"t\":[1],\"n\":[]}",
       {{recv, "{\"t\":[1],\"n\":[]}"},
        {ref, "t: an array cannot be written to a tag"},
        {ref, "n: an array cannot be written to a tag"}},
       {}, ""},
      {"\"12abc\"", "{\"n\":\"12abc\",\"t\":\"12abc\"}",
       {{recv, "{\"n\":\"12abc\",\"t\":\"12abc\"}"}, {ref, "n: \"12abc\" is not a number"}}, {"t"}, Txt("12abc")},
      {"\"NaN\"", "{\"n\":\"NaN\"}", {{recv, "{\"n\":\"NaN\"}"}, {ref, "n: \"NaN\" is not a number"}}, {}, ""},
      {"number in a string", "{\"n\":\"3.5\"}", {{recv, "{\"n\":\"3.5\"}"}}, {"n"}, Dbl(3.5)},
      {"empty string", "{\"n\":\"\",\"t\":\"\"}", {{recv, "{\"n\":\"\",\"t\":\"\"}"}, {ref, "n: \"\" is not a number"}},
       {"t"}, Txt("")},
      {"10 MB member for a text tag", bigText,
       {{recv, shown(bigText)}, {ref, "t: text of 10485760 bytes is longer than 32766 bytes"}}, {"n"}, Dbl(1)},
      {"10 MB member of no item", bigOther, {{recv, shown(bigOther)}}, {"n"}, Dbl(2)},
      {"10 MB string for a numeric tag", "{\"n\":\"" + tenMb + "\"}",
       {{recv, shown("{\"n\":\"" + tenMb + "\"}")},
        {ref, "n: \"" + std::string(64, 'a') + "\xE2\x80\xA6 (10485760 bytes)\" is not a number"}},
       {}, ""},
      {"duplicate keys in other case", "{\"n\":1,\"N\":2,\"T\":\"x\",\"t\":\"y\"}",
       {{recv, "{\"n\":1,\"N\":2,\"T\":\"x\",\"t\":\"y\"}"}}, {"n", "n", "t", "t"},
       Dbl(1) + Dbl(2) + Txt("x") + Txt("y")},
      {"top-level array", "[{\"n\":1}]", {{recv, "[{\"n\":1}]"}}, {"-"}, ""},
      {"top-level number", "12", {{recv, "12"}}, {"-"}, ""},
      {"empty object", "{}", {{recv, "{}"}}, {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    const fake::TWrite w = Receive(c.payload, "in/t");
    ASSERT_EQ(rows.size(), c.rows.size());
    for (size_t i = 0; i < rows.size(); ++i) {
      EXPECT_EQ(rows[i].s1, c.rows[i].first) << i;
      EXPECT_EQ(rows[i].stop, "in/t") << i;
      // Compared inside EXPECT_TRUE so that a mismatch prints the first 200 bytes and not payloads
      // of many megabytes.
      EXPECT_TRUE(rows[i].sbody == c.rows[i].second) << i << ": " << rows[i].sbody.substr(0, 200);
    }
    if (c.tags.size() == 1 && std::string(c.tags[0]) == "-") {
      EXPECT_EQ(w.n, -1) << "no write";
      continue;
    }
    std::vector<std::int32_t> ids;
    for (const char* t : c.tags) ids.push_back(Id(std::string(t) == "n" ? "NUM1" : "TXT1"));
    EXPECT_EQ(w.n, static_cast<std::int32_t>(ids.size()));
    EXPECT_EQ(w.ids, ids);
    EXPECT_EQ(w.values, c.values);
    EXPECT_EQ(w.bytes, static_cast<std::int32_t>(c.values.size()));
  }
}

// An object leads to a write call even when no member matches an item, so n is 0 here and not -1.
TEST_F(WriteBackTest, EmptyObjectWritesAnEmptyBatch) {
  auto& g = Group(tySubscrib);
  Item(g, "n", "NUM1");
  Bind();
  for (const std::string text : {"{}", "{\"other\":1}", " { } "}) {
    SCOPED_TRACE(text);
    const fake::TWrite w = Receive(text);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].s1, "Recv");
    EXPECT_EQ(w.n, 0);
    EXPECT_EQ(w.bytes, 0) << "null pointers and size 0";
  }
}

TEST_F(WriteBackTest, TooLongTextsAndOutOfRangeNumbersAreRefusedAndTheRestWritten) {
  auto& g = Group(tySubscrib);
  Item(g, "t", "TXT1");
  Item(g, "n", "NUM1");
  Item(g, "m", "NUM2");
  Bind();
  const std::string fits(TWriteBack::kMaxTextBytes, 'a');
  fake::TWrite w = Receive("{\"t\":\"" + fits + "\"}");
  EXPECT_EQ(w.n, 1);
  EXPECT_EQ(w.values, Txt(fits));
  // 32766 text bytes and the NUL make 32767, which is 0x7FFF, stored with the low byte first.
  EXPECT_EQ(w.values.substr(0, 2), std::string("\xFF\x7F", 2)) << "count 32767";

  const std::string tooLong(TWriteBack::kMaxTextBytes + 1, 'b');
  w = Receive("{\"t\":\"" + tooLong + "\",\"n\":1e999,\"m\":2,\"n\":-1e999}");
  // Recv and three refusals: t for its length, then both values of n. Only m is left for the
  // batch.
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows[0].s1, "Recv");
  EXPECT_EQ(rows[1].s1, "ERROR Write refused");
  EXPECT_NE(rows[1].sbody.find("32767 bytes"), std::string::npos) << rows[1].sbody;
  EXPECT_EQ(rows[2].s1, "ERROR Write refused");
  EXPECT_NE(rows[2].sbody.find("1e999"), std::string::npos) << rows[2].sbody;
  EXPECT_EQ(w.n, 1);
  EXPECT_EQ(w.ids, (std::vector<std::int32_t>{Id("NUM2")}));
  EXPECT_EQ(w.values, Dbl(2));

  // Beyond the double range in valid JSON: a text tag takes the token, nested ones do not matter.
  w = Receive("{\"t\":-12e999,\"x\":[1e400,\"1e999\"],\"m\":\"1e999\"}");
  // The range matters for numeric tags only: TXT1 takes -12e999 as text, while "1e999" for m is
  // refused.
  EXPECT_EQ(rows[0].s1, "Recv");
  EXPECT_EQ(w.ids, (std::vector<std::int32_t>{Id("TXT1")}));
  EXPECT_EQ(w.values, Txt("-12e999"));
}

// ConvertNumber() reads the number at the start of a text and gives 0 if there is none. The
// decimal mark is a point, so "1,5" is 1. A digit must come before the point, so ".5" is 0, and an
// exponent without digits is left off, so "1e" is 1. Spaces in front are skipped, a tab is not.
TEST(NumberConversion, LocaleIndependentPrefix) {
  const std::vector<std::pair<std::string, double>> cases = {
      {"12.5e1", 125}, {"  7", 7},    {"-3.25", -3.25}, {"+4", 4},     {"12abc", 12},  {"1e5x", 1e5},
      {"1e", 1},       {"1.", 1},     {"1,5", 1},       {".5", 0},     {"abc", 0},     {"", 0},
      {"0.1", 0.1},    {"123456789012345678", 123456789012345678.0}, {"2.2250738585072014e-308", 2.2250738585072014e-308},
      {"0.30000000000000004", 0.30000000000000004}, {"1e22", 1e22}, {"1e23", 1e23}, {"000.000", 0},
      {"true", 0},     {"-", 0},      {"0x10", 0},      {"1E-2", 0.01}, {"\t5", 0},    {"007", 7},
  };
  for (const auto& [text, value] : cases) {
    // Set to the wrong answer beforehand, so that a call which leaves the flag alone fails the
    // test.
    bool oor = true;
    EXPECT_EQ(ConvertNumber(text, &oor), value) << text;
    EXPECT_FALSE(oor) << text;
  }
  // A number too large for a double gives 0, and only the flag tells it from a real zero.
  bool oor = false;
  EXPECT_EQ(ConvertNumber("1e999", &oor), 0);
  EXPECT_TRUE(oor);
  // Wholly a number: the form up to the end of the text, leading spaces allowed.
  for (auto [text, whole] : {std::pair{"12.5e1", true}, {"  -7", true}, {"+4", true}, {"1e999", true},
                             {"12abc", false}, {"1.", false}, {"1e", false}, {".5", false}, {"", false},
                             {"7 ", false}, {"-", false}, {"NaN", false}, {"1,5", false}}) {
    // Being wholly a number is a matter of form alone, so 1e999 passes although it is out of
    // range.
    bool w = !whole;
    ConvertNumber(text, nullptr, &w);
    EXPECT_EQ(w, whole) << text;
  }
}

// A payload of 65536 bytes passes uncut; one byte more brings the cut, an ellipsis and the full
// size.
TEST(LogText, PayloadsAreCutAt64KiBOnACharacterBoundary) {
  EXPECT_EQ(LogPayload(std::string(65536, 'x')), std::string(65536, 'x'));
  EXPECT_EQ(LogPayload(std::string(65537, 'x')), std::string(65536, 'x') + "\xE2\x80\xA6 (65537 bytes)");
  // A three-byte character across the cut goes whole to the part left out.
  const std::string p = std::string(65535, 'x') + "\xE6\xB8\xA9" + "tail";
  // The character starts at offset 65535 and would be split after its first byte, so the cut moves
  // back before it. The size shown is that of the whole payload: 65535 + 3 + 4 = 65542.
  EXPECT_EQ(LogPayload(p), std::string(65535, 'x') + "\xE2\x80\xA6 (65542 bytes)");
  EXPECT_EQ(LogPayload("ab\xE6\xB8\xA9", 3), "ab\xE2\x80\xA6 (5 bytes)");
}

TEST(LogText, LineFieldsEscapeControlsAndInvalidUtf8) {
  // Controls and bytes that are not valid UTF-8 become visible escapes, byte by byte, so a field
  // stays on one line. The backslash is doubled, which keeps a literal \x07 in the text apart from
  // an escape. Valid UTF-8 passes except for controls such as U+009B (C2 9B); U+00A0, just above
  // that range, is kept. The literal is split before 2J because the 2 would otherwise be read as
  // part of the hex escape.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"plain text", "plain text"},
      {"a\\b\tc\rd\ne", "a\\\\b\\tc\\rd\\ne"},
      {std::string("nul\0end", 7), "nul\\x00end"},
      {"bell\a esc\x1b[31m del\x7f", "bell\\x07 esc\\x1B[31m del\\x7F"},
      {"caf\xC3\xA9 \xE6\xB8\xA9\xE5\xBA\xA6 \xF0\x9F\x98\x80", "caf\xC3\xA9 \xE6\xB8\xA9\xE5\xBA\xA6 \xF0\x9F\x98\x80"},
      {"bad \xFF\xFE end", "bad \\xFF\\xFE end"},
      {"cut \xE6\xB8", "cut \\xE6\\xB8"},
      {"overlong \xC0\xAF", "overlong \\xC0\\xAF"},
      {"surrogate \xED\xA0\x80", "surrogate \\xED\\xA0\\x80"},
      {"c1 \xC2\x9B" "2J", "c1 \\xC2\\x9B2J"},
      {"nbsp \xC2\xA0", "nbsp \xC2\xA0"},
  };
  for (const auto& [in, out] : cases) {
    std::string line;
    AppendEscapedField(line, in);
    EXPECT_EQ(line, out) << in;
  }
}

// Keys that differ only in case share one entry under the spelling met first: "A" and "a" become
// "A" with the slots of T1 and T3 in item order. Entries are sorted, so "A" precedes "b", which
// was configured first. The item "c" has no tag and gets no entry, so Find() gives null.
TEST(SubsMap, SortedCaseInsensitiveKeys) {
  TBrokers brokers;
  brokers.Brokers.push_back(std::make_unique<TBroker>());
  auto& br = *brokers.Brokers[0];
  br.Groups.push_back(std::make_unique<TMQTTGroup>());
  br.Groups[0]->fMQTTType = tySubscrib;
  for (auto [key, tag] : {std::pair{"b", "T2"}, std::pair{"A", "T1"}, std::pair{"a", "T3"}, std::pair{"c", ""}}) {
    br.Groups[0]->Items.push_back(std::make_unique<TMQTTItem>());
    br.Groups[0]->Items.back()->fMQTTTag = key;
    br.Groups[0]->Items.back()->fKSTAG = tag;
  }
  TTagList tags;
  tags.Build(brokers);
  TSubsMap map;
  map.Build(br, tags);
  ASSERT_EQ(map.size(), 2u);
  EXPECT_EQ(map.Key(0), "A");
  EXPECT_EQ(map.Slots(0), (std::vector<int>{tags.Find("T1"), tags.Find("T3")}));
  EXPECT_EQ(map.Key(1), "b");
  EXPECT_NE(map.Find("B"), nullptr);
  EXPECT_EQ(map.Find("c"), nullptr);
}

}  // namespace

// A byte tag would clamp or round what it is sent (300 as 255, 2.7 as 3): such values are refused
// before the write, named in a row; whole numbers 0 to 255 go through.
TEST_F(WriteBackTest, ByteTagsTakeOnlyWholeNumbersFrom0To255) {
  auto& g = Group(tySubscrib);
  Item(g, "mode", "BYTE1");
  Bind();
  struct Case {
    const char* value;
    bool written;
    const char* why;
  };
  // The check applies to the converted number and not to its JSON form: "17" in quotes and true,
  // which counts as 1, go through as well. 2.7 fails for its fraction, 300 and -1 for the range.
  const std::vector<Case> cases = {
      {"0", true, ""},           {"255", true, ""},
      {"\"17\"", true, ""},       {"true", true, ""},
      {"300", false, "mode: 300 does not fit a byte tag (whole numbers 0 to 255)"},
      {"-1", false, "mode: -1 does not fit a byte tag (whole numbers 0 to 255)"},
      {"2.7", false, "mode: 2.7 does not fit a byte tag (whole numbers 0 to 255)"},
      {"255.5", false, "mode: 255.5 does not fit a byte tag (whole numbers 0 to 255)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    const fake::TWrite w = Receive(std::string("{\"mode\":") + c.value + "}");
    if (c.written) {
      EXPECT_EQ(w.ids, std::vector<std::int32_t>{Id("BYTE1")});
      ASSERT_EQ(rows.size(), 1u);
    } else {
      EXPECT_TRUE(w.ids.empty());
      ASSERT_EQ(rows.size(), 2u);
      EXPECT_EQ(rows[1].s1, "ERROR Write refused");
      EXPECT_EQ(rows[1].sbody, c.why);
    }
  }
}

// Plain payloads are read in one pass and the rest by the full reader: at their border (encoding,
// number form, structure, nesting) both must accept and refuse alike.
TEST_F(WriteBackTest, PlainAndFullReadersAgreeAtTheirBorder) {
  auto& g = Group(tySubscrib);
  Item(g, "n", "NUM1");
  Bind();
  // The table also nests one such run in another with an object between: 70 + 1 + 70 = 141 levels,
  // not counting the message's own object.
  const std::string open(70, '['), close(70, ']');
  // The byte sequences sit on the edges of UTF-8: U+0080, U+07FF, U+0800, U+D7FF, U+E000, U+10000
  // and U+10FFFF pass; overlong forms, the surrogate U+D800, values above U+10FFFF, a lone
  // continuation byte and a cut sequence fail. A raw tab inside a string is refused too, as JSON
  // wants it escaped.
  const std::vector<std::pair<std::string, bool>> cases = {  // member x before n, and whether the payload is JSON
      {"\"\xC2\x80\xDF\xBF\"", true},
      {"\"\xE0\xA0\x80\xED\x9F\xBF\xEE\x80\x80\"", true},
      {"\"\xF0\x90\x80\x80\xF4\x8F\xBF\xBF\"", true},
      {"\"\xC0\x80\"", false},
      {"\"\xC1\xBF\"", false},
      {"\"\xE0\x9F\xBF\"", false},
      {"\"\xED\xA0\x80\"", false},
      {"\"\xF0\x8F\xBF\xBF\"", false},
      {"\"\xF4\x90\x80\x80\"", false},
      {"\"\xF5\x80\x80\x80\"", false},
      {"\"\x80\"", false},
      {"\"\xE1\x80\"", false},
      {"\"a\tb\"", false},
      {"\"\\u00e9\\\"\"", true},
      {"-0", true},
      {"0.5e-3", true},
      {"1E+2", true},
      {"01", false},
      {"1.", false},
      {".5", false},
      {"-", false},
      {"1e", false},
      {"+1", false},
      {"tru", false},
      {"truex", false},
      {"nul", false},
      {"[1,{\"a\":[]},\"b\"]", true},
      {"[1,]", false},
      {"{\"a\" 1}", false},
      {"{\"a\":1 \"b\":2}", false},
      {"{a:1}", false},
      {open + close, true},
      {open + "{\"a\":" + open + close + "}" + close, true},
      {open + close + "]", false},
  };
  for (const auto& [x, json] : cases) {
    // Each value is tried in a compact message and in one with white space between the tokens.
    for (const std::string& text : {"{\"x\":" + x + ",\"n\":7}", " \t\r\n{ \"x\" : " + x + " , \"n\" : 7 } \n"}) {
      SCOPED_TRACE(text);
      const fake::TWrite w = Receive(text);
      // No item has the key x, yet its value must be valid JSON: a fault there refuses the whole
      // message, and n is not written.
      ASSERT_EQ(rows.size(), 1u);
      EXPECT_EQ(rows[0].s1, json ? "Recv" : "ERROR Invalid json");
      EXPECT_EQ(w.values, json ? Dbl(7) : "");
    }
  }
  // Faults outside the members: a comma before the closing brace, a form feed or vertical tab,
  // which JSON does not count as white space, and a bracket after the end.
  for (const std::string text : {"{\"n\":7,}", "\f{\"n\":7}", "{\"n\":7}\v", "{\"n\":7}]"}) {
    SCOPED_TRACE(text);
    Receive(text);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].s1, "ERROR Invalid json");
  }
}

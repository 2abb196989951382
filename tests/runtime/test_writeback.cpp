// Write-back of received messages: the subscription map, the value texts and the exact batch
// handed to the tag server.
#include <gtest/gtest.h>

#include <cstring>

#include "FakeTagServer.h"
#include "config/KSCludLdConst.h"
#include "runtime/TagList.h"
#include "runtime/WriteBack.h"

namespace {

std::string Dbl(double d) { return std::string(reinterpret_cast<const char*>(&d), 8); }
std::string Txt(const std::string& s) {
  const std::int16_t n = static_cast<std::int16_t>(s.size() + 1);
  return std::string(reinterpret_cast<const char*>(&n), 2) + s + std::string(1, '\0');
}

class WriteBackTest : public ::testing::Test {
 protected:
  void SetUp() override { fake::Install(); }
  void TearDown() override { fake::Uninstall(); }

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
    tags.Build(brokers);
    datas.assign(tags.size(), TKSData1{});
    for (size_t i = 0; i < tags.size(); ++i) {
      const std::string& t = tags[i];
      if (t.rfind("NUM", 0) == 0) datas[i] = {0, static_cast<std::int32_t>(0x10 + i), 0, {}, tyNone};
      else if (t.rfind("TXT", 0) == 0) datas[i] = {KS_KATA_TEXT, static_cast<std::int32_t>(0x20 + i), 0, {}, tyNone};
      else datas[i] = {0, -1, 0, {}, tyNone};
    }
    map.Build(*brokers.Brokers[0], tags);
  }
  std::int32_t Id(const std::string& tag) { return datas[static_cast<size_t>(tags.Find(tag))].fid; }

  // Handles one message; returns the one write it caused.
  fake::TWrite Receive(const std::string& text, const std::string& topic = "any/topic") {
    rows.clear();
    fake::Server().writes.clear();
    wb.Handle(map, datas, topic, text, [this](const std::string& s1, const std::string& stop, const std::string& b) {
      rows.push_back({s1, "", stop, b});
    });
    EXPECT_LE(fake::Server().writes.size(), 1u);
    return fake::Server().writes.empty() ? fake::TWrite{-1, -1, {}, {}} : fake::Server().writes[0];
  }

  TBrokers brokers;
  TTagList tags;
  TKSDatas datas;
  TSubsMap map;
  TWriteBack wb;
  std::vector<fake::TRow> rows;
};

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

TEST_F(WriteBackTest, ValueTextsByTagKind) {
  auto& g = Group(tySubscrib);
  Item(g, "n", "NUM1");
  Item(g, "t", "TXT1");
  Bind();
  struct Case {
    std::string json;
    std::string numeric;  // bytes written to the numeric tag
    std::string text;     // bytes written to the text tag
  };
  const std::vector<Case> cases = {
      {"12.5e1", Dbl(125), Txt("12.5e1")},
      {"42", Dbl(42), Txt("42")},
      {"-0.5", Dbl(-0.5), Txt("-0.5")},
      {"true", Dbl(0), Txt("true")},
      {"false", Dbl(0), Txt("false")},
      {"null", Dbl(0), Txt("null")},
      {"{\"x\":1}", Dbl(0), Txt("")},
      {"[1,2]", Dbl(0), Txt("")},
      {"\"3.5\"", Dbl(3.5), Txt("3.5")},
      {"\"\"", Dbl(0), Txt("")},
      {"\" 7\"", Dbl(7), Txt(" 7")},
      {"\"12abc\"", Dbl(12), Txt("12abc")},
      {"\"\\\"a\\\"\\\"b\\\"\"", Dbl(0), Txt("a\"b")},  // "a""b" in quotes
      {"\"\\\"ab\\\"xyz\"", Dbl(0), Txt("ab")},
      {"\"\\\"\\\"xyz\"", Dbl(0), Txt("\"\"xyz")},
      {"\"\\\"\"", Dbl(0), Txt("")},
      {"\"\\\"open\"", Dbl(0), Txt("\"open")},
      {"\"caf\\u00e9\"", Dbl(0), Txt("caf\xC3\xA9")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    const fake::TWrite w = Receive("{\"n\":" + c.json + ",\"t\":" + c.json + "}");
    EXPECT_EQ(w.n, 2);
    EXPECT_EQ(w.values, c.numeric + c.text);
  }
}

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

TEST_F(WriteBackTest, OtherKindsAndInvalidText) {
  auto& g = Group(tySubscrib);
  Item(g, "n", "NUM1");
  Bind();
  struct Case {
    std::string text;
    const char* status;
    const char* topic;
  };
  const std::vector<Case> cases = {
      {"[{\"n\":1}]", "Recv", "any/topic"},
      {"12", "Recv", "any/topic"},
      {"\"n\"", "Recv", "any/topic"},
      {"plain words", "ERROR Invalid json", ""},
      {"", "ERROR Invalid json", ""},
      {"{\"n\":1", "ERROR Invalid json", ""},
      {"{\"n\":1}{}", "ERROR Invalid json", ""},
      {std::string("{\"n\":1}\0{}", 10), "ERROR Invalid json", ""},
      {"{\"n\":\"\xFF\xFE\"}", "ERROR Invalid json", ""},  // not UTF-8
      {"{\"n\":\"\xC3\"}", "ERROR Invalid json", ""},
      {"{\"n\":NaN}", "ERROR Invalid json", ""},
      {"{1e999:1}", "ERROR Invalid json", ""},
      {"{\"n\":1e999", "ERROR Invalid json", ""},
      {"{\"n\":01e999}", "ERROR Invalid json", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const fake::TWrite w = Receive(c.text);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].s1, c.status);
    EXPECT_EQ(rows[0].stop, c.topic);
    EXPECT_EQ(rows[0].sbody, c.text);
    EXPECT_EQ(w.n, -1) << "no write";
  }
}

TEST_F(WriteBackTest, HugeAndDeepPayloadsNeverCrash) {
  auto& g = Group(tySubscrib);
  Item(g, "n", "NUM1");
  Item(g, "t", "TXT1");
  Bind();
  const size_t depth = 2000000;
  // Nested far beyond any stack: parsed without recursion, the member value text is empty.
  const std::string deep = "{\"n\":" + std::string(depth, '[') + std::string(depth, ']') + ",\"t\":\"ok\"}";
  fake::TWrite w = Receive(deep);
  EXPECT_EQ(w.n, 2);
  EXPECT_EQ(w.values, Dbl(0) + Txt("ok"));
  // Unbalanced nesting is invalid, not a crash.
  w = Receive(std::string(depth, '['));
  EXPECT_EQ(rows[0].s1, "ERROR Invalid json");
  EXPECT_EQ(w.n, -1);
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
  EXPECT_EQ(w.values.substr(0, 2), std::string("\xFF\x7F", 2)) << "count 32767";

  const std::string tooLong(TWriteBack::kMaxTextBytes + 1, 'b');
  w = Receive("{\"t\":\"" + tooLong + "\",\"n\":1e999,\"m\":2,\"n\":-1e999}");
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
  EXPECT_EQ(rows[0].s1, "Recv");
  EXPECT_EQ(w.ids, (std::vector<std::int32_t>{Id("TXT1")}));
  EXPECT_EQ(w.values, Txt("-12e999"));
}

TEST(NumberConversion, LocaleIndependentPrefix) {
  const std::vector<std::pair<std::string, double>> cases = {
      {"12.5e1", 125}, {"  7", 7},    {"-3.25", -3.25}, {"+4", 4},     {"12abc", 12},  {"1e5x", 1e5},
      {"1e", 1},       {"1.", 1},     {"1,5", 1},       {".5", 0},     {"abc", 0},     {"", 0},
      {"0.1", 0.1},    {"123456789012345678", 123456789012345678.0}, {"2.2250738585072014e-308", 2.2250738585072014e-308},
      {"0.30000000000000004", 0.30000000000000004}, {"1e22", 1e22}, {"1e23", 1e23}, {"000.000", 0},
      {"true", 0},     {"-", 0},      {"0x10", 0},      {"1E-2", 0.01}, {"\t5", 0},    {"007", 7},
  };
  for (const auto& [text, value] : cases) {
    bool oor = true;
    EXPECT_EQ(ConvertNumber(text, &oor), value) << text;
    EXPECT_FALSE(oor) << text;
  }
  bool oor = false;
  EXPECT_EQ(ConvertNumber("1e999", &oor), 0);
  EXPECT_TRUE(oor);
}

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

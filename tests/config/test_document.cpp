// The document file: exact layout, loading rules, failures with their positions, round trips.
#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>
#include <string>
#include <utility>

#include "config/Document.h"
#include "config/KSCludLdConst.h"
#include "config/Secrets.h"
#include "tests/support/TestSupport.h"

namespace {

using testsupport::TempDir;

// Every test gets its own credential key folder.
class DocTest : public ::testing::Test {
 protected:
  // Runs before each test body, so the variable is in place before the first credential is
  // protected or read. The last argument, 1, replaces a value left by an earlier test.
  void SetUp() override { setenv("XDG_CONFIG_HOME", fCfg.Path().c_str(), 1); }
  // GoogleTest builds a new fixture object for each test, so this folder is new each time. A test
  // that points XDG_CONFIG_HOME elsewhere has to set it back to this path to reach its first key
  // again.
  TempDir fCfg;
};

// Writes the tree into a fresh string. Two results can be compared directly as bytes, which is how
// the tests below check that a load and a second save lose nothing.
std::string Save(const TBrokers& b) {
  std::string s;
  b.SaveToStream(s);
  return s;
}

// The start-up document exactly as it must be on disk.
const char kDefaultDocument[] =
    "{\r\n"
    "    \"Brokers\": [\r\n"
    "        {\r\n"
    "            \"Caption\": \"Broker1\",\r\n"
    "            \"BrokerType\": 0,\r\n"
    "            \"MQTTEndPoint\": \"\",\r\n"
    "            \"MQTTPort\": 1883,\r\n"
    "            \"MQTTCUseTLS\": false,\r\n"
    "            \"MQTTClientID\": \"\",\r\n"
    "            \"MQTTCert\": \"\",\r\n"
    "            \"MQTTKey\": \"\",\r\n"
    "            \"MQTTUser\": \"\",\r\n"
    "            \"MQTTPass\": \"\",\r\n"
    "            \"AwsEndPoint\": \"\",\r\n"
    "            \"AwsClientID\": \"\",\r\n"
    "            \"AwsCert\": \"\",\r\n"
    "            \"AwsKey\": \"\",\r\n"
    "            \"AzureEndPoint\": \"\",\r\n"
    "            \"AzureDeviceID\": \"\",\r\n"
    "            \"AzureSas\": \"\",\r\n"
    "            \"Groups\": [\r\n"
    "                {\r\n"
    "                    \"Caption\": \"Group1\",\r\n"
    "                    \"Desc\": \"\",\r\n"
    "                    \"MQTTType\": 0,\r\n"
    "                    \"Topic\": \"Group1\",\r\n"
    "                    \"Triger\": 0,\r\n"
    "                    \"Intrerval\": 0,\r\n"
    "                    \"EnableTag\": false,\r\n"
    "                    \"UploadFirst\": false,\r\n"
    "                    \"Items\": [\r\n"
    "                    ]\r\n"
    "                }\r\n"
    "            ]\r\n"
    "        }\r\n"
    "    ]\r\n"
    "}";

TEST_F(DocTest, DefaultDocumentByteForByte) {
  TBrokers b;
  b.DoInit();
  // SaveToStream has to replace what the string holds. If it appended, this text would stand
  // before the opening brace and the comparison with kDefaultDocument would fail.
  std::string s = "stale content the stream held before";
  b.SaveToStream(s);
  EXPECT_EQ(s, kDefaultDocument);
  EXPECT_EQ(Save(b), s) << "two writes of the same tree differ";
  // No key file is needed for a document without credentials.
  EXPECT_FALSE(std::ifstream(secrets::KeyFilePath()).good());
}

TEST(FormatJsonText, Table) {
  struct Case {
    // These are std::string and not const char*, because one case carries a NUL: the seven
    // characters of {"a":1} and the NUL make the length 8 given there. A plain C string would lose
    // the NUL and turn the case into a valid object.
    std::string in, out;
  } cases[] = {
      // Not an object: unchanged.
      {"[1,2]", "[1,2]"},
      {"hello", "hello"},
      {"", ""},
      {"\"text\"", "\"text\""},
      {"12", "12"},
      {"{\"a\":", "{\"a\":"},
      {"{\"a\":1} x", "{\"a\":1} x"},
      {"{\"a\":1}{}", "{\"a\":1}{}"},
      {std::string("{\"a\":1}\0", 8), std::string("{\"a\":1}\0", 8)},
      {"{\"a\":\"\\q\"}", "{\"a\":\"\\q\"}"},
      // Objects in the layout.
      {"{\"a\":1}", "{\r\n    \"a\": 1\r\n}"},
      {"  {\n\"a\" :\t1 }\n", "{\r\n    \"a\": 1\r\n}"},
      {"{}", "{\r\n}"},
      {"{\"a\":[]}", "{\r\n    \"a\": [\r\n    ]\r\n}"},
      {"{\"a\":{}}", "{\r\n    \"a\": {\r\n    }\r\n}"},
      {"{\"a\":[1,[2,{}],{\"b\":null}]}",
       "{\r\n    \"a\": [\r\n        1,\r\n        [\r\n            2,\r\n            {\r\n            }\r\n        ],\r\n"
       "        {\r\n            \"b\": null\r\n        }\r\n    ]\r\n}"},
      // Numbers exactly as written; member order and repeated keys kept.
      {"{\"n\":[1.50,-0,1e5,1E+05,-2.5e-3,12345678901234567890123]}",
       "{\r\n    \"n\": [\r\n        1.50,\r\n        -0,\r\n        1e5,\r\n        1E+05,\r\n        -2.5e-3,\r\n"
       "        12345678901234567890123\r\n    ]\r\n}"},
      {"{\"b\":1,\"a\":true,\"b\":false}", "{\r\n    \"b\": 1,\r\n    \"a\": true,\r\n    \"b\": false\r\n}"},
      // The eight escapes by name, other control characters as \u00XX, the rest as it stands.
      {"{\"s\":\"q\\\" b\\\\ s/ \\/ \\b\\t\\n\\f\\r\"}",
       "{\r\n    \"s\": \"q\\\" b\\\\ s\\/ \\/ \\b\\t\\n\\f\\r\"\r\n}"},
      {"{\"s\":\"\\u0001\\u001F\\u007f\"}", "{\r\n    \"s\": \"\\u0001\\u001f\x7f\"\r\n}"},
      {"{\"s\":\"\\u00e9\\u6e29\\uD83D\\uDE00\"}", "{\r\n    \"s\": \"\xC3\xA9\xE6\xB8\xA9\xF0\x9F\x98\x80\"\r\n}"},
      {"{\"\xE6\xB8\xA9\xE5\xBA\xA6\":\"\xE9\xAB\x98\"}", "{\r\n    \"\xE6\xB8\xA9\xE5\xBA\xA6\": \"\xE9\xAB\x98\"\r\n}"},
      {"{\"a/b\":0}", "{\r\n    \"a\\/b\": 0\r\n}"},
      // Raw control characters from older writers are read, and written escaped.
      {"{\"s\":\"a\x01\x1f\tb\"}", "{\r\n    \"s\": \"a\\u0001\\u001f\\tb\"\r\n}"},
  };
  // EXPECT_EQ lets the loop go on after a mismatch, so one run reports each wrong row together
  // with its input.
  for (const auto& c : cases) EXPECT_EQ(FormatJsonText(c.in), c.out) << "input: " << c.in;
}

TEST(FormatJsonText, DeepNesting) {
  // Builds an object whose one member is a list nested depth times; nested(2) gives {"a":[[]]}.
  auto nested = [](size_t depth) {
    return "{\"a\":" + std::string(depth, '[') + std::string(depth, ']') + "}";
  };
  // Deep but sane: formatted.
  std::string out = FormatJsonText(nested(999));
  // The 12 characters are the brace, the line break (2), four spaces, "a" with its quotes (3), the
  // colon and one space.
  EXPECT_EQ(out.substr(0, 12), "{\r\n    \"a\": ");
  // One opening bracket per level must survive. The ends of the text alone would not show a level
  // lost in the middle.
  EXPECT_EQ(std::count(out.begin(), out.end(), '['), 999);
  // The last 8 characters are four spaces, the outermost closing bracket, a line break (2) and the
  // brace, so the indentation has come back to the first level.
  EXPECT_EQ(out.substr(out.size() - 8), "    ]\r\n}");
  // Deeper texts would grow with the square of their depth: shown as they are, without
  // exhausting the stack or the memory.
  std::string deep = nested(200000);
  EXPECT_EQ(FormatJsonText(deep), deep);
  // The text ends in "]}", so dropping two characters removes the outermost closing bracket and
  // the closing brace. The input is now both too deep and incomplete, and it must still come back
  // unchanged.
  std::string broken = deep.substr(0, deep.size() - 2);
  EXPECT_EQ(FormatJsonText(broken), broken);
}

// A tree with every kind, trigger, escape and credential form, over several brokers.
void FillRich(TBrokers& root) {
  // The caller's root may already hold brokers. Clearing it first fixes the result at four
  // brokers: three filled in the loop and the empty one added at the end.
  root.Clear();
  for (int bi = 0; bi < 3; ++bi) {
    auto b = std::make_unique<TBroker>();
    // The first caption needs escapes for the quote, the backslash and the slash, the second is
    // UTF-8 beyond ASCII, and the third is empty.
    b->fCaption = bi == 0 ? "Plant \"A\" \\ a/b" : bi == 1 ? "\xE5\xB7\xA5\xE5\xA0\xB4" /* 工場 */ : "";
    b->fBrokerType = static_cast<TMQTTBrokerType>(bi);
    b->fMQTTEndPoint = "mqtt.example.com";
    // Gives 8883, 8884 and the smallest 32-bit integer. That one is written as a subtraction
    // because 2147483648 does not fit an int, so -2147483648 would not be an int constant. The
    // value is no usable port; it tests the edge of the stored range.
    b->fMQTTport = bi == 2 ? -2147483647 - 1 : 8883 + bi;
    b->fMQTTUseTLS = bi != 1;
    b->fMQTTClientID = "cid\t1";
    b->fMQTTCert = "certs/client.pem";
    b->fMQTTKey = "C:\\keys\\client.key";
    b->fMQTTUser = "user\x01\x1f";
    // The three passwords cover characters that JSON must escape, text beyond ASCII, and no
    // password at all. RichDocumentRoundTrip later searches for "p@ss" to prove that the first one
    // is not readable in the saved text.
    b->fMQTTPass = bi == 0 ? "p@ss/w\"ord\r\n" : bi == 1 ? "\xE7\xA7\x98\xE5\xAF\x86" : "";
    b->fAwsEndPoint = "abc-ats.iot.ap-northeast-1.amazonaws.com";
    b->fAWSClientID = "aws\b\f";
    b->fAWSCert = "aws.crt";
    b->fAWSKey = "aws.key";
    b->fAzureEndPoint = "hub.azure-devices.net";
    b->fAzureDeviceID = "dev/1";
    b->fAzureSas = bi == 2 ? "c2FzLWtleQ==" : "";
    // Eleven groups give the kinds 0 to 10. The trigger is the index modulo 8, so groups 0 to 7
    // cover the triggers 0 to 7 and groups 8 to 10 repeat 0 to 2.
    for (int gi = 0; gi < 11; ++gi) {
      auto g = std::make_unique<TMQTTGroup>();
      g->fCaption = "G" + std::to_string(gi) + " \xE6\xB8\xA9\xE5\xBA\xA6";
      g->fDesc = gi % 2 ? "line1\nline2\ttab" : "";
      g->fMQTTType = static_cast<TMQTTClientType>(gi);  // every kind
      g->fTopic = "plant/" + std::to_string(bi) + "/" + std::to_string(gi);
      g->fTriger = static_cast<TMQTTTrigerType>(gi % 8);  // every trigger
      // Runs from -3 for group 0 through 4 and 11 up to 60 for group 9. Group 10 takes the largest
      // 32-bit integer, so negative values and the upper limit are both stored.
      g->fInterval = gi == 10 ? 2147483647 : gi * 7 - 3;
      g->fEnableTag = gi % 3 == 0;
      g->fbUploadFirst = gi % 2 == 0;
      g->fTick0 = 99;  // run time only: not stored
      // The item count is the group index modulo 4. Groups 0, 4 and 8 stay empty, which exercises
      // the layout of an empty "Items" list, and the others hold one to three items.
      for (int ii = 0; ii < gi % 4; ++ii) {
        auto it = std::make_unique<TMQTTItem>();
        it->fCaption = "Item" + std::to_string(ii);
        it->fDesc = ii == 1 ? std::string("nul\0inside", 10) : "\xE8\xAA\xAC\xE6\x98\x8E";
        it->fMQTTTag = "key/" + std::to_string(ii);
        it->fKSTAG = "TAG.A" + std::to_string(ii);
        // The third item's value looks like a piece of JSON, with a leading comma and quotes. It
        // must be stored as an ordinary string with its quotes escaped and must not become a
        // member of the item.
        it->fETC = ii == 2 ? ",\"unit\":\"\xE2\x84\x83\"" : "";
        g->Items.push_back(std::move(it));
      }
      b->Groups.push_back(std::move(g));
    }
    root.Brokers.push_back(std::move(b));
  }
  // One broker without groups.
  root.Brokers.push_back(std::make_unique<TBroker>());
}

// Compares the stored fields of two trees. The run-time field fTick0 is left out on purpose, since
// it differs after a load. A new stored field has to be added here, in FillRich and in
// CompactByRapidJson, or the round trip does not check it.
void ExpectSameTree(const TBrokers& a, const TBrokers& b) {
  // ASSERT leaves this function at once when the sizes differ, which keeps the loop below from
  // indexing past the shorter list. It ends only this helper; the calling test goes on.
  ASSERT_EQ(a.Brokers.size(), b.Brokers.size());
  for (size_t i = 0; i < a.Brokers.size(); ++i) {
    const TBroker &x = *a.Brokers[i], &y = *b.Brokers[i];
    // Adds the broker's index to a failure message. Without it a mismatch would name a field but
    // not say which of the four brokers it belongs to.
    SCOPED_TRACE("broker " + std::to_string(i));
    EXPECT_EQ(x.fCaption, y.fCaption);
    EXPECT_EQ(x.fBrokerType, y.fBrokerType);
    EXPECT_EQ(x.fMQTTEndPoint, y.fMQTTEndPoint);
    EXPECT_EQ(x.fMQTTport, y.fMQTTport);
    EXPECT_EQ(x.fMQTTUseTLS, y.fMQTTUseTLS);
    EXPECT_EQ(x.fMQTTClientID, y.fMQTTClientID);
    EXPECT_EQ(x.fMQTTCert, y.fMQTTCert);
    EXPECT_EQ(x.fMQTTKey, y.fMQTTKey);
    EXPECT_EQ(x.fMQTTUser, y.fMQTTUser);
    EXPECT_EQ(x.fMQTTPass, y.fMQTTPass);
    EXPECT_EQ(x.fAwsEndPoint, y.fAwsEndPoint);
    EXPECT_EQ(x.fAWSClientID, y.fAWSClientID);
    EXPECT_EQ(x.fAWSCert, y.fAWSCert);
    EXPECT_EQ(x.fAWSKey, y.fAWSKey);
    EXPECT_EQ(x.fAzureEndPoint, y.fAzureEndPoint);
    EXPECT_EQ(x.fAzureDeviceID, y.fAzureDeviceID);
    EXPECT_EQ(x.fAzureSas, y.fAzureSas);
    ASSERT_EQ(x.Groups.size(), y.Groups.size());
    for (size_t j = 0; j < x.Groups.size(); ++j) {
      const TMQTTGroup &g = *x.Groups[j], &h = *y.Groups[j];
      EXPECT_EQ(g.fCaption, h.fCaption);
      EXPECT_EQ(g.fDesc, h.fDesc);
      EXPECT_EQ(g.fMQTTType, h.fMQTTType);
      EXPECT_EQ(g.fTopic, h.fTopic);
      EXPECT_EQ(g.fTriger, h.fTriger);
      EXPECT_EQ(g.fInterval, h.fInterval);
      EXPECT_EQ(g.fEnableTag, h.fEnableTag);
      EXPECT_EQ(g.fbUploadFirst, h.fbUploadFirst);
      ASSERT_EQ(g.Items.size(), h.Items.size());
      for (size_t k = 0; k < g.Items.size(); ++k) {
        EXPECT_EQ(g.Items[k]->fCaption, h.Items[k]->fCaption);
        EXPECT_EQ(g.Items[k]->fDesc, h.Items[k]->fDesc);
        EXPECT_EQ(g.Items[k]->fMQTTTag, h.Items[k]->fMQTTTag);
        EXPECT_EQ(g.Items[k]->fKSTAG, h.Items[k]->fKSTAG);
        EXPECT_EQ(g.Items[k]->fETC, h.Items[k]->fETC);
      }
    }
  }
}

// An independent compact rendering of the tree (RapidJSON's own writer), with the credentials
// as the document stores them.
std::string CompactByRapidJson(const TBrokers& root) {
  rapidjson::StringBuffer sb;
  rapidjson::Writer<rapidjson::StringBuffer> w(sb);
  // Writes one text member. The length is passed explicitly so that a NUL inside a value, as in
  // one of FillRich's descriptions, does not cut it short.
  auto str = [&](const char* k, const std::string& v) {
    w.Key(k);
    w.String(v.data(), static_cast<rapidjson::SizeType>(v.size()));
  };
  // The members must be written in the document's own order. FormatJsonText keeps the order it is
  // given, so two swapped calls below would make the comparison with the saved text fail.
  w.StartObject();
  w.Key("Brokers");
  w.StartArray();
  for (const auto& b : root.Brokers) {
    w.StartObject();
    str("Caption", b->fCaption);
    w.Key("BrokerType");
    w.Int(b->fBrokerType);
    str("MQTTEndPoint", b->fMQTTEndPoint);
    w.Key("MQTTPort");
    w.Int(b->fMQTTport);
    w.Key("MQTTCUseTLS");
    w.Bool(b->fMQTTUseTLS);
    str("MQTTClientID", b->fMQTTClientID);
    str("MQTTCert", b->fMQTTCert);
    str("MQTTKey", b->fMQTTKey);
    str("MQTTUser", b->fMQTTUser);
    // The comparison can hold only because protecting the same text twice under one key gives the
    // same result. Both this call and SaveToStream therefore have to run with the same key folder.
    str("MQTTPass", secrets::Protect(b->fMQTTPass));
    str("AwsEndPoint", b->fAwsEndPoint);
    str("AwsClientID", b->fAWSClientID);
    str("AwsCert", b->fAWSCert);
    str("AwsKey", b->fAWSKey);
    str("AzureEndPoint", b->fAzureEndPoint);
    str("AzureDeviceID", b->fAzureDeviceID);
    str("AzureSas", secrets::Protect(b->fAzureSas));
    w.Key("Groups");
    w.StartArray();
    for (const auto& g : b->Groups) {
      w.StartObject();
      str("Caption", g->fCaption);
      str("Desc", g->fDesc);
      w.Key("MQTTType");
      w.Int(g->fMQTTType);
      str("Topic", g->fTopic);
      w.Key("Triger");
      w.Int(g->fTriger);
      // The key is spelt this way in the document format. The correct spelling is treated as an
      // unknown member on loading, so changing it would lose the interval of existing documents.
      w.Key("Intrerval");
      w.Int(g->fInterval);
      w.Key("EnableTag");
      w.Bool(g->fEnableTag);
      w.Key("UploadFirst");
      w.Bool(g->fbUploadFirst);
      w.Key("Items");
      w.StartArray();
      for (const auto& it : g->Items) {
        w.StartObject();
        str("Caption", it->fCaption);
        str("Desc", it->fDesc);
        str("MQTTTag", it->fMQTTTag);
        str("KSTag", it->fKSTAG);
        str("ETC", it->fETC);
        w.EndObject();
      }
      w.EndArray();
      w.EndObject();
    }
    w.EndArray();
    w.EndObject();
  }
  w.EndArray();
  w.EndObject();
  return std::string(sb.GetString(), sb.GetSize());
}

TEST_F(DocTest, RichDocumentRoundTrip) {
  TBrokers a;
  FillRich(a);
  std::string s1 = Save(a);
  // The writer gives what formatting the compact text gives.
  EXPECT_EQ(s1, FormatJsonText(CompactByRapidJson(a)));
  // Text already in the layout must come back unchanged, so formatting a saved document again
  // cannot alter it.
  EXPECT_EQ(FormatJsonText(s1), s1);
  // Strict JSON that any reader accepts.
  rapidjson::Document d;
  // RapidJSON parses strictly by default, so this also refuses trailing commas and raw control
  // characters that our own reader might let through.
  d.Parse(s1.c_str(), s1.size());
  EXPECT_FALSE(d.HasParseError()) << "offset " << d.GetErrorOffset();

  TBrokers b;
  b.LoadFromStream(s1);
  ExpectSameTree(a, b);
  // The source group held 99. A value of 0 here shows that the field was neither written to the
  // document nor carried over.
  EXPECT_EQ(b.Brokers[0]->Groups[0]->fTick0, 0);
  // Comparing the bytes after a second save also covers what ExpectSameTree does not look at, such
  // as member order, number form and the protected credentials.
  EXPECT_EQ(Save(b), s1);

  // Specific forms in the text.
  EXPECT_NE(s1.find("\"Caption\": \"Plant \\\"A\\\" \\\\ a\\/b\""), std::string::npos);
  EXPECT_NE(s1.find("\"Caption\": \"\xE5\xB7\xA5\xE5\xA0\xB4\""), std::string::npos) << "Japanese as UTF-8";
  EXPECT_NE(s1.find("\"MQTTUser\": \"user\\u0001\\u001f\""), std::string::npos);
  EXPECT_NE(s1.find("\"Desc\": \"nul\\u0000inside\""), std::string::npos);
  // The smallest integer has no positive counterpart in 32 bits, so a writer that negates the
  // value before printing its digits would fail here.
  EXPECT_NE(s1.find("\"MQTTPort\": -2147483648"), std::string::npos);
  EXPECT_EQ(s1.find("p@ss"), std::string::npos) << "a password stored in plain text";
  EXPECT_EQ(s1.find("c2FzLWtleQ=="), std::string::npos) << "an Azure key stored in plain text";
  EXPECT_EQ(s1.find("\xEF\xBB\xBF"), std::string::npos);
  // The text ends with the closing brace; no line break follows it.
  EXPECT_NE(s1.back(), '\n');
  // Line feeds inside values are written as the two characters \n, so a raw line feed can come
  // only from the layout and must have a carriage return before it.
  for (size_t i = 0; i < s1.size(); ++i)
    if (s1[i] == '\n') {
      ASSERT_EQ(s1[i - 1], '\r') << "bare line feed at " << i;
    }
}

// Loads text into a root that held the start-up document.
TBrokers Load(const std::string& text) {
  // Starting from the start-up document makes a load that adds to the old brokers visible: the
  // cases with an empty or null list would then still hold "Broker1". An exception from
  // LoadFromStream passes through to the caller.
  TBrokers b;
  b.DoInit();
  b.LoadFromStream(text);
  return b;
}

// Builds a document with one broker, one group and one item. Doc("", "\"Interval\":5") gives
// {"Brokers":[{"Groups":[{"Interval":5,"Items":[{"Caption":"i"}]}]}]}. The caller's members come
// before the child list at each level, so a "Groups" or "Items" passed in is the earlier of two.
std::string Doc(const std::string& brokerMembers, const std::string& groupMembers = "\"Caption\":\"g\"",
                const std::string& itemMembers = "\"Caption\":\"i\"") {
  // The comma after the broker members is left out when there are none. The group members have no
  // such check and must not be empty. The expected columns of the failure tests depend on this
  // text: broker members start at column 14, and group members at column 25 if there are no broker
  // members.
  return "{\"Brokers\":[{" + brokerMembers + (brokerMembers.empty() ? "" : ",") + "\"Groups\":[{" + groupMembers +
         ",\"Items\":[{" + itemMembers + "}]}]}]}";
}

TEST_F(DocTest, LoadingRules) {
  struct Case {
    const char* what;
    std::string text;
    // Each row brings its own check, which receives the loaded root. The checks use EXPECT mostly,
    // so several wrong values in one row are reported together.
    std::function<void(const TBrokers&)> check;
  } cases[] = {
      {"missing keys keep created values", "{\"Brokers\":[{\"Groups\":[{}]}]}",
       [](const TBrokers& b) {
         const TBroker& br = *b.Brokers[0];
         EXPECT_EQ(br.fMQTTport, 1883);
         EXPECT_EQ(br.fBrokerType, brkMQTT);
         EXPECT_FALSE(br.fMQTTUseTLS);
         EXPECT_EQ(br.Groups[0]->fInterval, 0);
         EXPECT_EQ(br.Groups[0]->fTriger, trSec);
         EXPECT_EQ(br.Groups[0]->fMQTTType, tyPublish);
       }},
      {"null keeps created values", Doc("\"MQTTPort\":null,\"Caption\":null,\"MQTTCUseTLS\":null,\"Groups\":null"),
       [](const TBrokers& b) {
         // The later "Groups" member replaces the null one.
         EXPECT_EQ(b.Brokers[0]->fMQTTport, 1883);
         // The start-up broker was called "Broker1". An empty caption shows that the loaded broker
         // is a newly created one and not the old one with some members changed.
         EXPECT_EQ(b.Brokers[0]->fCaption, "");
         EXPECT_EQ(b.Brokers[0]->Groups.size(), 1u);
       }},
      {"null gives the created value also after an earlier one",
       Doc("\"MQTTPort\":5,\"MQTTPort\":null,\"Caption\":\"x\",\"caption\":null,\"MQTTCUseTLS\":true,"
           "\"MQTTCUseTLS\":null,\"BrokerType\":2,\"BrokerType\":null",
           "\"Intrerval\":9,\"Intrerval\":null,\"MQTTType\":3,\"MQTTType\":null,\"Triger\":4,\"Triger\":null,"
           "\"EnableTag\":true,\"EnableTag\":null,\"UploadFirst\":true,\"UploadFirst\":null"),
       [](const TBrokers& b) {
         // Binding the temporary to a const reference keeps it alive until the end of this lambda,
         // so its fields can be compared below. Taking the expected values from a new object keeps
         // the case right if a default changes.
         const TBroker& created = TBroker();
         EXPECT_EQ(b.Brokers[0]->fMQTTport, created.fMQTTport);
         // The earlier value was under "Caption" and the null under "caption". Both spellings name
         // the same member, so the null resets the text.
         EXPECT_EQ(b.Brokers[0]->fCaption, "");
         EXPECT_EQ(b.Brokers[0]->fMQTTUseTLS, created.fMQTTUseTLS);
         EXPECT_EQ(b.Brokers[0]->fBrokerType, created.fBrokerType);
         const TMQTTGroup& g = *b.Brokers[0]->Groups[0];
         const TMQTTGroup createdGroup;
         EXPECT_EQ(g.fInterval, createdGroup.fInterval);
         EXPECT_EQ(g.fMQTTType, createdGroup.fMQTTType);
         EXPECT_EQ(g.fTriger, createdGroup.fTriger);
         EXPECT_EQ(g.fEnableTag, createdGroup.fEnableTag);
         EXPECT_EQ(g.fbUploadFirst, createdGroup.fbUploadFirst);
       }},
      {"a null list after a list: no children", "{\"Brokers\":[{\"Groups\":[{\"Items\":[{}],\"Items\":null}]},{\"Groups\":[{}],\"Groups\":null}]}",
       [](const TBrokers& b) {
         // The first "Items" list had one element. The null after it must remove that element, not
         // leave the earlier list in place.
         EXPECT_TRUE(b.Brokers[0]->Groups[0]->Items.empty());
         EXPECT_TRUE(b.Brokers[1]->Groups.empty());
       }},
      {"the misspelt key Intrerval is the one read", Doc("", "\"Interval\":5"),
       [](const TBrokers& b) { EXPECT_EQ(b.Brokers[0]->Groups[0]->fInterval, 0); }},
      {"Intrerval read", Doc("", "\"Intrerval\":5"),
       [](const TBrokers& b) { EXPECT_EQ(b.Brokers[0]->Groups[0]->fInterval, 5); }},
      {"unknown members skipped whatever their value",
       Doc("\"Extra\":{\"Groups\":[{\"Caption\":\"no\"}]},\"Caption\":\"b\"",
           "\"Colour\":[1,{\"x\":[2,{\"Caption\":\"no\"}]}],\"Caption\":\"g\",\"More\":null,\"Flag\":true,\"S\":\"x\"",
           "\"Caption\":\"i\",\"N\":1.5e300"),
       [](const TBrokers& b) {
         EXPECT_EQ(b.Brokers[0]->fCaption, "b");
         // The unknown member "Extra" contains a "Groups" list of its own. A reader that looked
         // for known names inside skipped values would take a group or a caption from there.
         EXPECT_EQ(b.Brokers[0]->Groups.size(), 1u);
         EXPECT_EQ(b.Brokers[0]->Groups[0]->fCaption, "g");
         EXPECT_EQ(b.Brokers[0]->Groups[0]->Items[0]->fCaption, "i");
       }},
      {"run-time names are not applied",
       Doc("\"fcBroker\":{\"a\":1}", "\"fTick0\":5,\"Tick0\":6", "\"fDbl0\":3.5,\"fStr0\":\"x\",\"fpKS\":7"),
       [](const TBrokers& b) {
         EXPECT_EQ(b.Brokers[0]->fcBroker, nullptr);
         EXPECT_EQ(b.Brokers[0]->Groups[0]->fTick0, 0);
         const TMQTTItem& it = *b.Brokers[0]->Groups[0]->Items[0];
         EXPECT_EQ(b.Brokers[0]->Groups[0]->ChangeRefNumber(0), 0);
         EXPECT_EQ(b.Brokers[0]->Groups[0]->ChangeRefText(0), "");
         EXPECT_EQ(it.fpKS, nullptr);
       }},
      {"empty Brokers", "{\"Brokers\":[]}", [](const TBrokers& b) { EXPECT_TRUE(b.Brokers.empty()); }},
      {"null Brokers", "{\"Brokers\":null}", [](const TBrokers& b) { EXPECT_TRUE(b.Brokers.empty()); }},
      {"a repeated member: the last one holds",
       "{\"Brokers\":[{\"Caption\":\"x\"}],\"Brokers\":[{\"Caption\":\"a\",\"caption\":\"b\"},{}]}",
       [](const TBrokers& b) {
         // The second "Brokers" list has two elements and the first has one. A size of 3 would
         // mean that the lists were joined. ASSERT leaves only this lambda, before the index below
         // is used.
         ASSERT_EQ(b.Brokers.size(), 2u);
         EXPECT_EQ(b.Brokers[0]->fCaption, "b");
       }},
      {"enumerations and integers in every whole-number form",
       Doc("\"BrokerType\":2,\"MQTTPort\":1e3", "\"MQTTType\":255,\"Triger\":7.0,\"Intrerval\":-2147483648"),
       [](const TBrokers& b) {
         EXPECT_EQ(b.Brokers[0]->fBrokerType, brkAzure);
         // The number was written as 1e3. An exponent or a fraction of zero, as in the trigger's
         // 7.0, is accepted as long as the value is whole.
         EXPECT_EQ(b.Brokers[0]->fMQTTport, 1000);
         // FillRich's kinds end at 10, yet 255 loads. Loading checks the range 0 to 255 and does
         // not require a named kind, so code that switches on the kind can meet values without a
         // name.
         EXPECT_EQ(static_cast<int>(b.Brokers[0]->Groups[0]->fMQTTType), 255);
         EXPECT_EQ(b.Brokers[0]->Groups[0]->fTriger, trFirst0);
         EXPECT_EQ(b.Brokers[0]->Groups[0]->fInterval, -2147483647 - 1);
       }},
      {"byte-order mark and raw control characters of older files",
       "\xEF\xBB\xBF{\"Brokers\":[{\"Caption\":\"a\x01\tb\",\"MQTTUser\":\"plain\"}]}",
       [](const TBrokers& b) {
         // The mark is dropped before the text is read, while the raw control characters inside
         // the string are kept as part of the value.
         EXPECT_EQ(b.Brokers[0]->fCaption, "a\x01\tb");
         EXPECT_EQ(b.Brokers[0]->fMQTTUser, "plain");
       }},
      {"escapes decoded", Doc("\"Caption\":\"\\u00e9\\/\\\"\\\\\\b\\f\\n\\r\\t\\u0000\""),
       [](const TBrokers& b) { EXPECT_EQ(b.Brokers[0]->fCaption, std::string("\xC3\xA9/\"\\\b\f\n\r\t\0", 11)); }},
      {"a plain stored password is the password",
       Doc("\"MQTTPass\":\"plain/pw\",\"AzureSas\":\"c2FzLWtleQ==\""),
       [](const TBrokers& b) {
         // A stored text without the protection prefix is taken as the credential itself, so a
         // document with a hand-written password loads.
         EXPECT_EQ(b.Brokers[0]->fMQTTPass, "plain/pw");
         EXPECT_EQ(b.Brokers[0]->fAzureSas, "c2FzLWtleQ==");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    try {
      // The temporary root lives until the end of this statement, long enough for the check; a
      // check must not keep a reference into it. The try block inside the loop lets the remaining
      // rows run after a failed load.
      c.check(Load(c.text));
    } catch (const std::exception& e) {
      ADD_FAILURE() << "load failed: " << e.what();
    }
  }
}

TEST_F(DocTest, KeysMatchWhateverTheirCase) {
  TBrokers a;
  FillRich(a);
  // Plain credentials, so that the text can be case-folded as a whole.
  for (auto& b : a.Brokers) b->fMQTTPass = b->fAzureSas = "";
  std::string s = Save(a);
  // Returns the saved text with its member names changed by the given case function. Values stay
  // as they are, because a caption or topic in another case would be a real difference after
  // loading.
  auto fold = [&](int (*f)(int)) {
    std::string t = s;
    for (const char* key : {"Brokers", "Caption", "BrokerType", "MQTTEndPoint", "MQTTPort", "MQTTCUseTLS",
                            "MQTTClientID", "MQTTCert", "MQTTKey", "MQTTUser", "MQTTPass", "AwsEndPoint",
                            "AwsClientID", "AwsCert", "AwsKey", "AzureEndPoint", "AzureDeviceID", "AzureSas", "Groups",
                            "Desc", "MQTTType", "Topic", "Triger", "Intrerval", "EnableTag", "UploadFirst", "Items",
                            "MQTTTag", "KSTag", "ETC"}) {
      // The opening quote, closing quote, colon and space limit the match to whole member names.
      // Quotes inside values are saved with a backslash, so a value cannot contain this pattern.
      std::string from = std::string("\"") + key + "\": ", to = from;
      // The C case functions are undefined for negative values other than EOF, so the character is
      // made unsigned before the call.
      for (char& c : to) c = static_cast<char>(f(static_cast<unsigned char>(c)));
      // The search goes on one character after the last match. For a name such as "ETC", which
      // upper-casing leaves unchanged, searching again from the same position would find it
      // forever.
      for (size_t at = t.find(from); at != std::string::npos; at = t.find(from, at + 1)) t.replace(at, from.size(), to);
    }
    return t;
  };
  std::string lower = fold(::tolower), upper = fold(::toupper);
  // These two checks prove that the names really changed. If the pattern stopped matching the
  // layout, fold would return the text untouched and the comparisons below would pass without
  // testing anything.
  ASSERT_NE(lower.find("\"mqttcusetls\": "), std::string::npos);
  ASSERT_NE(upper.find("\"INTRERVAL\": "), std::string::npos);
  // Names are matched without regard to case but written in one fixed spelling, so saving gives
  // back the original text exactly.
  EXPECT_EQ(Save(Load(lower)), s);
  EXPECT_EQ(Save(Load(upper)), s);
}

TEST_F(DocTest, FailuresSayWhatAndWhereAndLeaveNoBrokers) {
  struct Case {
    // Some rows are chosen for how positions are counted. In the row with \xE6\xB8\xA9 before the
    // bad escape, the opening quote is at column 24, the three-byte character at 25 and the
    // backslash at 26, so columns count characters, not bytes. A line feed starts a new line at
    // column 1, even within the broker object.
    std::string text;
    // Errors of type and range point to the start of the value and name the member in its standard
    // spelling, even if the text says "mqttcusetls". 1e300 still fits a double and gets the range
    // message; 1e400 does not and is reported as too big.
    std::string message;  // the whole message after the file name
  } cases[] = {
      {"", "line 1, column 1: the document is empty"},
      {" \r\n ", "line 2, column 2: the document is empty"},
      {"hello", "line 1, column 1: not a valid JSON value here"},
      {"[1]", "line 1, column 1: the document must be a JSON object, not an array"},
      {"  \"x\"", "line 1, column 3: the document must be a JSON object, not a string"},
      {"{\"Brokers\": [", "line 1, column 14: not a valid JSON value here (the text ends early)"},
      {"{\r\n  \"Brokers\": [\r\n    {\"Caption\": \"x\" \"y\"}]}",
       "line 3, column 21: a comma or '}' is missing after an object member"},
      {"{\"Brokers\":[]} x", "line 1, column 16: more text follows the end of the document"},
      {"{\"Brokers\":[{\"Caption\":\"\xE6\xB8\xA9\\q\"}]}", "line 1, column 26: invalid escape in a string"},
      {"{\"Brokers\":[{\"Caption\":\"a\x01\",\n\"x\":\"\\q\"}]}", "line 2, column 6: invalid escape in a string"},
      {std::string("{\"Brokers\":[]}\0", 15), "line 1, column 15: the text holds a NUL character, which no JSON text may contain"},
      {"{\"Brokers\":{}}", "line 1, column 12: \"Brokers\" in the root object must be an array, not an object"},
      {"{\"Brokers\":[5]}", "line 1, column 13: each element of the list \"Brokers\" must be an object (a broker), not a number"},
      {"{\"Brokers\":[null]}", "line 1, column 13: each element of the list \"Brokers\" must be an object (a broker), not null"},
      {"{\"Brokers\":[{\n  \"MQTTPort\": \"1883\"}]}",
       "line 2, column 15: \"MQTTPort\" in Brokers[0] must be a number, not a string"},
      {"{\"Brokers\":[{},{\"mqttcusetls\": 1}]}", "line 1, column 32: \"MQTTCUseTLS\" in Brokers[1] must be true or false, not a number"},
      {"{\"Brokers\":[{\"MQTTCUseTLS\": \"true\"}]}", "line 1, column 29: \"MQTTCUseTLS\" in Brokers[0] must be true or false, not a string"},
      {"{\"Brokers\":[{\"Caption\": 5}]}", "line 1, column 25: \"Caption\" in Brokers[0] must be a string, not a number"},
      {"{\"Brokers\":[{\"Caption\": [\"a\"]}]}", "line 1, column 25: \"Caption\" in Brokers[0] must be a string, not an array"},
      {"{\"Brokers\":[{\"Groups\": {}}]}", "line 1, column 24: \"Groups\" in Brokers[0] must be an array, not an object"},
      {Doc("", "\"Caption\":\"g\"", "\"KSTag\":false"),
       "line 1, column 57: \"KSTag\" in Brokers[0].Groups[0].Items[0] must be a string, not false"},
      {Doc("", "\"Caption\":\"g\",\"Items\":[{}, []]"),
       "line 1, column 52: each element of the list \"Items\" of Brokers[0].Groups[0] must be an object (an item), not an array"},
      {Doc("\"MQTTPort\":2147483648"),
       "line 1, column 25: \"MQTTPort\" in Brokers[0] must be a whole number from -2147483648 to 2147483647, not 2147483648"},
      {Doc("\"MQTTPort\":-2147483649"),
       "line 1, column 25: \"MQTTPort\" in Brokers[0] must be a whole number from -2147483648 to 2147483647, not -2147483649"},
      {Doc("", "\"Intrerval\":1.5"),
       "line 1, column 37: \"Intrerval\" in Brokers[0].Groups[0] must be a whole number from -2147483648 to 2147483647, not 1.5"},
      {Doc("", "\"Intrerval\":1e-1"),
       "line 1, column 37: \"Intrerval\" in Brokers[0].Groups[0] must be a whole number from -2147483648 to 2147483647, not 1e-1"},
      {Doc("", "\"Triger\":256"),
       "line 1, column 34: \"Triger\" in Brokers[0].Groups[0] must be a whole number from 0 to 255, not 256"},
      {Doc("", "\"MQTTType\":-1"),
       "line 1, column 36: \"MQTTType\" in Brokers[0].Groups[0] must be a whole number from 0 to 255, not -1"},
      {Doc("\"BrokerType\":1e300"),
       "line 1, column 27: \"BrokerType\" in Brokers[0] must be a whole number from 0 to 255, not 1e300"},
      {Doc("\"BrokerType\":1e400"), "line 1, column 27: number too big"},
      {"{\"Brokers\":[{\"Caption\": \"caf\xE9\"}]}",
       "line 1, column 25: \"Caption\" in Brokers[0] is not valid UTF-8 text; save the document as UTF-8"},
      {"{\"Brokers\":[{\"Caption\": \"\xED\xA0\x80\"}]}",
       "line 1, column 25: \"Caption\" in Brokers[0] is not valid UTF-8 text; save the document as UTF-8"},
      {Doc("\"BrokerType\":\"2\""), "line 1, column 27: \"BrokerType\" in Brokers[0] must be a number, not a string"},
  };
  for (const auto& c : cases) {
    TBrokers b;
    // The root starts with "Broker1", so the check for emptiness after the failure shows that the
    // old content is removed and not restored.
    b.DoInit();
    try {
      b.LoadFromStream(c.text);
      ADD_FAILURE() << "loaded: " << c.text;
    } catch (const TDocumentError& e) {
      // The expected side is a std::string, so the characters are compared and not two pointers.
      // The whole message must match, including its position.
      EXPECT_EQ(e.what(), c.message) << "text: " << c.text;
    }
    // This also holds when the fault is in a later broker, as in the row with Brokers[1]: the
    // broker read before it must not stay behind.
    EXPECT_TRUE(b.Brokers.empty()) << "text: " << c.text;
  }
}

// Texts in the written layout with one fault, cut short or followed by more text: the quick
// reading of that layout must refuse them with the same message as any other text.
TEST_F(DocTest, NearlyWrittenLayoutFailsLikeAnyText) {
  // Positions follow from how far a valid reading gets. In "MQTTPort": 01 the zero at column 27 is
  // already a complete number, so the 1 at column 28 stands where a comma or brace is expected. A
  // text that ends early is usually reported one column past its last character; a lone backslash
  // at the end is reported at its own column.
  const std::pair<std::string, std::string> cases[] = {
      {"{\"Brokers\": [{\"Caption\": \"a\"},]}", "line 1, column 31: not a valid JSON value here"},
      {"{\"Brokers\": [{\"Caption\": \"a\",}]}", "line 1, column 30: a member name (a string in double quotes) is missing"},
      {"{\"Brokers\": [{\"Caption\" \"a\"}]}", "line 1, column 25: a colon is missing after the member name"},
      {"{\"Brokers\": [{\"MQTTPort\": 01}]}", "line 1, column 28: a comma or '}' is missing after an object member"},
      {"{\"Brokers\": [{\"MQTTPort\": -}]}", "line 1, column 28: not a valid JSON value here"},
      {"{\"Brokers\": [{\"MQTTPort\": 1.}]}", "line 1, column 29: digits are missing after the decimal point"},
      {"{\"Brokers\": [{\"MQTTCUseTLS\": truex}]}", "line 1, column 34: a comma or '}' is missing after an object member"},
      {"{\"Brokers\": [{\"Caption\": \"\\u00G0\"}]}", "line 1, column 27: a \\u escape needs four hexadecimal digits"},
      {"{\"Brokers\": [{\"Caption\": \"\\ud800\"}]}", "line 1, column 27: a \\u escape holds an unpaired surrogate"},
      {"{\"Brokers\": [{}] }\r\n}", "line 2, column 1: more text follows the end of the document"},
      {"{\"Brokers\": [{\"Capt", "line 1, column 20: a string is not closed with a double quote (the text ends early)"},
      {"{\"Brokers\": [{\"Caption\": \"a", "line 1, column 28: a string is not closed with a double quote (the text ends early)"},
      {"{\"Brokers\": [{\"Caption\": \"a\\", "line 1, column 28: invalid escape in a string"},
      {"{\"Brokers\": [{\"MQTTPort\": 18", "line 1, column 29: a comma or '}' is missing after an object member (the text ends early)"},
      {"{\"Brokers\": [{\"MQTTCUseTLS\": tru", "line 1, column 33: not a valid JSON value here (the text ends early)"},
      {"{\"Brokers\": []", "line 1, column 15: a comma or '}' is missing after an object member (the text ends early)"},
  };
  for (const auto& [text, message] : cases) {
    TBrokers b;
    try {
      b.LoadFromStream(text);
      ADD_FAILURE() << "loaded: " << text;
    } catch (const TDocumentError& e) {
      EXPECT_EQ(e.what(), message) << "text: " << text;
    }
    // In the row with a second closing brace, the whole document has been read before the fault is
    // found. The broker from that reading must be dropped as well.
    EXPECT_TRUE(b.Brokers.empty()) << "text: " << text;
  }
}

TEST_F(DocTest, ProtectedCredentialsRoundTripAndUndecryptableOnesFail) {
  TBrokers a;
  a.DoInit();
  a.Brokers[0]->fMQTTPass = "hunter2";
  a.Brokers[0]->fAzureSas = "SGVsbG8=";
  std::string s = Save(a);
  EXPECT_EQ(s.find("hunter2"), std::string::npos);
  EXPECT_EQ(s.find("SGVsbG8="), std::string::npos);
  // The prefix marks the stored text as protected. Loading depends on it to tell such a text from
  // a plain password, so changing it would make existing documents load the protected text as the
  // password.
  EXPECT_NE(s.find("\"MQTTPass\": \"velmora-aes256gcm:"), std::string::npos);
  EXPECT_NE(s.find("\"AzureSas\": \"velmora-aes256gcm:"), std::string::npos);
  EXPECT_EQ(Save(a), s) << "the same credentials must give the same bytes";
  TBrokers b = Load(s);
  EXPECT_EQ(b.Brokers[0]->fMQTTPass, "hunter2");
  EXPECT_EQ(b.Brokers[0]->fAzureSas, "SGVsbG8=");

  // A damaged protected text: one base64 letter changed (not the "\/" of an escaped '/').
  std::string damaged = s;
  // The prefix has 18 characters, so adding 20 lands on the third character after it. The search
  // finds the first occurrence, which belongs to "MQTTPass" because that member is written before
  // "AzureSas"; the error expected below names it for this reason.
  size_t at = damaged.find("velmora-aes256gcm:") + 20;
  while (!std::isalnum(static_cast<unsigned char>(damaged[at]))) ++at;
  // Picks a letter that differs from the present one and is still valid base64. The damage must
  // therefore be noticed when decrypting and not already when decoding.
  damaged[at] = damaged[at] == 'A' ? 'B' : 'A';
  try {
    Load(damaged);
    ADD_FAILURE() << "a damaged credential loaded";
  } catch (const TDocumentError& e) {
    EXPECT_NE(std::string(e.what()).find("line 13, column 25: \"MQTTPass\" in Brokers[0] cannot be decrypted"),
              std::string::npos)
        << e.what();
  }

  // Another user's key.
  TempDir other;
  // The new folder holds no key yet, so the next save has to make a different one. The key must
  // follow the variable during the run; one kept from the first folder would let the load below
  // succeed.
  setenv("XDG_CONFIG_HOME", other.Path().c_str(), 1);
  TBrokers c;
  c.DoInit();
  // The password stays empty, so this is the only credential in the text and the error has to name
  // "AzureSas". An empty password does not cause a failure under the wrong key.
  c.Brokers[0]->fAzureSas = "x";
  std::string otherText = Save(c);  // creates the other key
  // Goes back to the first key before loading, so the text protected under the other key meets a
  // key that exists but does not fit.
  setenv("XDG_CONFIG_HOME", fCfg.Path().c_str(), 1);
  try {
    Load(otherText);
    ADD_FAILURE() << "a credential under another key loaded";
  } catch (const TDocumentError& e) {
    EXPECT_NE(std::string(e.what()).find("\"AzureSas\" in Brokers[0] cannot be decrypted: it was protected under "
                                         "another user's or machine's key"),
              std::string::npos)
        << e.what();
  }
}

}  // namespace

// JSON that is not one of our documents (another program's settings, the tag server's own tag
// file) is refused, never loaded as an empty document that a save would then overwrite.
TEST(DocNotOurs, JsonWithoutTheBrokersListIsRefused) {
  const std::vector<std::string> texts = {
      "{}",
      R"({"tags": [{"name": "Temp", "type": "number", "value": 21.5}]})",
      R"({"Broker": []})",
  };
  for (const std::string& text : texts) {
    TBrokers b;
    try {
      b.LoadFromStream(text);
      ADD_FAILURE() << "loaded: " << text;
    } catch (const TDocumentError& e) {
      // The message has no line or column, unlike the other load errors: the text is valid JSON,
      // and a list that is absent has no position to point to.
      EXPECT_EQ(std::string(e.what()), "this is not a Velmora document: it has no \"Brokers\" list") << text;
    }
  }
  // One root serves all three loads, so loading into a root that has been used before is covered
  // too. An empty or null list is accepted; only a missing one is refused.
  TBrokers ok;
  ok.LoadFromStream(R"({"Brokers": []})");
  EXPECT_TRUE(ok.Brokers.empty());
  ok.LoadFromStream(R"({"brokers": []})");  // keys are read without regard to case
  EXPECT_TRUE(ok.Brokers.empty());
  ok.LoadFromStream(R"({"Brokers": null})");  // null: the list as created, as for every member
  EXPECT_TRUE(ok.Brokers.empty());
}

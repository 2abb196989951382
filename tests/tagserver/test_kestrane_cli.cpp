// The kestrane-sim command line against a live server, and the server's start-up checks.
#include <gtest/gtest.h>

#include "tests/tagserver/SimServer.h"

using namespace testsupport;

namespace {

const char kTags[] = R"({"tags": [
  {"name": "Temp", "type": "number", "value": 20.5},
  {"name": "Mode", "type": "byte", "value": 1},
  {"name": "Status", "type": "text", "value": "OK"},
  {"name": "Count", "type": "number", "value": 0, "generator": {"kind": "counter", "period": 0.05}}
]})";

class KestraneCli : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(fSim.Start()) << fSim.Err(); }
  SimServer fSim{kTags};
};

TEST_F(KestraneCli, GetPrintsTheGeneralNumberFormat) {
  struct {
    const char* set;
    const char* shown;
  } cases[] = {{"0.30000000000000004", "0.3\n"}, {"1e20", "1E20\n"},  {"-0.00001", "-1E-5\n"},
               {"123456789012345678", "1.23456789012346E17\n"}, {"12.5e1", "125\n"}, {"  7", "7\n"}};
  for (auto& c : cases) {
    SCOPED_TRACE(c.set);
    auto r = fSim.Cli({"set", "Temp", c.set});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(fSim.Cli({"get", "temp"}).out, c.shown);
  }
  ASSERT_EQ(fSim.Cli({"set", "Status", "  spaced, \"quoted\"  "}).exitCode, 0);
  EXPECT_EQ(fSim.Cli({"get", "Status"}).out, "  spaced, \"quoted\"  \n") << "text as is";
}

TEST_F(KestraneCli, ErrorsSayWhatWentWrong) {
  struct {
    std::vector<std::string> args;
    const char* err;
  } cases[] = {
      {{"get", "Nope"}, "unknown tag \"Nope\""},
      {{"set", "Nope", "1"}, "unknown tag \"Nope\""},
      {{"set", "Temp", "12abc"}, "\"12abc\" is not a number"},
      {{"set", "Mode", "256"}, "0 to 255"},
      {{"set", "Status", std::string(40000, 'x')}, "text longer than 32766 bytes"},
      {{"set", "Temp"}, "usage: kestrane-sim set NAME VALUE"},
      {{"frobnicate"}, "unknown command"},
      {{"get", std::string(300, 'n')}, "longer than 255 bytes"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.args[0]);
    auto r = fSim.Cli(c.args);
    EXPECT_NE(r.exitCode, 0);
    EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
  }
  EXPECT_EQ(fSim.Cli({"get", "Temp"}).out, "20.5\n") << "failed sets change nothing";
  EXPECT_EQ(fSim.Cli({"writes"}).out, "");

  TempDir d;
  auto r = testsupport::Run({SimServer::Exe(), "--socket", d.File("none.sock"), "get", "Temp"});
  EXPECT_NE(r.exitCode, 0);
  EXPECT_NE(r.err.find("cannot connect to " + d.File("none.sock")), std::string::npos) << r.err;
}

TEST_F(KestraneCli, ListWritesAndWatch) {
  auto list = fSim.Cli({"list"});
  ASSERT_EQ(list.exitCode, 0);
  EXPECT_EQ(list.out.substr(0, list.out.find("Count")), "Temp\tnumber\t20.5\nMode\tbyte\t1\nStatus\ttext\tOK\n");

  ASSERT_EQ(fSim.Cli({"set", "Status", "tab\there"}).exitCode, 0);
  ASSERT_EQ(fSim.Cli({"set", "Mode", "3"}).exitCode, 0);
  auto writes = fSim.Cli({"writes"});
  EXPECT_NE(writes.out.find("\tset\tStatus\t\"tab\\there\"\n"), std::string::npos) << writes.out;
  EXPECT_NE(writes.out.find("\tset\tMode\t3\n"), std::string::npos) << writes.out;
  EXPECT_EQ(writes.out.substr(0, 2), "1\t");

  TempDir d;
  Child watch({SimServer::Exe(), "--socket", fSim.Socket(), "watch"}, d.File("out"), d.File("err"));
  ASSERT_TRUE(WaitUntil([&] { return watch.Err().find("watching") != std::string::npos; })) << watch.Err();
  ASSERT_EQ(fSim.Cli({"set", "Status", "seen"}).exitCode, 0);
  EXPECT_TRUE(WaitUntil([&] { return watch.Out().find("Status seen\n") != std::string::npos; })) << watch.Out();
  EXPECT_TRUE(WaitUntil([&] { return watch.Out().find("Count ") != std::string::npos; })) << "the generator runs";
  fSim.Process().Stop();
  EXPECT_TRUE(WaitUntil([&] { return !watch.Running(); })) << "watch ends with the server";
  EXPECT_NE(watch.Err().find("closed the connection"), std::string::npos) << watch.Err();
}

TEST(KestraneServe, RefusesBadTagFiles) {
  struct {
    const char* what;
    std::string json;
    const char* err;
  } cases[] = {
      {"not JSON", "{tags:", "invalid JSON"},
      {"no name", R"([{"type": "number"}])", "tag 1: needs a non-empty \"name\""},
      {"duplicate", R"([{"name": "A"}, {"name": "a"}])", "tag 2 \"a\": duplicate name"},
      {"bad type", R"([{"name": "A", "type": "colour"}])", "unknown type"},
      {"text generator", R"([{"name": "A", "type": "text", "generator": "sine"}])", "generators need a number tag"},
      {"bad generator", R"([{"name": "A", "generator": {"kind": "chaos"}}])", "unknown generator kind"},
      {"long name", "[{\"name\": \"" + std::string(256, 'n') + "\"}]", "longer than 255 bytes"},
      {"line break in name", R"([{"name": "A\nB"}])", "line break"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir d;
    WriteFile(d.File("t.json"), c.json);
    auto r = testsupport::Run({SimServer::Exe(), "serve", d.File("t.json"), "--socket", d.File("s.sock")});
    EXPECT_NE(r.exitCode, 0);
    EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
  }
}

TEST(KestraneServe, ExampleTagFileLoads) {
  TempDir d;
  Child server({SimServer::Exe(), "serve", SourceDir() + "/examples/tags-basic.json", "--socket", d.File("s.sock")},
               d.File("out"), d.File("err"));
  ASSERT_TRUE(WaitUntil([&] { return server.Out().find("serving") != std::string::npos || !server.Running(); }));
  ASSERT_TRUE(server.Running()) << server.Err();
  auto r = testsupport::Run({SimServer::Exe(), "--socket", d.File("s.sock"), "get", "Operator"});
  EXPECT_EQ(r.out, "山田 太郎\n");
}

}  // namespace

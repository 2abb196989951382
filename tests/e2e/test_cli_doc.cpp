// The document commands of the real velmora binary, called as an operator would.
#include <cstdlib>
#include <filesystem>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "apps/velmora/ExitCode.h"
#include "config/KSCludLdConst.h"
#include "config/Secrets.h"
#include "tests/support/TestSupport.h"

namespace {

using testsupport::ReadFile;
using testsupport::RunResult;
using testsupport::TempDir;
using testsupport::WriteFile;

// Googletest builds a new fixture object for each test, so keys and documents never carry over
// from one test to the next. Tests that need a second user or an unusable configuration bypass
// Velmora() and call testsupport::Run with another XDG_CONFIG_HOME.
class CliDoc : public ::testing::Test {
 protected:
  // Velmora() already hands this variable to the child. Setting it in the test process as well
  // lets a TBrokers loaded here find the same key that the binary encrypted with.
  void SetUp() override { setenv("XDG_CONFIG_HOME", fCfg.Path().c_str(), 1); }
  RunResult Velmora(std::vector<std::string> args) {
    // The list is taken by value, so putting the program path in front leaves the caller's own
    // list unchanged, as the const case tables below need.
    args.insert(args.begin(), testsupport::BinDir() + "/velmora");
    return testsupport::Run(args, {}, std::chrono::seconds(30), {"XDG_CONFIG_HOME=" + fCfg.Path()});
  }
  TempDir fCfg;  // the user's configuration folder (credential key)
  TempDir fDir;  // the documents
};

TEST_F(CliDoc, NewWritesTheStartUpDocument) {
  std::string doc = fDir.File("plant.json");
  RunResult r = Velmora({"--new", doc});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, "Wrote " + doc + ": broker \"Broker1\" with group \"Group1\", no items yet.\n"
                   "Next: set the broker's endpoint and add items with their tags (velmora " + doc +
                   ", or edit the file),\nthen check it: velmora --check " + doc + "\n");
  EXPECT_EQ(r.err, "");
  // The expected bytes are produced in this process by DoInit and SaveToStream, so the binary is
  // held to whatever the library writes as its default document.
  TBrokers expected;
  expected.DoInit();
  std::string bytes;
  expected.SaveToStream(bytes);
  EXPECT_EQ(ReadFile(doc), bytes);
  // The comparison above would follow any change in the serializer, so this one pins the layout
  // literally. The 19 bytes are the brace, CRLF (2), four spaces, the quoted key (9), colon, space
  // and bracket.
  EXPECT_EQ(ReadFile(doc).substr(0, 19), "{\r\n    \"Brokers\": [");

  // Never over someone's document.
  WriteFile(doc, "my work");
  r = Velmora({"--new", doc});
  EXPECT_EQ(r.exitCode, ecProblem);
  EXPECT_NE(r.err.find("already exists"), std::string::npos) << r.err;
  EXPECT_EQ(ReadFile(doc), "my work");

  // Missing parent folders are an error and are not created. Standard output must stay empty,
  // since the advice on next steps would refer to a file that was never written.
  r = Velmora({"--new", fDir.File("no/such/folder/x.json")});
  EXPECT_EQ(r.exitCode, ecProblem);
  EXPECT_NE(r.err.find("no/such/folder"), std::string::npos) << r.err;
  EXPECT_EQ(r.out, "");
}

TEST_F(CliDoc, CheckOfANewDocumentSaysWhatAndWhere) {
  std::string doc = fDir.File("plant.json");
  ASSERT_EQ(Velmora({"--new", doc}).exitCode, 0);
  RunResult r = Velmora({"--check", doc});
  EXPECT_EQ(r.exitCode, ecProblem);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "velmora: " + doc + ": line 6: Broker1 endpint not set (MQTTEndPoint is empty)\n");

  // Once the endpoint is set (and there is no tag to ask about), all is well.
  std::string text = ReadFile(doc);
  // 18 is the length of the member being replaced: 14 for the quoted key, 2 for colon and space, 2
  // for the empty quotes. If the text were not found, replace would throw std::out_of_range and
  // the test would fail instead of checking an unchanged document.
  text.replace(text.find("\"MQTTEndPoint\": \"\""), 18, "\"MQTTEndPoint\": \"broker.example.net\"");
  WriteFile(doc, text);
  r = Velmora({"--check", doc});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, "ok\n");
  EXPECT_EQ(r.err, "");

  // A path a shell would split is quoted in the advice.
  r = Velmora({"--new", fDir.File("my plant's.json")});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  // A shell has no escape inside single quotes, so an apostrophe has to close the quotes, stand
  // escaped, and open them again: my plant's.json is printed as 'my plant'\''s.json'.
  EXPECT_NE(r.out.find("velmora --check '" + fDir.File("my plant'\\''s.json") + "'\n"), std::string::npos) << r.out;
}

// A document written by hand: lower-case keys, any spacing, LF line ends, a plain password.
const char kHandWritten[] =
    "{\n"
    "  \"brokers\": [ {\n"
    "    \"caption\": \"Plant A\", \"mqttEndPoint\": \"localhost\", \"MQTTPort\": 1884,\n"
    "    \"MQTTUser\": \"gw\", \"MQTTPass\": \"Tr0ub4dor&3\",\n"
    "    \"groups\": [ { \"Caption\": \"temps\", \"Topic\": \"plant/a\", \"Triger\": 3,\n"
    "      \"Items\": [ { \"Caption\": \"T1\", \"MQTTTag\": \"t1\", \"KSTag\": \"TANK.TEMP\" } ] } ]\n"
    "  } ]\n"
    "}\n";

TEST_F(CliDoc, ResaveProtectsAPlainPasswordAndKeepsTheDocument) {
  std::string doc = fDir.File("hand.json");
  WriteFile(doc, kHandWritten);
  // 0640 differs both from 0644, which a new file gets under the common umask 022, and from the
  // 0600 of mkstemp. A save that replaces the file without carrying the mode over is therefore
  // noticed.
  chmod(doc.c_str(), 0640);
  RunResult r = Velmora({"--resave", doc});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out + r.err, "");
  std::string saved = ReadFile(doc);
  EXPECT_EQ(saved.find("Tr0ub4dor&3"), std::string::npos) << saved;
  EXPECT_NE(saved.find("\"MQTTPass\": \"velmora-aes256gcm:"), std::string::npos) << saved;
  // In the hand-written text the port shares an LF-ended line with two other members. After the
  // resave it has its own CRLF-ended line, indented by 12 spaces: four each for the root object,
  // the array and the broker.
  EXPECT_NE(saved.find("\r\n            \"MQTTPort\": 1884,\r\n"), std::string::npos) << saved;
  // The structure is zeroed so that a failed stat leaves mode 0, which fails the comparison
  // instead of reading garbage.
  struct stat st {};
  stat(doc.c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0640u) << "resave changed the file's permissions";

  // It reads back, for this user, to the password and the rest of the document.
  TBrokers b;
  // Loading decrypts, so fMQTTPass holds the plain text again although the saved bytes do not
  // contain it.
  b.LoadFromStream(saved);
  ASSERT_EQ(b.Brokers.size(), 1u);
  EXPECT_EQ(b.Brokers[0]->fMQTTPass, "Tr0ub4dor&3");
  EXPECT_EQ(b.Brokers[0]->fCaption, "Plant A");
  // The document stores the trigger as a number; the hand-written 3 must load as trChangeC.
  EXPECT_EQ(b.Brokers[0]->Groups[0]->fTriger, trChangeC);
  EXPECT_EQ(b.Brokers[0]->Groups[0]->Items[0]->fKSTAG, "TANK.TEMP");

  // A second resave changes nothing; --check is content.
  r = Velmora({"--resave", doc});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  // Equality byte for byte includes the encrypted password, so its stored text has to survive a
  // resave unchanged.
  EXPECT_EQ(ReadFile(doc), saved);
  r = Velmora({"--check", doc});
  // No tag server here: the document is fine but its tag was not judged; a code of its own says so.
  EXPECT_EQ(r.exitCode, 5) << r.err;
  EXPECT_EQ(r.out, "document ok; tags not checked: the tag server could not be reached\n");
  EXPECT_EQ(r.err, "");
  // No temporary file is left beside it.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(fDir.Path()), {}), 1);
}

TEST_F(CliDoc, CheckExplainsABrokenDocumentWithItsPosition) {
  // Lines and columns count from 1, and the column is that of the offending token. In the second
  // case four spaces, the brace, the 10 characters of the quoted key, the colon and a space fill
  // columns 1 to 17, so the string value is reported at 18. In the first, the missing comma is
  // reported at the member that follows it.
  struct Case {
    std::string text, message;
  } cases[] = {
      {"{\n  \"Brokers\": [\n    {\"Caption\": \"x\",\n     \"MQTTPort\": 1883\n     \"MQTTUser\": \"u\"}\n  ]\n}\n",
       "line 5, column 6: a comma or '}' is missing after an object member"},
      {"{\n  \"Brokers\": [\n    {\"MQTTPort\": \"1883\"}\n  ]\n}",
       "line 3, column 18: \"MQTTPort\" in Brokers[0] must be a number, not a string"},
      {"{\"Brokers\": [{\"Groups\": [{\"Triger\": 300}]}]}",
       "line 1, column 37: \"Triger\" in Brokers[0].Groups[0] must be a whole number from 0 to 255, not 300"},
      {"", "line 1, column 1: the document is empty"},
  };
  for (const auto& c : cases) {
    std::string doc = fDir.File("broken.json");
    WriteFile(doc, c.text);
    RunResult r = Velmora({"--check", doc});
    EXPECT_EQ(r.exitCode, ecProblem) << c.text;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "velmora: " + doc + ": " + c.message + "\n");
    // --resave refuses it and leaves it as it was.
    r = Velmora({"--resave", doc});
    EXPECT_EQ(r.exitCode, ecProblem);
    EXPECT_EQ(r.err, "velmora: " + doc + ": " + c.message + "\n");
    EXPECT_EQ(ReadFile(doc), c.text);
  }
}

TEST_F(CliDoc, AnotherUsersPasswordIsReportedNotLost) {
  std::string doc = fDir.File("theirs.json");
  WriteFile(doc, kHandWritten);
  ASSERT_EQ(Velmora({"--resave", doc}).exitCode, 0);
  std::string saved = ReadFile(doc);
  // Another user (another configuration folder, so another key) opens it.
  TempDir otherCfg;
  // Velmora() would pass fCfg again, so the second user's run is spelled out with the other
  // folder.
  RunResult r = testsupport::Run({testsupport::BinDir() + "/velmora", "--check", doc}, {}, std::chrono::seconds(30),
                                 {"XDG_CONFIG_HOME=" + otherCfg.Path()});
  EXPECT_EQ(r.exitCode, ecProblem);
  // The column is that of the value: 12 spaces of indentation, 10 characters of quoted key, a
  // colon and a space put it at 25.
  EXPECT_NE(r.err.find("line 13, column 25: \"MQTTPass\" in Brokers[0] cannot be decrypted: there is no credential key"), std::string::npos)
      << r.err;
  r = testsupport::Run({testsupport::BinDir() + "/velmora", "--resave", doc}, {}, std::chrono::seconds(30),
                       {"XDG_CONFIG_HOME=" + otherCfg.Path()});
  EXPECT_EQ(r.exitCode, ecProblem);
  // A resave that cannot decrypt must not write, or the owner would lose the only stored copy of
  // the password.
  EXPECT_EQ(ReadFile(doc), saved);
}

TEST_F(CliDoc, ResaveWithoutAUsableKeyLeavesTheFileAlone) {
  std::string doc = fDir.File("plain.json");
  WriteFile(doc, kHandWritten);
  // A regular file stands where the configuration folder should be, so no folder for the key can
  // be created below it. Unlike removed permissions, this stops root as well. The plain password
  // then cannot be encrypted, and the resave has to fail before touching the document.
  WriteFile(fCfg.File("blocker"), "");
  RunResult r = testsupport::Run({testsupport::BinDir() + "/velmora", "--resave", doc}, {}, std::chrono::seconds(30),
                                 {"XDG_CONFIG_HOME=" + fCfg.File("blocker")});
  EXPECT_EQ(r.exitCode, ecProblem);
  EXPECT_NE(r.err.find(doc + ": cannot write the document: cannot create the folder"), std::string::npos) << r.err;
  EXPECT_EQ(ReadFile(doc), kHandWritten);
}

TEST_F(CliDoc, UsageAndExitCodes) {
  struct Case {
    std::vector<std::string> args;
    int exitCode;
    std::string errPart;
  } cases[] = {
      {{"--help"}, 0, ""},
      {{"--check"}, 2, "wrong number of arguments for --check"},
      {{"--new", "a", "b"}, 2, "wrong number of arguments for --new"},
      {{"--bogus"}, 2, "unknown option --bogus"},
      {{"--check", fDir.File("missing.json")}, 2, fDir.File("missing.json") + ": cannot read the document: No such file"},
      {{"--resave", fDir.File("missing.json")}, 2, "cannot read"},
  };
  for (const auto& c : cases) {
    RunResult r = Velmora(c.args);
    // The table holds literal numbers, the ones a calling script would see, so they do not move
    // along with the constants in ExitCode.h.
    EXPECT_EQ(r.exitCode, c.exitCode) << c.args[0] << r.err;
    // An empty errPart marks the help case: nothing on standard error, and the usage text on
    // standard output.
    if (c.errPart.empty()) {
      EXPECT_EQ(r.err, "");
      EXPECT_NE(r.out.find("--resave FILE"), std::string::npos);
    } else {
      EXPECT_NE(r.err.find(c.errPart), std::string::npos) << r.err;
    }
  }
}

// JSON that is not one of our documents: an error naming the file, and not one byte of it changes,
// whether it is checked, resaved or run.
TEST_F(CliDoc, JsonThatIsNotADocumentIsRefusedAndLeftAlone) {
  struct Case {
    const char* name;
    std::string text, why;
  };
  const std::vector<Case> cases = {
      {"the tag server's tag file", R"({"tags": [{"name": "Temp", "type": "number", "value": 21.5}]})",
       "this is not a Velmora document: it has no \"Brokers\" list"},
      {"an array", R"([{"name": "Temp"}])", "the document must be a JSON object, not an array"},
      {"Brokers of the wrong type", R"({"Brokers": {"Caption": "x"}})",
       "\"Brokers\" in the root object must be an array, not an object"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string doc = fDir.File("other.json");
    // Written once for each case and not again for each mode, so the contents are compared after
    // every run; a mode that altered the file would spoil the input of the next one.
    WriteFile(doc, c.text);
    for (const char* mode : {"--check", "--resave", "--headless"}) {
      RunResult r = Velmora({mode, doc});
      EXPECT_EQ(r.exitCode, 2) << mode;
      // The file name and the reason are searched for separately, which leaves room for a position
      // between them.
      EXPECT_NE(r.err.find("velmora: " + doc + ": "), std::string::npos) << mode << ": " << r.err;
      EXPECT_NE(r.err.find(c.why), std::string::npos) << mode << ": " << r.err;
      EXPECT_EQ(r.out, "") << mode;
      EXPECT_EQ(ReadFile(doc), c.text) << mode;
    }
  }
}

}  // namespace

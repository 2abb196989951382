// The document as a file: all-or-nothing reading, the atomic write, and the run's checks with
// their place in the text.
#include <cstdlib>
#include <filesystem>
#include <gtest/gtest.h>
#include <string>
#include <cstdio>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "config/DocumentFile.h"
#include "tests/support/TestSupport.h"

namespace {

using testsupport::ReadFile;
using testsupport::TempDir;
using testsupport::WriteFile;

// Two fresh folders per test keep the parts apart: fCfg takes the credential key that protecting a
// password creates, and fDir holds the documents. So a count of the entries in fDir is never
// disturbed by the key.
class DocumentFileTest : public ::testing::Test {
 protected:
  void SetUp() override { setenv("XDG_CONFIG_HOME", fCfg.Path().c_str(), 1); }
  // Counts the direct entries of a folder, symbolic links included, by walking to the
  // default-constructed end iterator. It doesn't descend into subfolders.
  size_t FilesIn(const std::string& dir) {
    return static_cast<size_t>(std::distance(std::filesystem::directory_iterator(dir), {}));
  }
  TempDir fCfg;
  TempDir fDir;
};

TEST_F(DocumentFileTest, AFailedReadChangesNothing) {
  TBrokers doc;
  doc.DoInit();
  doc.Brokers[0]->fMQTTEndPoint = "kept";
  // Kept for its address: comparing it later proves that a failed read leaves the very same broker
  // object, not an equal one built again.
  const TBroker* before = doc.Brokers[0].get();
  // Columns count from 1. In bad.json the second line reaches the opening quote of the wrong value
  // at column 15. The text of cut.json is 29 characters long, so its error stands at column 30,
  // one past the end. Broker indexes in messages count from 0.
  struct Case {
    std::string file, text, err;
  } cases[] = {
      {"missing.json", "", "cannot read the document: No such file or directory"},
      {"bad.json", "{\"Brokers\": [{\"Caption\": \"x\"},\n {\"MQTTPort\": \"1\"}]}",
       "line 2, column 15: \"MQTTPort\" in Brokers[1] must be a number, not a string"},
      {"cut.json", "{\"Brokers\": [{\"Caption\": \"x\"}", "line 1, column 30: a comma or ']' is missing after an array element (the text ends early)"},
  };
  for (const auto& c : cases) {
    // An empty text means the file is not created, which is how the first case gets its "No such
    // file" error.
    if (!c.text.empty()) WriteFile(fDir.File(c.file), c.text);
    std::string err, bytes = "untouched";
    EXPECT_FALSE(ReadDocumentFile(fDir.File(c.file), doc, err, &bytes)) << c.file;
    EXPECT_EQ(err, c.err);
    EXPECT_EQ(bytes, "untouched");
    ASSERT_EQ(doc.Brokers.size(), 1u);
    EXPECT_EQ(doc.Brokers[0].get(), before);
    EXPECT_EQ(doc.Brokers[0]->fMQTTEndPoint, "kept");
  }

  const std::string good = "{\"Brokers\": [{\"Caption\": \"A\"}, {\"Caption\": \"B\"}]}";
  WriteFile(fDir.File("good.json"), good);
  std::string err, bytes;
  // After the failures the same document object is read into again, and a success replaces its one
  // broker with the file's two and hands back the exact text read.
  ASSERT_TRUE(ReadDocumentFile(fDir.File("good.json"), doc, err, &bytes)) << err;
  ASSERT_EQ(doc.Brokers.size(), 2u);
  EXPECT_EQ(doc.Brokers[1]->fCaption, "B");
  EXPECT_EQ(bytes, good);
}

TEST_F(DocumentFileTest, WriteReplacesWholeAndKeepsModeAndLink) {
  TBrokers doc;
  doc.DoInit();
  doc.Brokers[0]->fMQTTPass = "secret";
  const std::string real = fDir.File("real.json");
  const std::string link = fDir.File("link.json");
  WriteFile(real, "old");
  chmod(real.c_str(), 0640);
  // The link's target is a bare name, so it resolves against the link's own folder.
  ASSERT_EQ(symlink("real.json", link.c_str()), 0);

  std::string err;
  ASSERT_TRUE(WriteDocumentFile(link, doc, err)) << err;
  std::string expected;
  // Building the bytes a second time matches the file because protecting the same password under
  // the same key gives the same text. A random element in the protection would break this
  // comparison.
  ASSERT_TRUE(DocumentBytes(doc, expected, err)) << err;
  EXPECT_EQ(ReadFile(real), expected);
  EXPECT_EQ(expected.find("secret"), std::string::npos) << "the password is stored protected";
  struct stat st {};
  // lstat looks at the link itself, while the stat below follows it to the file whose mode must
  // survive.
  ASSERT_EQ(lstat(link.c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode)) << "the link was replaced by a file";
  ASSERT_EQ(stat(real.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  // The two entries are real.json and its link.
  EXPECT_EQ(FilesIn(fDir.Path()), 2u) << "a temporary file was left behind";

  // A new file gets the mode the umask allows.
  const mode_t old = umask(022);
  // With umask 022 the usual creation mode 0666 becomes 0644.
  ASSERT_TRUE(WriteDocumentFile(fDir.File("new.json"), doc, err)) << err;
  // The umask belongs to the whole process, so the old value goes back before other files are
  // made.
  umask(old);
  ASSERT_EQ(stat(fDir.File("new.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);

  EXPECT_FALSE(WriteDocumentFile(fDir.File("no/such/folder/x.json"), doc, err));
  EXPECT_EQ(err, "cannot write the document: cannot create a file in its folder: No such file or directory");
}

// A service reads its document through its group (root:velmora 0640): replacing the file as root
// must not hand it to root's group. A user who may not keep the owner keeps a group of theirs.
TEST_F(DocumentFileTest, WriteKeepsOwnerAndGroupWherePermitted) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give files to other users";
  struct Case {
    const char* what;
    uid_t fileUid;
    gid_t fileGid;
    uid_t writerUid;  // 0: this process (root); else a child with this user and group 4343
    // In the third case the writer, user 4242, may not give a file to root, so the new file
    // becomes the writer's own. Group 4343 survives because the writer is a member of it.
    uid_t wantUid;
    gid_t wantGid;
  } cases[] = {
      {"root replaces another user's file", 4242, 4343, 0, 4242, 4343},
      {"root replaces root:service", 0, 4343, 0, 0, 4343},
      {"a member of the group replaces root:group", 0, 4343, 4242, 4242, 4343},
  };
  // Replacing a file creates and renames entries in the folder, so the child running as user 4242
  // needs write access to the folder itself.
  chmod(fDir.Path().c_str(), 0777);
  for (const auto& c : cases) {
    const std::string path = fDir.File("owned.json");
    WriteFile(path, "old");
    ASSERT_EQ(chown(path.c_str(), c.fileUid, c.fileGid), 0);
    ASSERT_EQ(chmod(path.c_str(), 0664), 0);
    const std::string bytes = std::string("new by ") + c.what;
    if (c.writerUid == 0) {
      std::string err;
      ASSERT_TRUE(WriteFileAtomically(path, bytes, err)) << c.what << ": " << err;
    } else {
      // Dropping root can't be undone within a process, so a child does it and the test stays root
      // for the next case.
      const pid_t pid = fork();
      ASSERT_GE(pid, 0);
      if (pid == 0) {
        const gid_t groups[] = {4343};
        std::string err;
        // The user changes last, because setting the groups needs root. The primary group is 4242
        // and 4343 is supplementary, so a result of 4343 shows that the group was carried over and
        // not just inherited from the writer.
        const bool ok = setgroups(1, groups) == 0 && setgid(4242) == 0 && setuid(c.writerUid) == 0 &&
                        WriteFileAtomically(path, bytes, err);
        // _exit keeps the child from running on into the rest of the test and from flushing output
        // buffers copied from the parent. The exit status is its whole report.
        _exit(ok ? 0 : 1);
      }
      int status = 0;
      ASSERT_EQ(waitpid(pid, &status, 0), pid);
      ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << c.what;
    }
    EXPECT_EQ(ReadFile(path), bytes);
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, c.wantUid) << c.what;
    EXPECT_EQ(st.st_gid, c.wantGid) << c.what;
    // The wider mask also shows a stray setuid, setgid or sticky bit.
    EXPECT_EQ(st.st_mode & 07777, 0664u) << c.what;
    std::remove(path.c_str());
  }
}

TEST_F(DocumentFileTest, ACredentialThatCannotBeProtectedIsAnErrorNotAnException) {
  TBrokers doc;
  doc.DoInit();
  doc.Brokers[0]->fMQTTPass = "secret";
  const std::string path = fDir.File("plant.json");
  WriteFile(path, "the user's document");
  // The configuration folder is a file: no key can be made.
  WriteFile(fDir.File("blocker"), "");
  setenv("XDG_CONFIG_HOME", fDir.File("blocker").c_str(), 1);
  // The starting "x" proves that a failure empties the output.
  std::string out = "x", err;
  EXPECT_FALSE(DocumentBytes(doc, out, err));
  EXPECT_NE(err.find("cannot create the folder"), std::string::npos) << err;
  EXPECT_EQ(out, "");
  EXPECT_FALSE(WriteDocumentFile(path, doc, err));
  // rfind with position 0 tests for a prefix: the key's error must follow the writer's own words
  // directly.
  EXPECT_EQ(err.rfind("cannot write the document: cannot create the folder", 0), 0u) << err;
  EXPECT_EQ(ReadFile(path), "the user's document");
  // plant.json and blocker, so the failed write left no temporary file.
  EXPECT_EQ(FilesIn(fDir.Path()), 2u);
}

TEST_F(DocumentFileTest, EndpointProblemsWithTheirPlace) {
  TBrokers doc;
  doc.DoInit();  // Broker1: MQTT without an endpoint
  auto aws = std::make_unique<TBroker>();
  aws->fCaption = "Cloud";
  aws->fBrokerType = brkAWS;
  // A filled field of another broker kind must not hide the empty one: each kind is checked
  // against its own endpoint.
  aws->fMQTTEndPoint = "not the one an AWS broker needs";
  doc.Brokers.push_back(std::move(aws));
  auto ok = std::make_unique<TBroker>();
  ok->fCaption = "Hub";
  ok->fBrokerType = brkAzure;
  ok->fAzureEndPoint = "hub.example.net";
  doc.Brokers.push_back(std::move(ok));
  auto odd = std::make_unique<TBroker>();
  odd->fBrokerType = static_cast<TMQTTBrokerType>(9);  // a kind this program does not know has nothing to miss
  doc.Brokers.push_back(std::move(odd));

  const std::vector<TDocProblem> problems = CheckDocument(doc);
  // Four brokers give two problems: the Azure one has its endpoint and the unknown kind is passed
  // over.
  ASSERT_EQ(problems.size(), 2u);
  EXPECT_EQ(problems[0].text, "Broker1 endpint not set");
  EXPECT_EQ(problems[0].detail, "MQTTEndPoint is empty");
  EXPECT_EQ(problems[1].text, "Cloud endpint not set");
  EXPECT_EQ(problems[1].detail, "AwsEndPoint is empty");
  EXPECT_EQ(problems[1].broker, 1);
  EXPECT_EQ(problems[1].key, "AwsEndPoint");

  // In the written layout each member has a line of its own.
  std::string bytes, err;
  ASSERT_TRUE(DocumentBytes(doc, bytes, err));
  // These numbers rest on the order in which members are written, so a new member ahead of either
  // endpoint shifts them.
  EXPECT_EQ(ProblemPlace(bytes, problems[0]), "line 6");
  EXPECT_EQ(ProblemPlace(bytes, problems[1]), "line 47");
}

TEST_F(DocumentFileTest, PlacesFollowTheTreeAsTheReaderDoes) {
  // Keys in any case, unknown members skipped, a repeated list replacing the earlier one, a
  // missing member placed at its object, a byte-order mark.
  const std::string text =
      "\xEF\xBB\xBF{\"brokers\": [{\"caption\": \"old\"}],\n"                                      // 1
      " \"Brokers\": [\n"                                                                       // 2
      "  {\"Caption\": \"A\", \"Extra\": {\"MQTTEndPoint\": \"\", \"Groups\": [{}]},\n"            // 3
      "   \"mqttendpoint\": \"\",\n"                                                            // 4
      "   \"Groups\": [{\"Items\": [{\"KSTag\": \"a\"},\n"                                      // 5
      "                         {\"kstag\": \"b\"}]}]},\n"                                      // 6
      "  {\"Caption\": \"B\"\n"                                                                 // 7
      "  }]}\n";
  TBrokers doc;
  doc.LoadFromStream(text);
  // Two brokers, A and B, confirm that the reader drops the first list; the places below must
  // agree with that.
  ASSERT_EQ(doc.Brokers.size(), 2u);
  struct Case {
    TDocProblem p;
    std::string place;
  } cases[] = {
      {{"", "", 0, -1, -1, "MQTTEndPoint"}, "line 4"},
      {{"", "", 1, -1, -1, "MQTTEndPoint"}, "line 7"},
      {{"", "", 0, 0, 1, "KSTag"}, "line 6"},
      {{"", "", 0, 0, 0, "KSTag"}, "line 5"},
      {{"", "", 0, 0, -1, ""}, "line 5"},
      {{"", "", 2, -1, -1, "Caption"}, ""},
      {{"", "", 0, 1, -1, "Topic"}, ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ProblemPlace(text, c.p), c.place) << c.p.broker << "/" << c.p.group << "/" << c.p.item << " " << c.p.key;
}

}  // namespace

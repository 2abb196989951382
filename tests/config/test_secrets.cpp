// Stored credentials: protected form, the per-user key and its creation, failures.
#include <cstdlib>
#include <filesystem>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "config/Secrets.h"
#include "tests/support/TestSupport.h"

namespace {

using testsupport::TempDir;

class SecretTest : public ::testing::Test {
 protected:
  void SetUp() override { setenv("XDG_CONFIG_HOME", fCfg.Path().c_str(), 1); }
  TempDir fCfg;
};

int Mode(const std::string& path) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return -1;
  return static_cast<int>(st.st_mode & 07777);
}

TEST_F(SecretTest, RoundTripTable) {
  const std::string cases[] = {
      "x", "hunter2", "p@ss/w\"ord\\\r\n\t", "\xE7\xA7\x98\xE5\xAF\x86", std::string("a\0b", 3),
      std::string(1000, 'k'), "velmora-aes256gcm:looks-protected-but-is-the-password",
  };
  for (const auto& plain : cases) {
    std::string p = secrets::Protect(plain);
    EXPECT_TRUE(secrets::IsProtected(p)) << p;
    if (plain.size() >= 4) {  // shorter ones may turn up in base64 by chance
      EXPECT_EQ(p.find(plain), std::string::npos) << "the credential shows in its protected form";
    }
    EXPECT_EQ(secrets::Protect(plain), p) << "not deterministic";
    EXPECT_EQ(secrets::Unprotect(p), plain);
  }
  EXPECT_NE(secrets::Protect("a"), secrets::Protect("b"));
  EXPECT_EQ(secrets::Protect(""), "");
  EXPECT_EQ(secrets::Unprotect(""), "");
  // Plain values from files written without protection are the credential as they stand.
  EXPECT_EQ(secrets::Unprotect("plain password"), "plain password");
  EXPECT_EQ(secrets::Unprotect("velmora-aes256gcm"), "velmora-aes256gcm");
}

TEST_F(SecretTest, KeyFileIsPrivateAndCreatedOnFirstUse) {
  std::string key = fCfg.Path() + "/velmora/secret.key";
  EXPECT_EQ(secrets::KeyFilePath(), key);
  EXPECT_EQ(Mode(key), -1) << "made before it was needed";
  secrets::Protect("x");
  EXPECT_EQ(Mode(key), 0600);
  EXPECT_EQ(Mode(fCfg.Path() + "/velmora"), 0700);
  EXPECT_EQ(std::filesystem::file_size(key), 32u);
  // Nothing else is left in the folder.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(fCfg.Path() + "/velmora"), {}), 1);
}

TEST_F(SecretTest, FallsBackToHomeConfigWhenXdgIsUnsetOrRelative) {
  TempDir home;
  setenv("HOME", home.Path().c_str(), 1);
  unsetenv("XDG_CONFIG_HOME");
  EXPECT_EQ(secrets::KeyFilePath(), home.Path() + "/.config/velmora/secret.key");
  setenv("XDG_CONFIG_HOME", "relative/dir", 1);
  EXPECT_EQ(secrets::KeyFilePath(), home.Path() + "/.config/velmora/secret.key");
  secrets::Protect("x");
  EXPECT_EQ(Mode(home.Path() + "/.config/velmora/secret.key"), 0600);
  EXPECT_EQ(Mode(home.Path() + "/.config"), 0700);
}

TEST_F(SecretTest, UndecryptableValuesFail) {
  std::string p = secrets::Protect("hunter2");
  std::string body = p.substr(secrets::kProtectedPrefix.size());
  std::string flipped = p;
  flipped[secrets::kProtectedPrefix.size() + 5] ^= 1;  // another base64 letter: other bytes
  std::string badTexts[] = {
      flipped,
      p.substr(0, p.size() - 4),                                        // truncated
      std::string(secrets::kProtectedPrefix) + "@@@@" + body.substr(4),  // not base64
      std::string(secrets::kProtectedPrefix),                           // nothing after the mark
      std::string(secrets::kProtectedPrefix) + "AAAA",                  // too short for IV and tag
  };
  for (const auto& t : badTexts) EXPECT_THROW(secrets::Unprotect(t), secrets::TSecretError) << t;

  // The same text under another user's key.
  TempDir other;
  setenv("XDG_CONFIG_HOME", other.Path().c_str(), 1);
  try {
    secrets::Unprotect(p);
    ADD_FAILURE() << "decrypted without the key";
  } catch (const secrets::TSecretError& e) {
    EXPECT_NE(std::string(e.what()).find("no credential key"), std::string::npos) << e.what();
  }
  secrets::Protect("creates this user's key");
  EXPECT_THROW(secrets::Unprotect(p), secrets::TSecretError);
  setenv("XDG_CONFIG_HOME", fCfg.Path().c_str(), 1);
  EXPECT_EQ(secrets::Unprotect(p), "hunter2");
}

TEST_F(SecretTest, DamagedOrReplacedKeyFile) {
  std::string p = secrets::Protect("hunter2");
  std::string key = secrets::KeyFilePath();
  std::string saved = testsupport::ReadFile(key);
  // A damaged key (wrong length) is reported as such, never silently replaced.
  std::filesystem::remove(key);
  testsupport::WriteFile(key, "short");
  try {
    secrets::Unprotect(p);
    ADD_FAILURE() << "a damaged key was used";
  } catch (const secrets::TSecretError& e) {
    EXPECT_NE(std::string(e.what()).find("is damaged"), std::string::npos) << e.what();
  }
  EXPECT_THROW(secrets::Protect("x"), secrets::TSecretError);
  EXPECT_EQ(testsupport::ReadFile(key), "short");
  // The restored key works again at once.
  std::filesystem::remove(key);
  testsupport::WriteFile(key, saved);
  EXPECT_EQ(secrets::Unprotect(p), "hunter2");
}

TEST_F(SecretTest, AKeyThatCannotBeMadeIsReported) {
  // A file where the folder should be: the key cannot be created, whoever runs the test.
  testsupport::WriteFile(fCfg.Path() + "/blocker", "");
  setenv("XDG_CONFIG_HOME", (fCfg.Path() + "/blocker").c_str(), 1);
  try {
    secrets::Protect("x");
    ADD_FAILURE() << "protected without a key";
  } catch (const secrets::TSecretError& e) {
    EXPECT_NE(std::string(e.what()).find("cannot create the folder " + fCfg.Path() + "/blocker/velmora"),
              std::string::npos)
        << e.what();
  }
  EXPECT_EQ(secrets::Protect(""), "") << "an empty credential needs no key";
}

// Several processes that need a key at the same moment end up with one key between them.
TEST_F(SecretTest, ConcurrentFirstUseMakesOneKey) {
  const int kProcs = 8;
  int go[2];
  ASSERT_EQ(pipe(go), 0);
  std::vector<pid_t> pids;
  std::vector<std::string> outs;
  for (int i = 0; i < kProcs; ++i) outs.push_back(fCfg.Path() + "/out" + std::to_string(i));
  for (int i = 0; i < kProcs; ++i) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      close(go[1]);
      char c;
      (void)!read(go[0], &c, 1);  // all start when the parent closes the pipe
      int rc = 0;
      try {
        testsupport::WriteFile(outs[static_cast<size_t>(i)], secrets::Protect("same credential"));
      } catch (...) {
        rc = 1;
      }
      _exit(rc);
    }
    pids.push_back(pid);
  }
  close(go[0]);
  close(go[1]);
  for (pid_t pid : pids) {
    int st = 0;
    waitpid(pid, &st, 0);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
  }
  std::string first = testsupport::ReadFile(outs[0]);
  EXPECT_TRUE(secrets::IsProtected(first));
  for (const auto& o : outs) EXPECT_EQ(testsupport::ReadFile(o), first) << "processes used different keys";
  EXPECT_EQ(secrets::Unprotect(first), "same credential");
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(fCfg.Path() + "/velmora"), {}), 1)
      << "temporary key files left behind";
}

// A key file of the document's own (velmora --key-file): what a service account reads.
class KeyFileTest : public SecretTest {
 protected:
  void TearDown() override { secrets::SetKeyFile(""); }
  TempDir fDocs;
};

TEST_F(KeyFileTest, ProtectsUnderTheNamedKeyAndLeavesThePerUserKeyAlone) {
  const std::string key = fDocs.File("plant.key");
  secrets::SetKeyFile(key);
  EXPECT_EQ(secrets::KeyFilePath(), key);
  std::string p = secrets::Protect("hunter2");
  EXPECT_EQ(Mode(key), 0600);
  EXPECT_EQ(std::filesystem::file_size(key), 32u);
  EXPECT_EQ(Mode(fCfg.Path() + "/velmora/secret.key"), -1) << "the per-user key was made";
  EXPECT_EQ(secrets::Unprotect(p), "hunter2");
  // Another user (or a service account) with only the key file reads it.
  TempDir other;
  setenv("XDG_CONFIG_HOME", other.Path().c_str(), 1);
  EXPECT_EQ(secrets::Unprotect(p), "hunter2");
  secrets::SetKeyFile("");
  EXPECT_THROW(secrets::Unprotect(p), secrets::TSecretError);
}

TEST_F(KeyFileTest, ValuesUnderThePerUserKeyStillReadSoADocumentMovesToTheKeyFile) {
  const std::string mine = secrets::Protect("hunter2");  // made on the desktop
  secrets::SetKeyFile(fDocs.File("plant.key"));
  EXPECT_EQ(secrets::Unprotect(mine), "hunter2");
  const std::string moved = secrets::Protect(secrets::Unprotect(mine));
  EXPECT_NE(moved, mine);
  // On the service account: no per-user key of the desktop's, only the key file.
  TempDir service;
  setenv("XDG_CONFIG_HOME", service.Path().c_str(), 1);
  EXPECT_EQ(secrets::Unprotect(moved), "hunter2");
  try {
    secrets::Unprotect(mine);
    ADD_FAILURE() << "decrypted without the desktop's key";
  } catch (const secrets::TSecretError& e) {
    EXPECT_NE(std::string(e.what()).find(fDocs.File("plant.key")), std::string::npos) << e.what();
  }
}

TEST_F(KeyFileTest, AMissingKeyFileIsNamedAndARelativePathIsTakenFromTheCurrentFolder) {
  const std::string p = secrets::Protect("hunter2");
  const std::string missing = fDocs.File("gone.key");
  secrets::SetKeyFile(missing);
  EXPECT_EQ(secrets::Unprotect(p), "hunter2") << "the per-user key still reads";
  setenv("XDG_CONFIG_HOME", fDocs.Path().c_str(), 1);  // a user without that key either
  try {
    secrets::Unprotect(p);
    ADD_FAILURE() << "decrypted without any key";
  } catch (const secrets::TSecretError& e) {
    EXPECT_NE(std::string(e.what()).find("there is no credential key " + missing + ";"), std::string::npos)
        << e.what();
  }
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  ASSERT_EQ(chdir(fDocs.Path().c_str()), 0);
  secrets::SetKeyFile("rel.key");
  EXPECT_EQ(chdir(cwd), 0);
  EXPECT_EQ(secrets::KeyFilePath(), fDocs.File("rel.key"));
}

}  // namespace

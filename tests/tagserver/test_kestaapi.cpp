// libKestaApi.so loaded through the binding, driving a live kestrane-sim.
#include <gtest/gtest.h>

#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include "tagserver/KestaApiD.h"
#include "tests/tagserver/SimServer.h"

using namespace testsupport;

namespace {

// The longest name that leaves room for a NUL in the 256-byte tag field.
const std::string kLongName(255, 'A');
// Far past the 16 bytes of a short text, so a read must return it as KS_DT_LONGTEXT.
const std::string kLongText(1000, 'x');

std::string TagFile() {
  return R"({"tags": [
    {"name": "Temp", "type": "number", "value": 20.5},
    {"name": "Mode", "type": "byte", "value": 7},
    {"name": "Status", "type": "text", "value": "OK"},
    {"name": "Exact16", "type": "text", "value": "0123456789abcdef"},
    {"name": "Note", "type": "text", "value": ")" + kLongText + R"("},
    {"name": "Coded", "type": 12, "value": -3},
    {"name": ")" + kLongName + R"(", "type": "number", "value": 1}
  ]})";
}

// Copies at most the 256 bytes of the field, so a 300-byte name fills it and leaves no NUL. The id
// starts at -1, so a record the lookup leaves alone counts as unresolved.
TKSRec Rec(const std::string& name) {
  TKSRec r;
  std::memset(&r, 0, sizeof r);
  std::memcpy(r.tag, name.data(), std::min<size_t>(name.size(), sizeof r.tag));
  r.id = -1;
  return r;
}

// Change entries as the callback received them, decoded.
struct Change {
  // Index into the id array given to KSAsyncSelect, not the tag's id.
  std::uint32_t pos;
  bool text;
  double num;
  std::string str;
};

// The mutex lets a test poll Count() while a callback is appending. The object's address travels
// as the user pointer, so one static callback serves several recorders.
struct Recorder {
  std::mutex mu;
  std::vector<Change> changes;
  int calls = 0;
  std::vector<int> batchSizes;

  // Walks n packed entries: a 4-byte key, then an 8-byte double for a number, or a 16-bit length
  // and that many bytes for a text. A number takes 12 bytes, a text of length 5 takes 11.
  static void Cb(void* user, std::int32_t /*handle*/, std::int32_t n, const void* buffer) {
    auto* self = static_cast<Recorder*>(user);
    auto p = static_cast<const char*>(buffer);
    std::lock_guard<std::mutex> lk(self->mu);
    ++self->calls;
    self->batchSizes.push_back(n);
    for (std::int32_t i = 0; i < n; ++i) {
      std::int32_t key;
      // Copied rather than cast, because a text of odd length leaves the next entry unaligned.
      std::memcpy(&key, p, 4);
      p += 4;
      Change c{};
      if (key < 0) {
        // The sign bit marks a text and the other 31 bits are the position: 0x80000001 is a text
        // at position 1.
        c.pos = static_cast<std::uint32_t>(key) & 0x7FFFFFFFu;
        c.text = true;
        std::uint16_t len;
        std::memcpy(&len, p, 2);
        p += 2;
        // strnlen drops a terminator that the length includes and stops at len when there is none.
        // The step to the next entry is len, not the size of the string.
        c.str = std::string(p, strnlen(p, len));
        p += len;
      } else {
        c.pos = static_cast<std::uint32_t>(key);
        std::memcpy(&c.num, p, 8);
        p += 8;
      }
      self->changes.push_back(c);
    }
  }
  size_t Count() {
    std::lock_guard<std::mutex> lk(mu);
    return changes.size();
  }
  std::vector<Change> Snapshot() {
    std::lock_guard<std::mutex> lk(mu);
    return changes;
  }
};

struct ReadResult {
  std::int32_t colId;
  std::uint8_t dtype;
  double num;
  std::string text;
};

// Global because the reads pass a null user pointer. It has no lock: the tests look at it only
// after KSRead_LS has returned.
std::vector<ReadResult> gRead;
void ReadCb(void* /*user*/, std::int32_t, std::int32_t, std::int32_t n, const tcom_data1* r) {
  gRead.clear();
  for (std::int32_t i = 0; i < n; ++i) {
    ReadResult x{r[i].col_id, r[i].dtype, 0, {}};
    // dtype decides which member of vv is read. A short text may fill its 16 bytes without a NUL,
    // as "0123456789abcdef" does, hence the bounded length; a long text is read through a pointer
    // up to its NUL.
    if (r[i].dtype == KS_DT_BYTE) x.num = r[i].vv.b;
    else if (r[i].dtype == KS_DT_SHORTTEXT) x.text = std::string(r[i].vv.s, strnlen(r[i].vv.s, 16));
    else if (r[i].dtype == KS_DT_LONGTEXT) x.text = r[i].vv.p;
    else x.num = r[i].vv.d;
    gRead.push_back(x);
  }
}

// Each test gets a fresh server with its own folder and socket, since fSim is a fixture member,
// while the loaded library and its connection belong to the whole process. That is why SetUp
// connects and TearDown disconnects.
class KestaApiTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    setenv("VELMORA_KESTAAPI", (BinDir() + "/libKestaApi.so").c_str(), 1);
    std::string why;
    ASSERT_TRUE(LoadKestaApi(&why)) << why;
  }
  void SetUp() override {
    ASSERT_TRUE(fSim.Start()) << fSim.Err();
    setenv("KESTRANE_SOCKET", fSim.Socket().c_str(), 1);
    // HungServerTimesOut sets this variable and the environment outlives a test, so it is cleared
    // to keep the short limit out of later ones.
    unsetenv("KESTRANE_TIMEOUT_MS");
    ASSERT_EQ(Api().ConnectNet(), KS_OK);
  }
  void TearDown() override {
    Api().DisconnectNet();
    // A stopped process does not act on SIGTERM, so a server left under SIGSTOP would hold up its
    // shutdown until the SIGKILL. A running one is not affected.
    fSim.Process().Signal(SIGCONT);
  }
  static TKestaApi& Api() { return KestaApi(); }

  // Resolves names the way the gateway does; returns the records.
  std::vector<TKSRec> Resolve(const std::vector<std::string>& names, std::int32_t* rc = nullptr) {
    std::vector<TKSRec> recs;
    for (auto& n : names) recs.push_back(Rec(n));
    // The same array is input and output, so the results land in the records that carry the names.
    // 268 is sizeof(TKSRec) and 260 the offset of kata; the numbers must follow any change of the
    // record.
    std::int32_t r = Api().KSGetTagIDS2(static_cast<std::int32_t>(recs.size()), recs.data(), 268, 0, recs.data(),
                                        268, 256, 260, 264);
    if (rc) *rc = r;
    return recs;
  }
  // Keeps the order of the names, with -1 for an unresolved one, so an index here equals the
  // position reported to a callback.
  std::vector<std::int32_t> Ids(const std::vector<std::string>& names) {
    std::vector<std::int32_t> ids;
    for (auto& r : Resolve(names)) ids.push_back(r.id);
    return ids;
  }
  // Asks through a separate kestrane-sim process, so the check does not rest on the library under
  // test. The result keeps its trailing newline.
  std::string Get(const std::string& name) {
    auto r = fSim.Cli({"get", name});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    return r.out;
  }

  SimServer fSim{TagFile()};
};

TEST_F(KestaApiTest, ResolvesIdsAndTypeCodes) {
  TKSRec overlong = Rec("");
  std::memset(overlong.tag, 'A', sizeof overlong.tag);  // 256 bytes, no NUL: would be kLongName if cut
  std::int32_t rc;
  auto recs = Resolve({"Temp", "status", "Nope", "", "Mode", kLongName, std::string(300, 'B')}, &rc);
  recs.push_back(overlong);
  // Looks all records up again with the overlong one added at index 7. The checks below see this
  // second call's records, while rc belongs to the first call.
  ASSERT_EQ(Api().KSGetTagIDS2(static_cast<std::int32_t>(recs.size()), recs.data(), 268, 0, recs.data(), 268, 256,
                               260, 264),
            KS_OK);
  ASSERT_EQ(rc, KS_OK);
  EXPECT_GE(recs[0].id, 0);
  EXPECT_NE(recs[0].kata, KS_KATA_TEXT);
  EXPECT_GE(recs[1].id, 0) << "names are looked up without regard to case";
  EXPECT_EQ(recs[1].kata, KS_KATA_TEXT);
  EXPECT_EQ(recs[2].id, -1);
  EXPECT_EQ(recs[3].id, -1);
  EXPECT_GE(recs[4].id, 0);
  EXPECT_GE(recs[5].id, 0) << "a 255-byte name fits";
  EXPECT_EQ(recs[6].id, -1);
  EXPECT_EQ(recs[7].id, -1) << "a name without NUL in its 256 bytes is refused, not cut";
  EXPECT_NE(recs[0].id, recs[4].id);
}

TEST_F(KestaApiTest, ReadsCurrentValuesWithTheirDtypes) {
  auto ids = Ids({"Temp", "Mode", "Status", "Exact16", "Note", "Nope", "Coded"});
  std::vector<tcom_data1> req(ids.size());
  for (size_t i = 0; i < ids.size(); ++i) {
    std::memset(&req[i], 0, sizeof req[i]);
    req[i].col_id = ids[i];
  }
  // Emptied first, so that only this call's callback can satisfy the size check.
  gRead.clear();
  ASSERT_EQ(Api().KSRead_LS(0, "", static_cast<std::int32_t>(req.size()), req.data(), ReadCb, nullptr, 0), KS_OK);
  ASSERT_EQ(gRead.size(), ids.size()) << "the callback ran before KSRead_LS returned";
  struct Want {
    std::uint8_t dtype;
    double num;
    std::string text;
  };
  // Row i belongs to ids[i]. The row for "Nope" is a filler that is not compared, because the loop
  // moves on after checking its id of -1.
  const Want want[] = {{KS_DT_DOUBLE, 20.5, ""},
                       {KS_DT_BYTE, 7, ""},
                       {KS_DT_SHORTTEXT, 0, "OK"},
                       {KS_DT_SHORTTEXT, 0, "0123456789abcdef"},
                       {KS_DT_LONGTEXT, 0, kLongText},
                       {0, 0, ""},
                       {KS_DT_DOUBLE, -3, ""}};
  for (size_t i = 0; i < ids.size(); ++i) {
    SCOPED_TRACE(i);
    if (ids[i] < 0) {
      EXPECT_EQ(gRead[i].colId, -1);
      continue;
    }
    EXPECT_EQ(gRead[i].colId, ids[i]);
    EXPECT_EQ(gRead[i].dtype, want[i].dtype);
    EXPECT_EQ(gRead[i].num, want[i].num);
    EXPECT_EQ(gRead[i].text, want[i].text);
  }
}

TEST_F(KestaApiTest, DeliversChangesMadeWithTheCommandLine) {
  // Temp stands at positions 0 and 3 and position 2 is unresolved, so one change of Temp must give
  // two entries, and Note keeps position 4 despite the gap.
  auto ids = Ids({"Temp", "Status", "Nope", "Temp", "Note"});
  Recorder rec;
  std::int32_t h = Api().KSAsyncSelect(0, "", 6, Recorder::Cb, &rec, 1, static_cast<std::int32_t>(ids.size()), ids.data());
  ASSERT_GE(h, 0);

  ASSERT_EQ(fSim.Cli({"set", "Temp", "42.25"}).exitCode, 0);
  ASSERT_TRUE(WaitUntil([&] { return rec.Count() >= 2; }));
  auto ch = rec.Snapshot();
  ASSERT_EQ(ch.size(), 2u);
  EXPECT_EQ(ch[0].pos, 0u);
  EXPECT_EQ(ch[1].pos, 3u) << "a tag subscribed twice reports at both positions";
  EXPECT_FALSE(ch[0].text);
  EXPECT_EQ(ch[0].num, 42.25);
  EXPECT_EQ(ch[1].num, 42.25);

  ASSERT_EQ(fSim.Cli({"set", "Status", "running 運転中"}).exitCode, 0);
  std::string big(5000, 'z');
  ASSERT_EQ(fSim.Cli({"set", "Note", big}).exitCode, 0);
  ASSERT_TRUE(WaitUntil([&] { return rec.Count() >= 4; }));
  ch = rec.Snapshot();
  EXPECT_TRUE(ch[2].text);
  EXPECT_EQ(ch[2].pos, 1u);
  EXPECT_EQ(ch[2].str, "running 運転中");
  EXPECT_TRUE(ch[3].text);
  EXPECT_EQ(ch[3].pos, 4u);
  EXPECT_EQ(ch[3].str, big);
}

// The server keeps a tag's first subscriber apart from the others; when that one goes, the next
// takes its place and nobody misses a change.
TEST_F(KestaApiTest, SubscribersOfOneTagKeepTheirChangesWhenTheFirstLeaves) {
  TempDir d;
  // Runs in a process of its own and is waited for, so it is subscribed before the library's two
  // subscriptions and is the first subscriber that later leaves.
  Child watch({SimServer::Exe(), "--socket", fSim.Socket(), "watch"}, d.File("out"), d.File("err"));
  ASSERT_TRUE(WaitUntil([&] { return watch.Err().find("watching") != std::string::npos; })) << watch.Err();
  auto ids = Ids({"Temp", "Status"});
  std::int32_t twice[] = {ids[0], ids[0]};
  std::int32_t mixed[] = {ids[1], ids[0]};
  Recorder a, b;
  ASSERT_GE(Api().KSAsyncSelect(0, "", 6, Recorder::Cb, &a, 1, 2, twice), 0);
  ASSERT_GE(Api().KSAsyncSelect(0, "", 6, Recorder::Cb, &b, 1, 2, mixed), 0);

  ASSERT_EQ(fSim.Cli({"set", "Temp", "1.5"}).exitCode, 0);
  ASSERT_TRUE(WaitUntil([&] { return a.Count() == 2 && b.Count() == 1; }));
  EXPECT_TRUE(WaitUntil([&] { return watch.Out().find("Temp 1.5\n") != std::string::npos; })) << watch.Out();

  // SIGKILL gives the watcher no chance to unsubscribe, so the server has to cope with a
  // connection that just ends.
  watch.Stop(SIGKILL);
  ASSERT_EQ(fSim.Cli({"set", "Temp", "2.5"}).exitCode, 0);
  ASSERT_EQ(fSim.Cli({"set", "Status", "after"}).exitCode, 0);
  // a goes from 2 to 4 through Temp alone, which it lists twice; b goes from 1 to 3, one entry for
  // Temp and one for Status.
  ASSERT_TRUE(WaitUntil([&] { return a.Count() == 4 && b.Count() == 3; }));
  auto ca = a.Snapshot();
  EXPECT_EQ(ca[2].pos, 0u);
  EXPECT_EQ(ca[3].pos, 1u);
  EXPECT_EQ(ca[3].num, 2.5);
  auto cb = b.Snapshot();
  EXPECT_EQ(cb[1].pos, 1u);
  EXPECT_EQ(cb[1].num, 2.5);
  EXPECT_EQ(cb[2].pos, 0u);
  EXPECT_EQ(cb[2].str, "after");

  // The library's own subscriptions go with its connection; the server goes on serving others.
  Api().DisconnectNet();
  auto r = fSim.Cli({"set", "Temp", "3.5"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(Get("Temp"), "3.5\n");
}

TEST_F(KestaApiTest, WritesNumbersAndTexts) {
  auto ids = Ids({"Temp", "Status", "Mode", "Note"});
  Recorder rec;
  ASSERT_GE(Api().KSAsyncSelect(0, "", 6, Recorder::Cb, &rec, 1, 4, ids.data()), 0);

  std::string buf;
  // The buffer carries no type marks: values stand back to back in the order of ids, a number as 8
  // raw bytes, a text as a 16-bit count that includes the NUL, then its bytes. An empty text takes
  // 3 bytes, with count 1.
  auto num = [&](double d) { buf.append(reinterpret_cast<const char*>(&d), 8); };
  auto text = [&](const std::string& s) {
    auto n = static_cast<std::int16_t>(s.size() + 1);
    buf.append(reinterpret_cast<const char*>(&n), 2);
    buf += s;
    buf += '\0';
  };
  num(7.25);
  text("written テキスト");
  num(300);  // a byte tag keeps what fits
  text("");
  // The size is 8 for 7.25, 23 for the text (2 of count, 20 of UTF-8, 1 NUL), 8 for 300 and 3 for
  // the empty text: 42 bytes.
  ASSERT_EQ(Api().KSWrite_LS(0, "", 0, 4, static_cast<std::int32_t>(buf.size()), ids.data(), buf.data()), KS_OK);

  EXPECT_EQ(Get("Temp"), "7.25\n");
  EXPECT_EQ(Get("Status"), "written テキスト\n");
  EXPECT_EQ(Get("Mode"), "255\n");
  EXPECT_EQ(Get("Note"), "\n");
  auto writes = fSim.Cli({"writes"});
  ASSERT_EQ(writes.exitCode, 0);
  EXPECT_NE(writes.out.find("\tapi\tTemp\t7.25\n"), std::string::npos) << writes.out;
  EXPECT_NE(writes.out.find("\tapi\tStatus\t\"written テキスト\"\n"), std::string::npos) << writes.out;
  EXPECT_NE(writes.out.find("\tapi\tNote\t\"\"\n"), std::string::npos) << writes.out;
  ASSERT_TRUE(WaitUntil([&] { return rec.Count() >= 4; })) << "subscribers see the write";

  // An empty batch is no error and writes nothing.
  EXPECT_EQ(Api().KSWrite_LS(0, "", 0, 0, 0, nullptr, nullptr), KS_OK);
}

TEST_F(KestaApiTest, RefusesMalformedWriteBuffers) {
  auto ids = Ids({"Temp", "Status"});
  // Count and terminator are given apart from the text so that a case can contradict it. The
  // well-formed enc(1, 3, "ab", true) is 8 + 2 + 3 = 13 bytes.
  auto enc = [](double d, std::int16_t count, const std::string& text, bool terminator) {
    std::string b(reinterpret_cast<const char*>(&d), 8);
    b.append(reinterpret_cast<const char*>(&count), 2);
    b += text;
    if (terminator) b += '\0';
    return b;
  };
  std::string tooLong(40000, 'q');  // its count does not fit the signed 16-bit field
  // As int16_t the count 40001 becomes 40001 - 65536 = -25535.
  std::string wrapped = enc(1, static_cast<std::int16_t>(40001), tooLong, true);
  struct Case {
    const char* what;
    std::string buf;
    std::int32_t size;
  } cases[] = {
      {"buffer shorter than its size", enc(1, 3, "ab", true), 100},
      {"size shorter than the values", enc(1, 3, "ab", true), 12},
      {"bytes left over", enc(1, 3, "ab", true) + "junk", 17},
      {"count zero", enc(1, 0, "", false), 10},
      {"count beyond the terminator", enc(1, 2, "ab", true), 13},
      {"text without terminator", enc(1, 3, "abc", false), 13},
      {"wrapped count of a too long text", wrapped, static_cast<std::int32_t>(wrapped.size())},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string padded = c.buf;
    // Padding keeps a read of c.size bytes, up to 100 for a 13-byte value, inside memory the test
    // owns. The call is still told c.size, so the case stays malformed.
    padded.resize(std::max<size_t>(padded.size(), 200), '\0');
    EXPECT_EQ(Api().KSWrite_LS(0, "", 0, 2, c.size, ids.data(), padded.data()), KS_ERR_ARGUMENT);
  }
  // An id the server does not know: its value cannot even be measured.
  std::int32_t bad[] = {ids[0], 99999};
  std::string two = enc(1, 2, "a", true);
  EXPECT_EQ(Api().KSWrite_LS(0, "", 0, 2, static_cast<std::int32_t>(two.size()), bad, two.data()), KS_ERR_ARGUMENT);

  EXPECT_EQ(Get("Temp"), "20.5\n");
  EXPECT_EQ(Get("Status"), "OK\n");
  EXPECT_EQ(fSim.Cli({"writes"}).out, "") << "nothing of a refused batch is written";
}

TEST_F(KestaApiTest, CallsFailWithoutAConnection) {
  Api().DisconnectNet();
  std::int32_t rc;
  auto recs = Resolve({"Temp"}, &rc);
  EXPECT_EQ(rc, KS_ERR_CONNECTION);
  EXPECT_EQ(recs[0].id, -1);
  std::int32_t id = 1;
  Recorder rec;
  EXPECT_LT(Api().KSAsyncSelect(0, "", 6, Recorder::Cb, &rec, 1, 1, &id), 0);
  double d = 1;
  EXPECT_EQ(Api().KSWrite_LS(0, "", 0, 1, 8, &id, &d), KS_ERR_CONNECTION);
  char buf[65537] = "Temp";
  EXPECT_EQ(Api().TagSel2(buf), 0) << "no GUI application in this process";
  EXPECT_STREQ(buf, "Temp");
}

TEST_F(KestaApiTest, ConnectsRepeatedlyAndStopsCallbacksAtDisconnect) {
  for (int i = 0; i < 20; ++i) {
    ASSERT_EQ(Api().ConnectNet(), KS_OK);
    ASSERT_EQ(Api().ConnectNet(), KS_OK) << "connecting twice keeps the one connection";
    EXPECT_GE(Ids({"Temp"})[0], 0);
    ASSERT_EQ(Api().DisconnectNet(), KS_OK);
  }
  ASSERT_EQ(Api().ConnectNet(), KS_OK);
  auto ids = Ids({"Temp"});
  Recorder before;
  ASSERT_GE(Api().KSAsyncSelect(0, "", 6, Recorder::Cb, &before, 1, 1, ids.data()), 0);
  Api().DisconnectNet();

  ASSERT_EQ(Api().ConnectNet(), KS_OK);
  Recorder after;
  ASSERT_GE(Api().KSAsyncSelect(0, "", 6, Recorder::Cb, &after, 1, 1, ids.data()), 0);
  ASSERT_EQ(fSim.Cli({"set", "Temp", "1"}).exitCode, 0);
  ASSERT_TRUE(WaitUntil([&] { return after.Count() == 1; }));
  // Checked after the new subscription has its change, so the zero is not merely a look taken too
  // early.
  EXPECT_EQ(before.Count(), 0u) << "no callback of a closed connection";
}

TEST_F(KestaApiTest, KilledServerMakesCallsFailAndCallbacksStop) {
  auto ids = Ids({"Temp", "Status"});
  Recorder rec;
  ASSERT_GE(Api().KSAsyncSelect(0, "", 6, Recorder::Cb, &rec, 1, 2, ids.data()), 0);
  fSim.Process().Stop(SIGKILL);

  std::vector<tcom_data1> req(2);
  std::memset(req.data(), 0, sizeof(tcom_data1) * 2);
  req[0].col_id = ids[0];
  req[1].col_id = ids[1];
  gRead.clear();
  // The reader notices the closed socket; from then on every call fails at once.
  ASSERT_TRUE(WaitUntil([&] { return Api().KSRead_LS(0, "", 2, req.data(), ReadCb, nullptr, 0) == KS_ERR_CONNECTION; }));
  EXPECT_TRUE(gRead.empty());
  std::int32_t rc;
  EXPECT_EQ(Resolve({"Temp"}, &rc)[0].id, -1);
  EXPECT_EQ(rc, KS_ERR_CONNECTION);
  double d = 5;
  EXPECT_EQ(Api().KSWrite_LS(0, "", 0, 1, 8, ids.data(), &d), KS_ERR_CONNECTION);
  EXPECT_EQ(Api().ConnectNet(), KS_ERR_CONNECTION);

  // A new server on the same socket: connecting again works.
  ASSERT_TRUE(fSim.Start()) << fSim.Err();
  // Start() reuses the socket path made in the constructor, so KESTRANE_SOCKET still points to the
  // right place.
  ASSERT_EQ(Api().ConnectNet(), KS_OK);
  EXPECT_GE(Ids({"Temp"})[0], 0);
  EXPECT_EQ(rec.Count(), 0u);
}

TEST_F(KestaApiTest, HungServerTimesOut) {
  Api().DisconnectNet();
  // Set between disconnecting and connecting, so the 300 ms limit is in place before the new
  // connection begins.
  setenv("KESTRANE_TIMEOUT_MS", "300", 1);
  ASSERT_EQ(Api().ConnectNet(), KS_OK);
  // A stopped server keeps its sockets open, so nothing is refused; only the missing answer shows
  // the trouble, and the limit has to end the wait.
  fSim.Process().Signal(SIGSTOP);
  std::int32_t rc;
  Resolve({"Temp"}, &rc);
  EXPECT_EQ(rc, KS_ERR_CONNECTION);
  double d = 1;
  std::int32_t id = 1;
  EXPECT_EQ(Api().KSWrite_LS(0, "", 0, 1, 8, &id, &d), KS_ERR_CONNECTION) << "the timed out connection is closed";
  fSim.Process().Signal(SIGCONT);
  ASSERT_EQ(Api().ConnectNet(), KS_OK);
  EXPECT_GE(Ids({"Temp"})[0], 0);
}

// Raw clients that misbehave are dropped; the library's connection goes on.
TEST_F(KestaApiTest, MisbehavingClientsAreDroppedOthersGoOn) {
  auto ids = Ids({"Temp"});
  Recorder rec;
  ASSERT_GE(Api().KSAsyncSelect(0, "", 6, Recorder::Cb, &rec, 1, 1, ids.data()), 0);

  // Polls without blocking so that WaitUntil's deadline holds. 0 is an orderly close, an error
  // other than EAGAIN a broken connection; data that arrives is discarded and the wait goes on.
  auto closedByServer = [](int fd) {
    char b[256];
    return WaitUntil([&] {
      ssize_t n = recv(fd, b, sizeof b, MSG_DONTWAIT);
      return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
    });
  };
  // The explicit lengths keep the embedded NULs; without them the string would end at the first
  // one and the last case would be empty.
  struct Garbage {
    const char* what;
    std::string bytes;
  } garbage[] = {
      {"length beyond the limit", std::string("\xff\xff\xff\xff", 4) + "hello"},
      {"unknown message type", std::string("\x05\0\0\0\x63\x01\0\0\0", 9)},
      {"count beyond the frame", std::string("\x0d\0\0\0\x03\x01\0\0\0\xff\xff\0\0\x01\0\0\0", 17)},
      {"zero length", std::string("\0\0\0\0", 4)},
  };
  for (auto& g : garbage) {
    SCOPED_TRACE(g.what);
    int fd = ConnectSocket(fSim.Socket());
    ASSERT_GE(fd, 0);
    // With MSG_NOSIGNAL a write to a closed connection returns an error; otherwise SIGPIPE would
    // kill the test process.
    ASSERT_EQ(send(fd, g.bytes.data(), g.bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(g.bytes.size()));
    EXPECT_TRUE(closedByServer(fd));
    close(fd);
  }
  {  // disconnects in the middle of a message
    int fd = ConnectSocket(fSim.Socket());
    ASSERT_GE(fd, 0);
    std::string half("\x40\0\0\0\x05\x01\0", 7);
    send(fd, half.data(), half.size(), MSG_NOSIGNAL);
    close(fd);
  }
  {  // floods requests and never reads the replies
    int fd = ConnectSocket(fSim.Socket());
    ASSERT_GE(fd, 0);
    std::string req("\x05\0\0\0\x05\x01\0\0\0", 9), burst;
    // 4096 requests of 9 bytes make 36864 bytes per send. Early sends can succeed although no
    // reply is read, so the loop repeats until one fails, at most 20000 times.
    for (int i = 0; i < 4096; ++i) burst += req;
    bool dropped = false;
    for (int i = 0; i < 20000 && !dropped; ++i)
      dropped = send(fd, burst.data(), burst.size(), MSG_NOSIGNAL) < 0;
    EXPECT_TRUE(dropped) << "a client that does not read is dropped";
    close(fd);
  }
  // This subscription was made before the bad clients came, so its one change shows that the
  // connection outlived them all.
  ASSERT_EQ(fSim.Cli({"set", "Temp", "99"}).exitCode, 0);
  ASSERT_TRUE(WaitUntil([&] { return rec.Count() == 1; }));
  EXPECT_EQ(rec.Snapshot()[0].num, 99);
  EXPECT_TRUE(fSim.Process().Running());
  EXPECT_NE(fSim.Err().find("dropped"), std::string::npos);
}

}  // namespace

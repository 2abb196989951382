// kestrane-sim: the stand-in tag server and its command line.
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "config/ValueFormat.h"
#include "kestrane-sim/common_client.h"
#include "kestrane-sim/server_core.h"

using namespace ksim;

namespace {

const char kUsage[] =
    "usage: kestrane-sim [--socket PATH] COMMAND ...\n"
    "  serve TAGFILE     run the tag server with the tags of a JSON tag file\n"
    "  plan TAGFILE      check a tag file and print the read requests of its devices\n"
    "  set NAME VALUE    write a value into a tag\n"
    "  get NAME          print a tag's value\n"
    "  list              print every tag: name, type, value (and why a device is offline)\n"
    "  watch             print every change as it happens: name, value\n"
    "  writes            print the write log\n"
    "  bump [DELTA]      add DELTA (default 1) to every number tag at once\n"
    "The socket is PATH, else $KESTRANE_SOCKET, else $XDG_RUNTIME_DIR/kestrane.sock or /tmp/kestrane-UID.sock.\n";

// Returns exit code 1, so a command can end with return Fail(...); wrong usage exits with 2
// instead.
int Fail(const std::string& msg) {
  std::fprintf(stderr, "kestrane-sim: %s\n", msg.c_str());
  return 1;
}

std::string ValueText(const TValue& v) {
  switch (v.kind) {
    case kText: return v.text;
    case kNum:
    case kByte: return FormatGeneral(v.num);
    default: return {};
  }
}

// Text is told by the type code and tested first; a byte tag is told from other numbers by its
// flag bit, not by kKataByte.
const char* TypeName(const TSyncClient::TTagInfo& t) {
  if (t.kata == kKataText) return "text";
  if (t.flags & kFlagByte) return "byte";
  return "number";
}

// Sends a request whose reply is a kStatus frame and turns it into an exit code: 0 for a code of 0
// or more, else 1 with the reason on stderr. A positive code, such as the count a bump returns, is
// dropped. msgOut is set only on success.
int StatusCall(TSyncClient& cl, const std::string& frame, std::uint32_t seq, std::string* msgOut = nullptr) {
  std::string body;
  if (!cl.Call(frame, seq, body)) return Fail(cl.Error());
  std::int32_t code;
  std::string msg;
  if (!TSyncClient::ParseStatus(body, code, msg)) return Fail("unexpected reply from the server");
  if (code < 0) return Fail(msg);
  if (msgOut) *msgOut = msg;
  return 0;
}

// Takes two round trips: the name is resolved to an id, then that id is read. Call has matched seq
// against the four bytes after the message type, so skipping 5 bytes of body lands on the payload.
int CmdGet(TSyncClient& cl, const std::string& name) {
  if (name.size() > 255) return Fail("tag name longer than 255 bytes");
  std::string frame, body;
  Writer w(frame);
  auto seq = cl.NextSeq();
  w.Begin(kResolve);
  w.U32(seq);
  w.U32(1);
  w.U16(static_cast<std::uint16_t>(name.size()));
  w.Raw(name.data(), name.size());
  w.Finish();
  if (!cl.Call(frame, seq, body)) return Fail(cl.Error());
  Reader r(body.data() + 5, body.size() - 5);
  r.U32();
  std::int32_t id = r.I32();
  if (r.Bad()) return Fail("unexpected reply from the server");
  if (id < 0) return Fail("unknown tag \"" + name + "\"");
  // The Writer appends to frame, so without this the resolve request would be sent a second time
  // in front of the read.
  frame.clear();
  seq = cl.NextSeq();
  w.Begin(kRead);
  w.U32(seq);
  w.U32(1);
  w.I32(id);
  w.Finish();
  if (!cl.Call(frame, seq, body)) return Fail(cl.Error());
  Reader v(body.data() + 5, body.size() - 5);
  v.U32();
  v.I32();
  TValue val = GetValue(v);
  if (v.Bad() || val.kind == kNone) return Fail("the server lost tag \"" + name + "\"");
  std::string out = ValueText(val);
  out += '\n';
  std::fwrite(out.data(), 1, out.size(), stdout);
  return 0;
}

// Subscribes to every listed tag, then prints changes until reading fails; the loop has no other
// way out, so a watch that loses its server ends with 1.
int CmdWatch(TSyncClient& cl) {
  std::vector<TSyncClient::TTagInfo> tags;
  if (!cl.List(tags)) return Fail(cl.Error());
  std::string frame, body;
  Writer w(frame);
  auto seq = cl.NextSeq();
  w.Begin(kSubscribe);
  w.U32(seq);
  w.U32(static_cast<std::uint32_t>(tags.size()));
  // The order matters: a change names its tag by position in this list, which print uses as the
  // index into tags.
  for (const auto& t : tags) w.I32(t.id);
  w.Finish();
  auto print = [&](const std::string& ev) {
    Reader r(ev.data() + 1, ev.size() - 1);
    r.I32();
    std::uint32_t n = r.U32();
    std::string out;
    for (std::uint32_t i = 0; i < n && !r.Bad(); ++i) {
      std::uint32_t key = r.U32();
      // The top bit marks a text and the rest is the position: key 0x80000002 is a text change for
      // tags[2], key 2 a number change for the same tag.
      std::uint32_t pos = key & 0x7FFFFFFFu;
      std::string value;
      if (key & 0x80000000u) {
        std::string_view b = r.Bytes(r.U16());
        // The L bytes include the closing NUL, so the text is cut there.
        value = std::string(b.data(), strnlen(b.data(), b.size()));
      } else {
        value = FormatGeneral(r.F64());
      }
      // Checked only after the value has been read, so that an unknown position is skipped and the
      // next entry still starts at the right byte.
      if (pos < tags.size()) out += tags[pos].name + ' ' + value + '\n';
    }
    std::fwrite(out.data(), 1, out.size(), stdout);
    std::fflush(stdout);
  };
  // Set before the request goes out: changes that arrive ahead of the subscribe reply are passed
  // here by Call instead of being skipped.
  cl.onEvent = print;
  if (int rc = StatusCall(cl, frame, seq)) return rc;
  std::fprintf(stderr, "kestrane-sim: watching %zu tags\n", tags.size());
  while (true) {
    if (!cl.ReadFrame(body, -1)) return Fail(cl.Error());
    if (!body.empty() && static_cast<std::uint8_t>(body[0]) == kChanges) print(body);
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::string socket;
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--socket") {
      if (i + 1 >= argc) return Fail("--socket needs a path");
      socket = argv[++i];
    } else if (a.rfind("--socket=", 0) == 0) {
      socket = a.substr(9);
    } else if (a == "-h" || a == "--help") {
      std::fputs(kUsage, stdout);
      return 0;
    } else {
      args.push_back(a);
    }
  }
  if (args.empty()) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  const std::string path = SocketPath(socket);
  const std::string& cmd = args[0];
  // args also holds the command name, hence n + 1: set needs 2 arguments, so 3 entries.
  auto need = [&](size_t n, const char* form) {
    if (args.size() != n + 1) {
      std::fprintf(stderr, "kestrane-sim: usage: kestrane-sim %s\n", form);
      return false;
    }
    return true;
  };

  if (cmd == "serve") {
    if (!need(1, "serve TAGFILE [--socket PATH]")) return 2;
    TTagFile file;
    std::string why;
    if (!LoadTagFile(args[1], file, why)) return Fail(why);
    return Serve(std::move(file), path);
  }
  if (cmd == "plan") {
    if (!need(1, "plan TAGFILE")) return 2;
    TTagFile file;
    std::string why;
    if (!LoadTagFile(args[1], file, why)) return Fail(why);
    std::string out = PlanText(file);
    if (file.devices.empty()) out += "no devices: every tag is simulated\n";
    std::fwrite(out.data(), 1, out.size(), stdout);
    return 0;
  }

  TSyncClient cl;
  std::string frame;
  Writer w(frame);
  if (cmd == "set") {
    if (!need(2, "set NAME VALUE")) return 2;
    if (!cl.Connect(path)) return Fail(cl.Error());
    auto seq = cl.NextSeq();
    w.Begin(kSet);
    w.U32(seq);
    w.Str(args[1]);
    w.Str(args[2]);
    w.Finish();
    return StatusCall(cl, frame, seq);
  }
  if (cmd == "get") {
    if (!need(1, "get NAME")) return 2;
    if (!cl.Connect(path)) return Fail(cl.Error());
    return CmdGet(cl, args[1]);
  }
  if (cmd == "list") {
    if (!need(0, "list")) return 2;
    if (!cl.Connect(path)) return Fail(cl.Error());
    std::vector<TSyncClient::TTagInfo> tags;
    if (!cl.List(tags)) return Fail(cl.Error());
    // Notes: why a device is offline (on its status tag), why a tag was left out.
    std::map<std::string, std::string> notes;
    auto seq = cl.NextSeq();
    w.Begin(kNotes);
    w.U32(seq);
    w.Finish();
    std::string text;
    if (int rc = StatusCall(cl, frame, seq, &text)) return rc;
    // Splits the text into lines; the last may lack its newline. For "a\tx\nb\ty" (7 bytes) the
    // first line ends at 3 and pos becomes 4; the second ends at 7 and pos 8 stops the loop.
    for (size_t pos = 0; pos < text.size();) {
      size_t end = text.find('\n', pos);
      if (end == std::string::npos) end = text.size();
      std::string line = text.substr(pos, end - pos);
      size_t tab = line.find('\t');
      // Only the first tab splits, so a note may hold tabs; a line without one is ignored, and a
      // repeated name keeps its last note.
      if (tab != std::string::npos) notes[line.substr(0, tab)] = line.substr(tab + 1);
      pos = end + 1;
    }
    std::string out;
    for (const auto& t : tags) {
      out += t.name + '\t' + TypeName(t) + '\t' + ValueText(t.value);
      auto n = notes.find(t.name);
      if (n != notes.end()) out += '\t' + n->second;
      out += '\n';
    }
    std::fwrite(out.data(), 1, out.size(), stdout);
    return 0;
  }
  if (cmd == "watch") {
    if (!need(0, "watch")) return 2;
    if (!cl.Connect(path)) return Fail(cl.Error());
    return CmdWatch(cl);
  }
  if (cmd == "writes") {
    if (!need(0, "writes")) return 2;
    if (!cl.Connect(path)) return Fail(cl.Error());
    auto seq = cl.NextSeq();
    w.Begin(kWrites);
    w.U32(seq);
    w.Finish();
    std::string text;
    if (int rc = StatusCall(cl, frame, seq, &text)) return rc;
    std::fwrite(text.data(), 1, text.size(), stdout);
    return 0;
  }
  if (cmd == "bump") {
    // With more than one argument need always fails here, so this prints the usage and gives 2;
    // plain bump passes on with delta 1.
    if (args.size() > 2) return need(1, "bump [DELTA]") ? 0 : 2;
    double delta = 1;
    // Parsed before connecting, so a bad number is reported even when no server runs.
    if (args.size() == 2 && !ParseNumber(args[1], delta)) return Fail("\"" + args[1] + "\" is not a number");
    if (!cl.Connect(path)) return Fail(cl.Error());
    auto seq = cl.NextSeq();
    w.Begin(kBump);
    w.U32(seq);
    w.F64(delta);
    w.Finish();
    return StatusCall(cl, frame, seq);
  }
  std::fprintf(stderr, "kestrane-sim: unknown command \"%s\"\n%s", cmd.c_str(), kUsage);
  return 2;
}

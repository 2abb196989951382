// The tag server's request decoder: any bytes from a client are answered or get the client
// dropped, never a fault; whatever the server sends back is read by the client library's own
// decoders without complaint.
#include <cstdint>

#include "kestrane-sim/server_core.h"
#include "tests/fuzz/ProtocolCheck.h"

using fuzzsupport::Check;

namespace {

std::vector<ksim::TTag> Tags() {
  std::vector<ksim::TTag> tags(5);
  tags[0].name = "Temp";
  tags[0].num = 20.5;
  tags[1].name = "Mode";
  tags[1].isByte = true;
  tags[1].kata = ksim::kKataByte;
  tags[1].num = 7;
  tags[2].name = "Status";
  tags[2].isText = true;
  tags[2].kata = ksim::kKataText;
  tags[2].text = "OK";
  tags[3].name = "Note";
  tags[3].isText = true;
  tags[3].kata = ksim::kKataText;
  tags[3].text = std::string(40, 'n');
  tags[4].name = "Count";
  return tags;
}

void CheckOutput(const std::string& out) {
  static ksim::TFrameStream in;
  in.Reset();
  size_t off = 0;
  while (off < out.size()) {
    auto [room, size] = in.Space();
    const size_t n = std::min(size, out.size() - off);
    std::memcpy(room, out.data() + off, n);
    in.Commit(n);
    off += n;
    std::string_view body;
    while (in.Next(body)) Check(fuzzsupport::ReadAsLibrary(body), "the library cannot read what the server sent", body);
    Check(!in.Broken(), "the server sent a frame length the library refuses");
    in.Compact();
  }
  std::string_view rest;
  Check(!in.Next(rest), "a frame the server left unfinished");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
  // The first byte splits the rest in two reads, as a socket may deliver a request in pieces.
  if (size == 0) return 0;
  const std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);
  const size_t cut = std::min<size_t>(data[0] * 4, in.size());
  ksim::TServerHarness server(Tags());
  if (server.Feed(in.substr(0, cut))) server.Feed(in.substr(cut));
  CheckOutput(server.TakeOutput());
  return 0;
}

// The client library's decoders: any bytes from a server are split into frames and read, or the
// stream is called broken, never a fault; whatever the decoders accept is consistent.
#include <cstdint>

#include "tests/fuzz/ProtocolCheck.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
  // The first byte sets the read size, as the socket delivers the stream in pieces.
  if (size == 0) return 0;
  const size_t piece = 1 + data[0] % 64;
  const char* p = reinterpret_cast<const char*>(data) + 1;
  size_t left = size - 1;
  static ksim::TFrameStream in;
  in.Reset();
  while (left > 0) {
    auto [room, roomSize] = in.Space();
    const size_t n = std::min({piece, left, roomSize});
    std::memcpy(room, p, n);
    in.Commit(n);
    p += n;
    left -= n;
    std::string_view body;
    while (in.Next(body))
      if (!fuzzsupport::ReadAsLibrary(body)) return 0;  // the library closes the connection here
    if (in.Broken()) return 0;
    in.Compact();
  }
  return 0;
}

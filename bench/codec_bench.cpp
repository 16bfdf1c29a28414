// Throughput of the per-message work on the request path: unmasking and converting a client
// payload, inflating a gzip payload, and writing a reply as wire JSON plus a text frame.
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <cstring>
#include <string>

#include "printing/Base64.h"
#include "tef/JsonWriter.h"
#include "websocket/WebSocketCodec.h"

namespace {

// Repeats one JSON-like chunk until the string reaches `size`, then cuts the last copy short so
// the result is exactly `size` bytes.
std::string Payload(size_t size) {
  std::string s;
  s.reserve(size);
  const std::string chunk = R"({"route":"/transaction","type":"collect","value":"Transação 12,50"})";
  while (s.size() < size) s += chunk;
  s.resize(size);
  return s;
}

std::string Gzip(const std::string& in) {
  z_stream z{};
  // Window bits of 15 + 16 make zlib write a gzip header and trailer instead of a zlib wrapper, so
  // the result is a gzip member like the ones the service inflates.
  deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
  // deflateBound gives an upper bound for the whole input, so one deflate call with Z_FINISH fits,
  // and the resize to total_out trims the unused room.
  std::string out(deflateBound(&z, in.size()), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// The floor the unmask is compared with: copying the same bytes.
void BM_Memcpy(benchmark::State& state) {
  const std::string source = Payload(static_cast<size_t>(state.range(0)));
  std::string target(source.size(), '\0');
  for (auto _ : state) {
    std::memcpy(target.data(), source.data(), source.size());
    // DoNotOptimize and ClobberMemory make the copied bytes count as observed memory, so the
    // compiler cannot drop the copy from the loop.
    benchmark::DoNotOptimize(target.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_Memcpy)->Arg(200)->Arg(64 << 10)->Arg(1 << 20);

void BM_Unmask(benchmark::State& state) {
  std::string work = Payload(static_cast<size_t>(state.range(0)));
  const uint8_t key[4] = {0x12, 0x34, 0x56, 0x78};
  for (auto _ : state) {
    // The payload is unmasked in place on every pass, so it alternates between masked and plain
    // text; an XOR costs the same either way.
    UnmaskPayload(work.data(), work.size(), key);
    benchmark::DoNotOptimize(work.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_Unmask)->Arg(200)->Arg(64 << 10)->Arg(1 << 20);

void BM_UnmaskAndDecode(benchmark::State& state) {
  const std::string plain = Payload(static_cast<size_t>(state.range(0)));
  const uint8_t key[4] = {0x12, 0x34, 0x56, 0x78};
  std::string masked = plain;
  // The WebSocket mask is an XOR, so one pass of the unmask over the plain text masks it; each
  // iteration then copies the masked bytes, and its unmask restores the plain payload before
  // conversion, with the copy included in the timing.
  UnmaskPayload(masked.data(), masked.size(), key);
  for (auto _ : state) {
    std::string work = masked;
    UnmaskPayload(work.data(), work.size(), key);
    benchmark::DoNotOptimize(ConvertPayload(wsopcode::kText, work));
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_UnmaskAndDecode)->Arg(256)->Arg(64 << 10)->Arg(4 << 20);

void BM_InflateGzip(benchmark::State& state) {
  const std::string gz = Gzip(Payload(static_cast<size_t>(state.range(0))));
  // The gzip member is built once, outside the loop; the byte count reported is the inflated size,
  // not the compressed one.
  for (auto _ : state) benchmark::DoNotOptimize(ConvertPayload(wsopcode::kBinary, gz));
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_InflateGzip)->Arg(64 << 10)->Arg(4 << 20);

// The floor of a gzip message: bare zlib inflating the same member into a buffer of the right size.
void BM_ZlibInflate(benchmark::State& state) {
  const std::string gz = Gzip(Payload(static_cast<size_t>(state.range(0))));
  // The output buffer has exactly the inflated length, so one inflate call with Z_FINISH can
  // finish the member.
  std::string out(static_cast<size_t>(state.range(0)), '\0');
  for (auto _ : state) {
    // A fresh stream on each iteration puts setup and teardown into the timing, as happens for one
    // message.
    z_stream z{};
    inflateInit2(&z, 16 + MAX_WBITS);
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(gz.data()));
    z.avail_in = static_cast<uInt>(gz.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    benchmark::DoNotOptimize(inflate(&z, Z_FINISH));
    inflateEnd(&z);
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_ZlibInflate)->Arg(64 << 10)->Arg(4 << 20);

// A "/print" document: 4 MiB of base64 text as the route gets it, cleaned and decoded.
void BM_Base64Decode(benchmark::State& state) {
  static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string text(static_cast<size_t>(state.range(0)), 'A');
  // The index (i*7 + i/64) % 64 walks the alphabet: i=1 gives 'H' and i=64 gives 'B'. With no
  // padding and a length that is a multiple of 4, the text is plain base64 with nothing for the
  // cleaning step to remove.
  for (size_t i = 0; i < text.size(); ++i) text[i] = kAlphabet[(i * 7 + i / 64) % 64];
  for (auto _ : state) benchmark::DoNotOptimize(DecodeBase64(RemoveLineBreaksAndBlanks(text)));
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_Base64Decode)->Arg(4 << 20);

void BM_ReplyToFrame(benchmark::State& state) {
  // The receipt is built once. The loop times building the object, dumping it and framing it, and
  // sets no byte count, so the result is time per reply.
  const std::string receipt = Payload(2000);
  for (auto _ : state) {
    JsonValue msg = JsonValue::Object();
    msg.Add("type", JsonValue("receipt"));
    msg.Add("message", JsonValue("Destaque a 1ª via"));
    msg.Add("receipt", JsonValue(receipt));
    benchmark::DoNotOptimize(EncodeTextFrame(msg.Dump()));
  }
}
BENCHMARK(BM_ReplyToFrame);

}  // namespace

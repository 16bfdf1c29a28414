// Cost of the TEF key-value files that every approved response goes through: building a response
// image with receipt lines, reading it back field by field, and the sorted insert of many lines.
#include <benchmark/benchmark.h>

#include <string>

#include "clisitef/ZuCliSiTefRespCliSiTef.h"
#include "tefcomponent/ZuCliSiTefArquivo.h"

namespace {

// A response image the size of a real one: a few dozen fields and two 40-line receipt copies.
std::string ResponseImage() {
  TZuCliSiTefArquivo arq;
  arq.GravaInformacao(0, 0, "CRT");
  arq.GravaInformacao(1, 0, "12345");
  arq.GravaInformacao(3, 0, "1250");
  arq.GravaInformacao(9, 0, "0");
  arq.GravaInformacao(12, 0, "000123456");
  arq.GravaInformacao(22, 0, "12122026");
  arq.GravaInformacao(23, 0, "120000");
  for (int via = 0; via < 2; ++via) {
    int id = via == 0 ? 29 : 30;
    for (int i = 1; i <= 40; ++i)
      arq.GravaInformacao(id, i, "\"LINHA DO COMPROVANTE " + std::to_string(i) + " VIA " + std::to_string(via + 1) + "\"");
  }
  return arq.Text();
}

void BM_ParseResponseImage(benchmark::State& state) {
  const std::string image = ResponseImage();
  for (auto _ : state) {
    TZuCliSiTefArquivo arq;
    arq.SetText(image);
    benchmark::DoNotOptimize(arq.LeInformacao(3, 0).AsFloat());
    benchmark::DoNotOptimize(arq.LeInformacao(29, 40).AsString());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(image.size()));
}
BENCHMARK(BM_ParseResponseImage);

void BM_SortedInsert(benchmark::State& state) {
  const int lines = static_cast<int>(state.range(0));
  for (auto _ : state) {
    TZuCliSiTefArquivo arq;
    // Reverse order is the worst case for an insertion into a sorted list.
    for (int i = lines; i > 0; --i) arq.GravaInformacao(29, i % 1000, std::to_string(i));
    benchmark::DoNotOptimize(arq.Count());
  }
  state.SetComplexityN(lines);
}
BENCHMARK(BM_SortedInsert)->Range(64, 1000)->Complexity();

// An instalment plan of n lines as the library reports it: due dates (141) and values (142)
// arriving one by one, each taking the next sequence of its code.
void BM_SequencedField(benchmark::State& state) {
  const int lines = static_cast<int>(state.range(0));
  for (auto _ : state) {
    TZuCliSiTefRespCliSiTef resp;
    for (int i = 1; i <= lines; ++i) {
      resp.GravaInformacao(141, "15012027");
      resp.GravaInformacao(142, "1250");
    }
    benchmark::DoNotOptimize(resp.Conteudo().Count());
  }
  state.SetComplexityN(lines);
}
BENCHMARK(BM_SequencedField)->Arg(10)->Arg(100)->Arg(999)->Complexity()->Unit(benchmark::kMicrosecond);

}  // namespace

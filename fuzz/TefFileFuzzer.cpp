// The key-value TEF file reader: a file image as the library or a crash left it.
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string_view>

#include "tefcomponent/ZuCliSiTefArquivo.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  TZuCliSiTefArquivo file;
  file.SetText(std::string_view(reinterpret_cast<const char*>(data), size));
  for (int i = 0; i < file.Count(); ++i) {
    TZuCliSiTefLinha& line = file.GetLinha(i);
    line.Chave();
    try {
      const TZuCliSiTefInformacao& value = line.Informacao();
      value.AsUtf8();
      value.AsInteger();
      value.AsFloat();
      value.AsCurrency();
      value.AsDate();
      value.AsTime();
      value.AsTimeStampSQL();
    } catch (const std::exception&) {
      // a value that is not a number or a date
    }
  }
  file.LeInformacao(0, 0).AsString();
  file.LeInformacao(999, 999).AsString();
  return 0;
}

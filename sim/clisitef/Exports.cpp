// The exported calls of the simulated CliSiTef library: plain C linkage, the argument order
// and widths of the real library, CP1252 texts. Every call is serialised by one lock, as the
// real library serves one caller at a time.
#include "Simulator.h"

#include "platform/Cp1252.h"

#include <dlfcn.h>

#include <cstdint>
#include <cstring>
#include <mutex>

// C linkage keeps each export under its plain name for dlsym, and default visibility keeps it
// exported whatever default visibility the library is built with.
#define CLISITEF_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

using clisitefsim::Simulator;
using clisitefsim::Text;

// Asks dladdr which shared object holds this very function, so the folder is where the library
// file lies, not the working directory. For "/opt/sim/libclisitef.so" it gives "/opt/sim", for a
// file at the root "/", and "." when dladdr fails or the name has no slash.
std::string LibraryFolder() {
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(&LibraryFolder), &info) == 0 || info.dli_fname == nullptr) return ".";
  const std::string path = info.dli_fname;
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// A function-local static is built on first use, so no export can lock it before it exists,
// whatever the order of static initialisation.
std::mutex& Lock() {
  static std::mutex lock;
  return lock;
}

// Built on the first export call, which reads the saved state file; the scenario itself is read
// later, by the first call that needs it.
Simulator& Sim() {
  static Simulator simulator(LibraryFolder());
  return simulator;
}

// A null pointer becomes an absent text rather than an empty one, so the journal can tell the two
// apart.
Text In(const char* ansi) {
  if (ansi == nullptr) return std::nullopt;
  return Cp1252ToUtf8(ansi);
}

// strnlen stops at size bytes, so an area with no NUL inside it is read only up to its stated
// size.
Text InBounded(const char* ansi, std::size_t size) {
  if (ansi == nullptr) return std::nullopt;
  return Cp1252ToUtf8(std::string_view(ansi, strnlen(ansi, size)));
}

// Writes the text as CP1252 over the start of the area, always NUL-terminated.
void Out(char* area, std::size_t size, const std::string& utf8) {
  // A null area or zero size is left untouched. At most size - 1 bytes are copied, so a 30-byte
  // text into a 25-byte area keeps 24 bytes and puts the NUL at index 24. The cut counts CP1252
  // bytes, where each accented letter takes one byte instead of its two in UTF-8.
  if (area == nullptr || size == 0) return;
  const AnsiString ansi = Utf8ToCp1252(utf8);
  const std::size_t n = std::min(ansi.size(), size - 1);
  std::memcpy(area, ansi.data(), n);
  area[n] = '\0';
}

}  // namespace

CLISITEF_EXPORT int ConfiguraIntSiTefInterativoEx(const char* EnderecoIP, const char* CodigoLoja,
                                                  const char* NumeroTerminal, int32_t Reservado,
                                                  const char* ParamAdic) {
  std::lock_guard guard(Lock());
  // Each configuration rereads the scenario, so a changed scenario file or variable takes effect
  // here.
  return Sim().Configure(In(EnderecoIP), In(CodigoLoja), In(NumeroTerminal), Reservado, In(ParamAdic));
}

CLISITEF_EXPORT int IniciaFuncaoSiTefInterativo(int32_t Modalidade, const char* Valor, const char* CupomFiscal,
                                                const char* DataFiscal, const char* HoraFiscal,
                                                const char* Operador, const char* ParamAdic) {
  std::lock_guard guard(Lock());
  return Sim().StartFunction(Modalidade, In(Valor), In(CupomFiscal), In(DataFiscal), In(HoraFiscal), In(Operador),
                             In(ParamAdic));
}

CLISITEF_EXPORT int LeTrilha3(char* Area) {
  std::lock_guard guard(Lock());
  // The caller's area is four bytes; nothing beyond them is read.
  return Sim().ReadTrack3(InBounded(Area, 4));
}

CLISITEF_EXPORT int LeCartaoSeguro(void) {
  std::lock_guard guard(Lock());
  return Sim().ReadCardWithoutArguments("LeCartaoSeguro");
}

CLISITEF_EXPORT int LeCartaoDiretoSeguro(void) {
  std::lock_guard guard(Lock());
  return Sim().ReadCardWithoutArguments("LeCartaoDiretoSeguro");
}

CLISITEF_EXPORT int LeCartaoDiretoEx(char* AreaA, char* AreaB, char* AreaC, int16_t Valor16, int32_t Zero) {
  // Sizes of the caller's areas: A is 25 bytes, B and C are 129 each.
  constexpr std::size_t kSizeA = 25, kSizeBC = 129;
  std::lock_guard guard(Lock());
  // Area A carries the input as well as the output, so it is read here, before the clearing below
  // overwrites it.
  const auto card = Sim().ReadCardDirect(InBounded(AreaA, kSizeA), Valor16, Zero);
  // The areas come back NUL-padded to their full size.
  if (AreaA) std::memset(AreaA, 0, kSizeA);
  if (AreaB) std::memset(AreaB, 0, kSizeBC);
  if (AreaC) std::memset(AreaC, 0, kSizeBC);
  Out(AreaA, kSizeA, card.a);
  Out(AreaB, kSizeBC, card.b);
  Out(AreaC, kSizeBC, card.c);
  return card.result;
}

CLISITEF_EXPORT int ContinuaFuncaoSiTefInterativo(int32_t* ProximoComando, int32_t* TipoCampo,
                                                  int16_t* TamanhoMinimo, int16_t* TamanhoMaximo, char* Buffer,
                                                  int32_t TamanhoBuffer, int32_t Continua) {
  std::lock_guard guard(Lock());
  // The size is zero when there is no buffer or the stated size is not positive. No answer is then
  // read and no text is written back.
  const std::size_t size = (Buffer != nullptr && TamanhoBuffer > 0) ? static_cast<std::size_t>(TamanhoBuffer) : 0;
  const std::string answer = size ? *InBounded(Buffer, size) : std::string();
  // The raw TamanhoBuffer is passed on only so it can be journalled; the size used for the buffer
  // is the one checked above.
  const auto out = Sim().Continue(answer, TamanhoBuffer, Continua);
  // The command outputs change only when a step sends a command. On a final result they keep
  // whatever the caller had put in them.
  if (out.hasCommand) {
    if (ProximoComando) *ProximoComando = out.cmd;
    if (TipoCampo) *TipoCampo = out.field;
    // ParseStep keeps min and max within the range of short, so narrowing them to int16 keeps
    // their value.
    if (TamanhoMinimo) *TamanhoMinimo = static_cast<int16_t>(out.min);
    if (TamanhoMaximo) *TamanhoMaximo = static_cast<int16_t>(out.max);
  }
  if (out.text) Out(Buffer, size, *out.text);
  return out.result;
}

CLISITEF_EXPORT int FinalizaFuncaoSiTefInterativo(int32_t Confirma, const char* CupomFiscal, const char* DataFiscal,
                                                  const char* HoraFiscal, const char* ParamAdic) {
  std::lock_guard guard(Lock());
  // The flag chooses which export name goes into the journal. Only this export passes ParamAdic
  // on.
  return Sim().Finish(true, Confirma, In(CupomFiscal), In(DataFiscal), In(HoraFiscal), In(ParamAdic));
}

CLISITEF_EXPORT int FinalizaTransacaoSiTefInterativo(int32_t Confirma, const char* CupomFiscal,
                                                     const char* DataFiscal, const char* HoraFiscal) {
  std::lock_guard guard(Lock());
  // This export takes no ParamAdic, so none is passed on.
  return Sim().Finish(false, Confirma, In(CupomFiscal), In(DataFiscal), In(HoraFiscal), std::nullopt);
}

CLISITEF_EXPORT int EscreveMensagemPermanentePinPad(const char* Mensagem) {
  std::lock_guard guard(Lock());
  return Sim().WritePinpadMessage(In(Mensagem));
}

CLISITEF_EXPORT int ObtemQuantidadeTransacoesPendentes(const char* DataFiscal, const char* CupomFiscal) {
  std::lock_guard guard(Lock());
  return Sim().CountPending(In(DataFiscal), In(CupomFiscal));
}

#ifndef CLISITEF_SIM_WITHOUT_PINPAD_CHECK
// Left out of the variant build that lets the driver's tests see a library missing one export.
CLISITEF_EXPORT int VerificaPresencaPinPad(void) {
  std::lock_guard guard(Lock());
  return Sim().CheckPinpad();
}
#endif

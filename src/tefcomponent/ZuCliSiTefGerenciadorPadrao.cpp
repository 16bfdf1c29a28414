/*
 * Builds a TEF engine that talks to its manager through files in one exchange folder. The
 * constructor refuses kinds that have no file exchange, names the engine, derives the four
 * exchange paths from the folder and installs the TXT response record. NovaResposta returns
 * records of that same class. The registration helper creates the engine through the component,
 * which then owns it.
 */
#include "tefcomponent/ZuCliSiTefGerenciadorPadrao.h"

#include <stdexcept>

#include "tefcomponent/ZuCliSiTef.h"
#include "tefcomponent/ZuCliSiTefInformacao.h"
#include "tefcomponent/ZuCliSiTefResp.h"

// Names are indexed by the kind's value.
const char* NomeGerenciador(TZuCliSiTefTipo tipo) {
  static const char* const kNomes[] = {"Nenhum",    "TefDial",   "TefDisc", "HiperTef",  "CliSiTef", "TefGpu",
                                       "VeSPague",  "Banese",    "TefAuttar", "GoodCard", "FoxWin",  "CliDTEF",
                                       "Petrocard", "CrediShop", "TicketCar", "ConvCard"};
  // The unsigned cast turns a negative kind into a large value, so it also falls outside the table
  // and yields "?".
  return static_cast<unsigned>(tipo) < sizeof kNomes / sizeof *kNomes ? kNomes[tipo] : "?";
}

namespace {

TZuCliSiTefTipo TipoDeArquivo(TZuCliSiTefTipo tipo) {
  // Refuses none, CliSiTef and any value past gpConvCard; every other kind passes unchanged.
  if (tipo == gpNenhum || tipo == gpCliSiTef || static_cast<unsigned>(tipo) > static_cast<unsigned>(gpConvCard))
    throw std::invalid_argument(std::string("Tipo de gerenciador sem troca de arquivos: ") + NomeGerenciador(tipo));
  return tipo;
}

}  // namespace

TZuCliSiTefGerenciadorPadrao::TZuCliSiTefGerenciadorPadrao(TZuCliSiTef* AOwner, TZuCliSiTefTipo Tipo,
                                                           const std::string& PastaTroca,
                                                           const std::string& Executavel, const std::string& Nome)
    : TZuCliSiTefClass(AOwner) {
  fpTipo = TipoDeArquivo(Tipo);
  std::string nome(tefvalue::Trim(Nome));
  SetName(nome.empty() ? NomeGerenciador(Tipo) : nome);

  fPastaTroca = std::string(tefvalue::Trim(PastaTroca));
  // Drops one trailing slash but keeps a lone "/". For example, "/tef/" becomes "/tef", so the
  // request file is "/tef/req/intpos.001".
  if (fPastaTroca.size() > 1 && fPastaTroca.back() == '/') fPastaTroca.pop_back();
  if (fPastaTroca.empty()) throw std::invalid_argument("Pasta de troca do gerenciador " + Name() + " não informada");
  SetArqTemp(fPastaTroca + "/req/intpos.tmp");
  SetArqReq(fPastaTroca + "/req/intpos.001");
  SetArqSTS(fPastaTroca + "/resp/intpos.sts");
  SetArqResp(fPastaTroca + "/resp/intpos.001");
  SetGPExeName(Executavel);
  // Must match NovaResposta, so backups and new records share Resp's class.
  SubstituirResp(std::make_unique<TZuCliSiTefRespTXT>());
}

std::unique_ptr<TZuCliSiTefResp> TZuCliSiTefGerenciadorPadrao::NovaResposta() const {
  return std::make_unique<TZuCliSiTefRespTXT>();
}

TZuCliSiTefGerenciadorPadrao& RegisterGerenciadorPadraoEngine(TZuCliSiTef& componente, TZuCliSiTefTipo tipo,
                                                              const std::string& pastaTroca,
                                                              const std::string& executavel,
                                                              const std::string& nome) {
  // The component owns the new engine; the returned reference stays valid only while the component
  // keeps it.
  return componente.CriarEngine<TZuCliSiTefGerenciadorPadrao>(tipo, pastaTroca, executavel, nome);
}

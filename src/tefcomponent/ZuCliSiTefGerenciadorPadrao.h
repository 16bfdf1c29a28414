#pragma once
// Engine for a TEF manager that runs as a program of its own and talks to the point of sale
// through files (the "Gerenciador Padrão"): every operation is the file exchange of the engine
// base; this class only supplies the kind, the name, the file names, the manager program and
// text-file responses.
//
//   auto& gp = RegisterGerenciadorPadraoEngine(tef, gpTefDial, "/var/lib/tef_dial",
//                                              "/opt/tef_dial/gerenciador");
//   tef.Inicializar(gpTefDial);
//
// Exchange files under the manager's folder, as such managers lay them out:
//   <folder>/req/intpos.tmp   request being built (renamed when complete)
//   <folder>/req/intpos.001   complete request
//   <folder>/resp/intpos.sts  the manager's acknowledgement
//   <folder>/resp/intpos.001  the manager's response
// The manager owns these folders; the engine creates none of them.
//
// The service itself uses only the CliSiTef engine; no engine of this class is registered there.
#include <memory>
#include <string>

#include "tefcomponent/ZuCliSiTefClass.h"
#include "tefcomponent/ZuCliSiTefTipos.h"

// Engine name of a manager kind: "TefDial", "HiperTef", "CliSiTef" ... ("Nenhum" for gpNenhum).
const char* NomeGerenciador(TZuCliSiTefTipo tipo);

class TZuCliSiTefGerenciadorPadrao : public TZuCliSiTefClass {
 public:
  // Tipo: any kind but gpNenhum and gpCliSiTef (std::invalid_argument otherwise).
  // PastaTroca: the manager's exchange folder, trailing "/" dropped. Executavel: the program
  // AtivarGP starts (may be empty: AtivarGP then fails with its own message). Nome: the engine
  // name for log lines and backup files; empty takes NomeGerenciador(Tipo).
  TZuCliSiTefGerenciadorPadrao(TZuCliSiTef* AOwner, TZuCliSiTefTipo Tipo, const std::string& PastaTroca,
                               const std::string& Executavel = "", const std::string& Nome = "");

  using TZuCliSiTefClass::CNC;
  using TZuCliSiTefClass::CNF;
  using TZuCliSiTefClass::NCN;

  const std::string& PastaTroca() const { return fPastaTroca; }
  std::unique_ptr<TZuCliSiTefResp> NovaResposta() const override;

 private:
  std::string fPastaTroca;
};

// Creates the engine on the component (which owns it from then on) and returns it.
TZuCliSiTefGerenciadorPadrao& RegisterGerenciadorPadraoEngine(TZuCliSiTef& componente, TZuCliSiTefTipo tipo,
                                                              const std::string& pastaTroca,
                                                              const std::string& executavel = "",
                                                              const std::string& nome = "");

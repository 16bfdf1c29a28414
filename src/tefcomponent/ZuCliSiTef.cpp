/*
 * Front component over several TEF engines (TZuCliSiTefClass). It owns them, keeps one current
 * engine (fTEF) chosen by type, and forwards each operation to the engine that Selecionar picks.
 * Log file, copy count and STS wait are pushed down to engines that still hold the component's
 * value. Operator dialogue, fiscal-printer commands and printer state all go through the On...
 * callbacks. The callbacks must return a positive code, or an EZuCliSiTefECF is thrown. Pending
 * responses are printed, then confirmed or cancelled, and fRespostasPendentes is cleared on every
 * exit path of those routines.
 */
#include "tefcomponent/ZuCliSiTef.h"

#include <cctype>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "platform/Clock.h"
#include "tefcomponent/ZuCliSiTefInformacao.h"

namespace fs = std::filesystem;

namespace {

std::string Aparar(const std::string& s) { return std::string(tefvalue::Trim(s)); }

const char* const kImpressoraNaoResponde = "Impressora não responde\r\nDeseja imprimir novamente ?";
const char* const kECFNaoLivre = "ECF não está LIVRE";

std::string DestaqueVia(int via) { return "Destaque a " + std::to_string(via) + "ª Via"; }

// A decimal number with "." as separator, rounded to two decimals half to even without passing
// the dropped digits through binary floating point. False when the text is not such a number.
bool ConverterDecimal(const std::string& texto, double& out) {
  // Works on the digits as text and counts whole cents in an integer. Only the final division
  // touches floating point.
  size_t i = 0;
  bool negativo = false;
  if (i < texto.size() && (texto[i] == '+' || texto[i] == '-')) negativo = texto[i++] == '-';
  std::string inteiro, fracao;
  while (i < texto.size() && std::isdigit(static_cast<unsigned char>(texto[i]))) inteiro += texto[i++];
  if (i < texto.size() && texto[i] == '.') {
    ++i;
    while (i < texto.size() && std::isdigit(static_cast<unsigned char>(texto[i]))) fracao += texto[i++];
  }
  // More than 15 integer digits is refused so that centavos*100 plus the fraction stays inside
  // long long. An empty fraction is accepted: "5." reads as 5.00, and "-.5" as -0.50.
  if (i != texto.size() || (inteiro.empty() && fracao.empty()) || inteiro.size() > 15) return false;

  long long centavos = 0;
  for (char c : inteiro) centavos = centavos * 10 + (c - '0');
  fracao.resize(std::max<size_t>(fracao.size(), 2), '0');
  centavos = centavos * 100 + (fracao[0] - '0') * 10 + (fracao[1] - '0');
  const std::string resto = fracao.substr(2);
  if (!resto.empty()) {
    // Half to even on the third decimal. "12.345" gives 1234 cents plus an exact half, and 1234 is
    // even, so 12.34. "12.355" gives 1235, which is odd, so 12.36. "12.3451" is above half, so
    // 12.35.
    const bool acimaMeio = resto[0] > '5' || (resto[0] == '5' && resto.find_first_not_of('0', 1) != std::string::npos);
    const bool meio = resto[0] == '5' && !acimaMeio;
    if (acimaMeio || (meio && centavos % 2 != 0)) ++centavos;
  }
  out = static_cast<double>(negativo ? -centavos : centavos) / 100.0;
  return true;
}

// Numbers the exact form does not take (an exponent, say): the whole text must convert.
bool ConverterFlutuante(const std::string& texto, double& out) {
  if (texto.empty()) return false;
  char* fim = nullptr;
  errno = 0;
  double v = std::strtod(texto.c_str(), &fim);
  // strtod must consume the whole text. Overflow or underflow (ERANGE), inf and nan are all
  // refused.
  if (fim != texto.c_str() + texto.size() || errno == ERANGE || !std::isfinite(v)) return false;
  out = std::nearbyint(v * 100.0) / 100.0;  // default rounding mode: half to even
  return true;
}

}  // namespace

// ---------------------------------------------------------------------------------------------

TZuCliSiTefRelogio TZuCliSiTefRelogio::Sistema() {
  TZuCliSiTefRelogio r;
  r.Agora = [] { return TClock::SystemNow(); };
  r.Esperar = [](std::chrono::milliseconds ms) { std::this_thread::sleep_for(ms); };
  return r;
}

void TZuCliSiTefIdentificacao::SetNomeAplicacao(const std::string& v) {
  if (v != fNomeAplicacao) fNomeAplicacao = Aparar(v);
}
void TZuCliSiTefIdentificacao::SetVersaoAplicacao(const std::string& v) {
  if (v != fVersaoAplicacao) fVersaoAplicacao = Aparar(v);
}
void TZuCliSiTefIdentificacao::SetSoftwareHouse(const std::string& v) {
  if (v != fSoftwareHouse) fSoftwareHouse = Aparar(v);
}
void TZuCliSiTefIdentificacao::SetRazaoSocial(const std::string& v) {
  if (v != fRazaoSocial) fRazaoSocial = Aparar(v);
}

// ---------------------------------------------------------------------------------------------
// Construction and engines

TZuCliSiTef::TZuCliSiTef(std::string ProgramFolder, TZuCliSiTefRelogio Relogio)
    : fProgramFolder(std::move(ProgramFolder)), fRelogio(std::move(Relogio)) {
  // Paths are built by plain concatenation (PathBackup appends "TEF"), so the folder must end in
  // '/'.
  if (!fProgramFolder.empty() && fProgramFolder.back() != '/') fProgramFolder += '/';
  TZuCliSiTefRelogio sistema = TZuCliSiTefRelogio::Sistema();
  // A clock given without one of its two functions gets the system version of that function, so
  // tests may replace only one.
  if (!fRelogio.Agora) fRelogio.Agora = sistema.Agora;
  if (!fRelogio.Esperar) fRelogio.Esperar = sistema.Esperar;
  // Makes gpTefDial the current type. No engine exists yet, so fTEF stays unset until
  // AdicionarEngine adds one of the current type.
  SetGPAtual(gpTefDial);
}

TZuCliSiTef::~TZuCliSiTef() = default;

TZuCliSiTefClass& TZuCliSiTef::AdicionarEngine(std::unique_ptr<TZuCliSiTefClass> engine) {
  // The engine must be bound to this component, since its callbacks and dialogue run through
  // Owner().
  if (!engine || &engine->Owner() != this)
    throw EZuCliSiTefErro("TZuCliSiTefClass deve ser criado por TZuCliSiTef");
  TZuCliSiTefClass& e = *engine;
  // An engine joining later gets the settings the component already propagated, as one
  // created with the component would have.
  if (e.ArqLOG.empty()) e.ArqLOG = fArqLOG;
  // 7 and 2 are taken as the engine's untouched values. Only engines still holding them inherit
  // the component's setting.
  if (e.EsperaSTS == 7) e.EsperaSTS = fEsperaSTS;
  if (e.NumVias() == 2 && fNumVias != 2) e.SetNumVias(fNumVias);
  // The engine lives on the heap, so the reference e stays valid after the unique_ptr moves into
  // fEngines.
  fEngines.Add(std::move(engine));
  // The first engine of each role wins: the first gpCliSiTef engine answers ConfirmarTransacao,
  // and the first engine of the current type becomes current.
  if (e.Tipo() == gpCliSiTef && !fTEFCliSiTef) fTEFCliSiTef = &e;
  if (!fTEF && e.Tipo() == fGPAtual) fTEF = &e;
  return e;
}

TZuCliSiTefClass& TZuCliSiTef::TEFAtual() const {
  if (!fTEF) throw EZuCliSiTefErro("Nenhum gerenciador padrão selecionado");
  return *fTEF;
}

TZuCliSiTefClass& TZuCliSiTef::Selecionar(TZuCliSiTefTipo GP) {
  if (GP != gpNenhum) SetGPAtual(GP);
  return TEFAtual();
}

void TZuCliSiTef::SetGPAtual(TZuCliSiTefTipo v) {
  if (v == fGPAtual) return;
  // With no engine of type v, fTEF keeps the engine it had while fGPAtual still changes.
  if (TZuCliSiTefClass* e = fEngines.PorTipo(v)) fTEF = e;
  fGPAtual = v;
}

// ---------------------------------------------------------------------------------------------
// Properties

void TZuCliSiTef::VerificaAlteracaoComPendentes(const char* propriedade) const {
  // These flags decide how pending responses are printed and settled, so they are frozen while any
  // response is pending.
  if (!fRespostasPendentes.Vazia())
    throw std::runtime_error(std::string("Existem Respostas Pendentes. Não é possível alterar \"") + propriedade +
                             "\"");
}

void TZuCliSiTef::SetMultiplosCartoes(bool v) {
  if (v == fMultiplosCartoes) return;
  VerificaAlteracaoComPendentes("MultiplosCartoes");
  fMultiplosCartoes = v;
}

void TZuCliSiTef::SetAutoEfetuarPagamento(bool v) {
  if (v == fAutoEfetuarPagamento) return;
  VerificaAlteracaoComPendentes("AutoEfetuarPagamento");
  fAutoEfetuarPagamento = v;
}

void TZuCliSiTef::SetAutoFinalizarCupom(bool v) {
  if (v == fAutoFinalizarCupom) return;
  VerificaAlteracaoComPendentes("AutoFinalizarCupom");
  fAutoFinalizarCupom = v;
}

// Negative values are stored as 0.
void TZuCliSiTef::SetNumeroMaximoCartoes(int v) { fNumeroMaximoCartoes = v < 0 ? 0 : v; }

void TZuCliSiTef::SetNumVias(int v) {
  // Only engines still holding the component's old value follow the change. With the component at
  // 2, engine A at 2 and engine B at 3, SetNumVias(1) leaves A at 1 and B at 3. The same rule
  // holds for EsperaSTS and ArqLOG below.
  for (int i = 0; i < fEngines.Count(); ++i) {
    TZuCliSiTefClass& e = fEngines.GetObject(i);
    if (e.NumVias() == fNumVias) e.SetNumVias(v);
  }
  fNumVias = v;
}

void TZuCliSiTef::SetEsperaSTS(int v) {
  for (int i = 0; i < fEngines.Count(); ++i) {
    TZuCliSiTefClass& e = fEngines.GetObject(i);
    if (e.EsperaSTS == fEsperaSTS) e.EsperaSTS = v;
  }
  fEsperaSTS = v;
}

void TZuCliSiTef::SetArqLOG(const std::string& v) {
  for (int i = 0; i < fEngines.Count(); ++i) {
    TZuCliSiTefClass& e = fEngines.GetObject(i);
    if (e.ArqLOG == fArqLOG) e.ArqLOG = v;
  }
  fArqLOG = v;
}

void TZuCliSiTef::SetEsperaSleep(int v) {
  if (v == fEsperaSleep) return;
  // The unchanged value returns before these checks, so the range is enforced only on a real
  // change.
  if (v < 10) throw std::runtime_error("Valor mínimo de EsperaSleep deve ser: 10");
  if (v > 500) throw std::runtime_error("Valor máximo de EsperaSleep deve ser: 500");
  fEsperaSleep = v;
}

std::string TZuCliSiTef::PathBackup() {
  // Set lazily: the default folder follows fProgramFolder until a value is set. An empty value set
  // later brings the default back.
  if (fPathBackup.empty()) fPathBackup = fProgramFolder + "TEF";
  return fPathBackup;
}

void TZuCliSiTef::SetPathBackup(const std::string& v) {
  if (v != fPathBackup && fTEF && fTEF->Inicializado())
    throw std::runtime_error("PathBackup não pode ser modificado com o ZuCliSiTef Inicializado");
  std::string pasta = Aparar(v);
  // One trailing '/' is removed, but a lone "/" is kept.
  if (pasta.size() > 1 && pasta.back() == '/') pasta.pop_back();
  fPathBackup = pasta;
}

void TZuCliSiTef::SetEstadoReq(TZuCliSiTefReqEstado v) {
  if (v == fEstadoReq) return;
  fEstadoReq = v;
  // The event fires only on a real change, never for a repeated state.
  if (OnMudaEstadoReq) OnMudaEstadoReq(v);
}

void TZuCliSiTef::SetEstadoResp(TZuCliSiTefRespEstado v) {
  if (v == fEstadoResp) return;
  fEstadoResp = v;
  if (OnMudaEstadoResp) OnMudaEstadoResp(v);
}

// ---------------------------------------------------------------------------------------------
// Forwarding operations

void TZuCliSiTef::Inicializar(TZuCliSiTefTipo GP) {
  struct Evento {
    bool atribuido;
    const char* mensagem;
  };
  // All six callbacks are required before any engine starts, since printing and dialogue depend on
  // them.
  const Evento eventos[] = {
      {static_cast<bool>(OnExibeMsg), "Evento \"OnExibeMsg\" não programado"},
      {static_cast<bool>(OnComandaECF), "Evento \"OnComandaECF\" não programado"},
      {static_cast<bool>(OnComandaImpressao), "Evento \"OnComandaImpressão\" não programado"},
      {static_cast<bool>(OnComandaECFAbreVinculado), "Evento \"OnComandaECFAbreVinculado\" não programado"},
      {static_cast<bool>(OnComandaECFImprimeVia), "Evento \"OnComandaECFImprimeVia\" não programado"},
      {static_cast<bool>(OnInfoECF), "Evento \"OnInfoECF\" não programado"},
  };
  for (const Evento& e : eventos)
    if (!e.atribuido) throw std::runtime_error(e.mensagem);

  const std::string pasta = PathBackup();
  std::error_code ec;
  // Creation errors are swallowed through ec. The is_directory test that follows decides whether
  // the folder is usable.
  fs::create_directories(pasta, ec);
  if (!fs::is_directory(pasta, ec)) throw std::runtime_error("Diretório de Backup não existente:\r\n" + pasta);

  if (GP != gpNenhum) {
    TZuCliSiTefClass& engine = Selecionar(GP);
    try {
      // On failure the engine is switched off again, with any error from that ignored. The cause
      // is logged through the engine and the caller gets one fixed message.
      engine.SetInicializado(true);
      engine.Habilitado = true;
    } catch (const std::exception& e) {
      // The caller sees one fixed text; the cause goes to the log.
      engine.GravaLog(engine.Name() + " Inicializar: " + e.what());
      try {
        engine.SetInicializado(false);
      } catch (...) {
      }
      throw std::runtime_error("Erro ao conectar com servidor TEF");
    }
    return;
  }

  std::string erros;
  // With no type given, every enabled engine is tried. Their failure texts are joined with CRLF
  // and thrown once, after all of them have been tried.
  for (int i = 0; i < fEngines.Count(); ++i) {
    TZuCliSiTefClass& engine = fEngines.GetObject(i);
    if (!engine.Habilitado) continue;
    try {
      engine.SetInicializado(true);
    } catch (const std::exception& e) {
      try {
        engine.SetInicializado(false);
      } catch (...) {
      }
      erros += std::string(e.what()) + "\r\n";
    }
  }
  if (!erros.empty()) throw std::runtime_error(erros);
}

void TZuCliSiTef::DesInicializar(TZuCliSiTefTipo GP) {
  if (GP != gpNenhum) {
    Selecionar(GP).SetInicializado(false);
    return;
  }
  for (int i = 0; i < fEngines.Count(); ++i) {
    TZuCliSiTefClass& engine = fEngines.GetObject(i);
    if (engine.Habilitado) engine.SetInicializado(false);
  }
}

// With gpNenhum, Selecionar keeps the current engine, so this asks the current engine.
bool TZuCliSiTef::Inicializado(TZuCliSiTefTipo GP) { return Selecionar(GP).Inicializado(); }

void TZuCliSiTef::AtivarGP(TZuCliSiTefTipo GP) {
  if (GP != gpNenhum) {
    Selecionar(GP).AtivarGP();
    return;
  }
  for (int i = 0; i < fEngines.Count(); ++i) {
    TZuCliSiTefClass& engine = fEngines.GetObject(i);
    if (engine.Habilitado) engine.AtivarGP();
  }
}

void TZuCliSiTef::ATV(TZuCliSiTefTipo GP) { Selecionar(GP).ATV(); }

bool TZuCliSiTef::ADM(TZuCliSiTefTipo GP) { return Selecionar(GP).ADM(); }

bool TZuCliSiTef::CRT(double Valor, const std::string& IndiceFPG_ECF, const std::string& DocumentoVinculado,
                      int Moeda, const std::string& NumeroCartaoDigitado, const std::string& DataVencimentoDigitado,
                      const std::string& CVVDigitado, const std::string& QtdParcela, TZuCliSiTefTipo GP) {
  // The argument order differs from this method's own: DocumentoVinculado and Moeda go last. The
  // double amount becomes Currency here.
  return Selecionar(GP).CRT(Currency::FromDouble(Valor), IndiceFPG_ECF, NumeroCartaoDigitado,
                            DataVencimentoDigitado, CVVDigitado, QtdParcela, DocumentoVinculado, Moeda);
}

bool TZuCliSiTef::CHQ(double Valor, const std::string& IndiceFPG_ECF, const std::string& DocumentoVinculado,
                      const std::string& CMC7, char TipoPessoa, const std::string& DocumentoPessoa,
                      TDateTime DataCheque, const std::string& Banco, const std::string& Agencia,
                      const std::string& AgenciaDC, const std::string& Conta, const std::string& ContaDC,
                      const std::string& Cheque, const std::string& ChequeDC, const std::string& Compensacao,
                      TZuCliSiTefTipo GP) {
  return Selecionar(GP).CHQ(Currency::FromDouble(Valor), IndiceFPG_ECF, DocumentoVinculado, CMC7, TipoPessoa,
                            DocumentoPessoa, DataCheque, Banco, Agencia, AgenciaDC, Conta, ContaDC, Cheque,
                            ChequeDC, Compensacao);
}

bool TZuCliSiTef::CNC(const std::string& Rede, const std::string& NSU, TDateTime DataHoraTransacao, double Valor,
                      TZuCliSiTefTipo GP) {
  return Selecionar(GP).CNC(Rede, NSU, DataHoraTransacao, Currency::FromDouble(Valor));
}

void TZuCliSiTef::CNF(const std::string& Rede, const std::string& NSU, const std::string& Finalizacao,
                      const std::string& DocumentoVinculado, TZuCliSiTefTipo GP) {
  Selecionar(GP).CNF(Rede, NSU, Finalizacao, DocumentoVinculado);
}

void TZuCliSiTef::NCN(const std::string& Rede, const std::string& NSU, const std::string& Finalizacao, double Valor,
                      const std::string& DocumentoVinculado, TZuCliSiTefTipo GP) {
  Selecionar(GP).NCN(Rede, NSU, Finalizacao, Currency::FromDouble(Valor), DocumentoVinculado);
}

AnsiString TZuCliSiTef::LerTrilha3(TZuCliSiTefTipo GP) {
  AnsiString resposta;
  Selecionar(GP).LerTrilha3(resposta);
  return resposta;
}

std::string TZuCliSiTef::LerCartaoSeguro(TZuCliSiTefTipo GP) {
  Selecionar(GP).LerCartaoSeguro();
  // The engine's reading is not returned: this always gives an empty text.
  return std::string();
}

// ---------------------------------------------------------------------------------------------
// Dialogue

void TZuCliSiTef::GravaLog(const std::string& texto) const noexcept {
  // noexcept and called from error paths. It writes through the current engine when there is one,
  // otherwise to fArqLOG with the component's own log and clock.
  if (fTEF)
    fTEF->GravaLog(texto);
  else
    fLog.Escrever(fArqLOG, texto, fRelogio.Agora());
}

int TZuCliSiTef::DoExibeMsg(TZuCliSiTefOperacaoMensagem Operacao, const std::string& Mensagem) {
  GravaLog((fTEF ? fTEF->Name() : std::string()) + " DoExibeMsg: Oper: " + EnumName(Operacao) +
           " Mensagem: " + Mensagem);
  // These three operations wait for the operator, so the application is asked to take focus first.
  // With no OnExibeMsg handler the result is 0.
  if (Operacao == opmOK || Operacao == opmYesNo || Operacao == opmDestaqueVia) RestaurarFocoAplicacao();
  int resultado = 0;
  if (OnExibeMsg) OnExibeMsg(Operacao, Mensagem, resultado);
  return resultado;
}

// A service has no window to bring forward nor keyboard queue to empty: only the events remain.
void TZuCliSiTef::RestaurarFocoAplicacao() {
  bool tratado = false;
  if (OnRestauraFocoAplicacao) OnRestauraFocoAplicacao(tratado);
}

void TZuCliSiTef::LimparTeclado() {
  bool tratado = false;
  if (OnLimpaTeclado) OnLimpaTeclado(tratado);
}

void TZuCliSiTef::EsperarMensagensExibidas(std::chrono::system_clock::time_point inicio) {
  while (fRelogio.Agora() - inicio < std::chrono::seconds(5)) fRelogio.Esperar(std::chrono::milliseconds(fEsperaSleep));
  RemoverMensagensExibidas();
}

void TZuCliSiTef::RemoverMensagensExibidas() {
  DoExibeMsg(opmRemoverMsgOperador, "");
  DoExibeMsg(opmRemoverMsgCliente, "");
}

int TZuCliSiTef::NumeroDeVias(const TZuCliSiTefResp& resp) const {
  int vias = TEFAtual().NumVias();
  // The engine's copy count is capped by the receipt images. With NumVias 2 and an empty second
  // copy, the count is 1. With an empty first copy it is 0, whatever the second copy holds.
  if (resp.ImagemComprovante2aVia().empty()) vias = 1;
  if (resp.ImagemComprovante1aVia().empty()) vias = 0;
  return vias;
}

// ---------------------------------------------------------------------------------------------
// Pending transactions

void TZuCliSiTef::ConfirmarTransacoesPendentes() {
  GravaLog("ConfirmarTransacoesPendentes");
  std::exception_ptr primeiroErro;
  for (int i = 0; i < fRespostasPendentes.Count(); ++i) {
    TZuCliSiTefResp& r = fRespostasPendentes[i];
    // A record whose confirmation fails keeps its files for the start-up sweep.
    try {
      // The record's own engine type is made current so that CNF reaches the engine that made the
      // transaction.
      SetGPAtual(r.TipoGP());
      if (!r.CNFEnviado()) {
        CNF(r.Rede(), r.NSU(), r.Finalizacao(), r.DocumentoVinculado());
        // The flag is set only after CNF succeeds, so a record is never confirmed twice. A failure
        // leaves the flag false and the files on disk.
        r.SetCNFEnviado(true);
      }
      TZuCliSiTefClass::ApagarArquivoSeguro(r.ArqRespPendente());
      TZuCliSiTefClass::ApagarArquivoSeguro(r.ArqBackup());
    } catch (const std::exception& e) {
      GravaLog("ConfirmarTransacoesPendentes: " + r.ArqBackup() + " Erro: " + e.what());
      // Later records are still confirmed. Only the first error reaches the caller, after the
      // event has run and the list is cleared.
      if (!primeiroErro) primeiroErro = std::current_exception();
    }
  }
  try {
    if (OnDepoisConfirmarTransacoes) OnDepoisConfirmarTransacoes(fRespostasPendentes);
  } catch (...) {
    fRespostasPendentes.Clear();
    throw;
  }
  fRespostasPendentes.Clear();
  if (primeiroErro) std::rethrow_exception(primeiroErro);
}

void TZuCliSiTef::CancelarTransacoesPendentes() {
  // In service mode this returns with the list untouched, unlike every other exit, which clears
  // it.
  if (ModoServico) return;
  try {
    for (int i = 0; i < fEngines.Count(); ++i) {
      TZuCliSiTefClass& engine = fEngines.GetObject(i);
      if (engine.Habilitado) engine.CancelarTransacoesPendentesClass();
    }
    if (OnDepoisCancelarTransacoes) OnDepoisCancelarTransacoes(fRespostasPendentes);
  } catch (...) {
    fRespostasPendentes.Clear();
    throw;
  }
  fRespostasPendentes.Clear();
}

bool TZuCliSiTef::ConfirmarTransacao(bool Confirma, const std::string& DocumentoVinculado) {
  try {
    // Always goes to the first gpCliSiTef engine, not the current one. Any error is logged and
    // reported as false instead of thrown.
    if (!fTEFCliSiTef) throw EZuCliSiTefErro("Nenhum gerenciador padrão selecionado");
    fTEFCliSiTef->FinalizarTransacao(Confirma, DocumentoVinculado);
    return true;
  } catch (const std::exception& e) {
    GravaLog(std::string("ConfirmarTransacao: ") + e.what());
    return false;
  }
}

// ---------------------------------------------------------------------------------------------
// Fiscal-printer commands

int TZuCliSiTef::ComandarECF(TZuCliSiTefOperacaoECF Operacao) {
  TZuCliSiTefClass& engine = TEFAtual();
  engine.GravaLog(engine.Name() + " ComandarECF: Oper: " + EnumName(Operacao));
  // The handler must set a positive code. If it never assigns one, the -1 reads as "not handled".
  // 0 means a printing failure.
  int retorno = -1;
  if (OnComandaECF) OnComandaECF(Operacao, engine.Resp(), retorno);
  if (retorno <= 0) {
    std::string msg = retorno == 0 ? "Erro ao imprimir comprovante \"TEF\""
                                   : std::string("Operação [") + EnumName(Operacao) + "] não tratada em \"OnComandaECF\"";
    GravaLog(msg);
    throw EZuCliSiTefECF(msg);
  }
  return retorno;
}

int TZuCliSiTef::ECFSubtotaliza(Currency DescAcres) {
  GravaLog((fTEF ? fTEF->Name() : std::string()) + " ECFSubtotaliza: DescAcres: " + FormatarValor(DescAcres));
  // Without the dedicated handler, the generic subtotal command is used alone and payments are not
  // printed here.
  if (!OnComandaECFSubtotaliza) return ComandarECF(opeSubTotalizaCupom);
  int retorno = -1;
  OnComandaECFSubtotaliza(DescAcres, retorno);
  if (retorno < 1) {
    std::string msg = retorno == 0 ? "Erro ao executar \"OnComandaECFSubtotaliza\""
                                   : "\"OnComandaECFSubtotaliza\" não tratada";
    GravaLog(msg);
    throw EZuCliSiTefECF(msg);
  }
  // After a successful subtotal, payments are printed through the generic command, which throws on
  // its own failure.
  ComandarECF(opeImprimePagamentos);
  return retorno;
}

int TZuCliSiTef::ECFPagamento(const std::string& Indice, Currency Valor) {
  GravaLog((fTEF ? fTEF->Name() : std::string()) + " ECFPagamento: Indice: " + Indice +
           " Valor: " + FormatarValor(Valor));
  int retorno = -1;
  if (OnComandaECFPagamento) OnComandaECFPagamento(Indice, Valor, retorno);
  if (retorno < 1) {
    std::string msg =
        retorno == 0 ? "Erro ao executar \"OnComandaECFPagamento\"" : "\"OnComandaECFPagamento\" não tratada";
    GravaLog(msg);
    throw EZuCliSiTefECF(msg);
  }
  return retorno;
}

int TZuCliSiTef::ECFAbreVinculado(const std::string& COO, const std::string& Indice, Currency Valor) {
  GravaLog((fTEF ? fTEF->Name() : std::string()) + " ECFAbreVinculado: COO: " + COO + " Indice: " + Indice +
           " Valor: " + FormatarValor(Valor));
  int retorno = -1;
  if (OnComandaECFAbreVinculado) OnComandaECFAbreVinculado(COO, Indice, Valor, retorno);
  if (retorno < 1) {
    std::string msg = retorno == 0 ? "Erro ao executar \"OnComandaECFAbreVinculado\""
                                   : "\"OnComandaECFAbreVinculado\" não tratado";
    GravaLog(msg);
    throw EZuCliSiTefECF(msg);
  }
  return retorno;
}

int TZuCliSiTef::ECFImprimeVia(TZuCliSiTefTipoRelatorio TipoRelatorio, int Via,
                               const TZuCliSiTefComprovante& ImagemComprovante) {
  GravaLog((fTEF ? fTEF->Name() : std::string()) + " ECFImprimeVia: " + EnumName(TipoRelatorio) +
           " Via: " + std::to_string(Via));
  int retorno = -1;
  if (OnComandaECFImprimeVia) OnComandaECFImprimeVia(TipoRelatorio, Via, ImagemComprovante, retorno);
  if (retorno <= 0) {
    std::string msg = retorno == 0 ? "Erro ao executar \"OnComandaECFImprimeVia\""
                                   : "\"OnComandaECFImprimeVia\" não tratado";
    GravaLog(msg);
    throw EZuCliSiTefECF(msg);
  }
  return retorno;
}

std::string TZuCliSiTef::InfoECFAsString(TZuCliSiTefInfoECF Operacao) {
  GravaLog(std::string("InfoECF: ") + EnumName(Operacao));
  std::string retorno;
  try {
    if (OnInfoECF) OnInfoECF(Operacao, retorno);
  } catch (const std::exception& e) {
    GravaLog((fTEF ? fTEF->Name() : std::string()) + "   Erro: " + e.what());
    // Any handler error becomes EZuCliSiTefECF, the printer failure that
    // ImprimirTransacoesPendentes answers with a reprint offer. Without a handler the reply is
    // empty.
    throw EZuCliSiTefECF(e.what());
  }
  GravaLog("    Ret: " + retorno);
  return retorno;
}

double TZuCliSiTef::InfoECFAsDouble(TZuCliSiTefInfoECF Operacao, double DefaultValue) {
  std::string texto = Aparar(InfoECFAsString(Operacao));
  // Accepts a decimal comma. A grouped "1.234,56" becomes "1.234.56", which both parsers refuse,
  // so DefaultValue is used.
  for (char& c : texto)
    if (c == ',') c = '.';
  double valor = 0;
  if (!ConverterDecimal(texto, valor) && !ConverterFlutuante(texto, valor))
    valor = std::nearbyint(DefaultValue * 100.0) / 100.0;
  // Passing this exact value as DefaultValue turns an unreadable reply into an exception instead
  // of a default.
  if (valor == -98787158.0)
    throw EZuCliSiTefErro(std::string("Erro na conversão do Valor Retornado de: OnInfoECF( ") + EnumName(Operacao) +
                          ")");
  return valor;
}

char TZuCliSiTef::EstadoECF() {
  std::string texto = InfoECFAsString(ineEstadoECF);
  // An empty reply becomes ' ', which no allowed letter matches, so it throws. Lower-case letters
  // are accepted.
  char c = texto.empty() ? ' ' : texto[0];
  if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  if (std::string_view("CGLNOPRV").find(c) != std::string_view::npos) return c;
  throw EZuCliSiTefECF(
      "Retorno de \"OnInfoEcf( ineEstadoECF, Retorno )\" deve ser:\r\n"
      "\"L\" = Livre\r\n"
      "\"V\" = Venda de Itens\r\n"
      "\"P\" - Pagamento (ou SubTotal efetuado)\r\n"
      "\"C\" ou \"R\" - CDC ou Cupom Vinculado\r\n"
      "\"G\" ou \"R\" - Relatório Gerencial\r\n"
      "\"N\" - Recebimento Não Fiscal\r\n"
      "\"O\" - Outro");
}

void TZuCliSiTef::AgruparRespostasPendentes(TZuCliSiTefArrayGrupoRespostasPendentes& Grupo) {
  Grupo.clear();
  for (int i = 0; i < fRespostasPendentes.Count(); ++i) {
    const TZuCliSiTefResp& r = fRespostasPendentes[i];
    TZuCliSiTefGrupoRespostasPendentes* grupo = nullptr;
    // Records are grouped by payment index and payment order, and each group's total is the sum of
    // its ValorTotal. Records (A,1,10), (B,2,5) and (A,1,3) give groups A/1 = 13 and B/2 = 5.
    for (auto& g : Grupo)
      if (g.IndiceFPG_ECF == r.IndiceFPG_ECF() && g.OrdemPagamento == r.OrdemPagamento()) grupo = &g;
    if (!grupo) {
      Grupo.push_back({r.IndiceFPG_ECF(), r.OrdemPagamento(), Currency{}});
      grupo = &Grupo.back();
    }
    grupo->Total += r.ValorTotal();
  }
  // A bubble sort that swaps only on a strictly greater order. Groups with equal order keep their
  // first-seen order.
  for (bool trocou = true; trocou;) {
    trocou = false;
    for (size_t i = 1; i < Grupo.size(); ++i) {
      if (Grupo[i - 1].OrdemPagamento > Grupo[i].OrdemPagamento) {
        std::swap(Grupo[i - 1], Grupo[i]);
        trocou = true;
      }
    }
  }
}

void TZuCliSiTef::FinalizarCupom(bool DesbloquearMouseTecladoNoTermino) {
  GravaLog(DesbloquearMouseTecladoNoTermino ? "FinalizarCupom, DesbloquearMouseTecladoNoTermino" : "FinalizarCupom");
}

void TZuCliSiTef::ImprimirPassada(bool modoGerencial, const TZuCliSiTefArrayGrupoRespostasPendentes& grupos,
                                  std::string& autenticacao, bool& mensagensExibidas) {
  // ultimo is the last record. Its authentication text is held back to be shown after
  // confirmation, while earlier records show theirs at once.
  const int ultimo = fRespostasPendentes.Count() - 1;
  bool relatorioAberto = false;

  // Steps shared by both modes for one record; `imprimir` prints its copies in between.
  auto registro = [&](int indice, auto&& imprimir) {
    TZuCliSiTefResp& r = fRespostasPendentes[indice];
    SetGPAtual(r.TipoGP());
    const auto inicio = fRelogio.Agora();
    const int vias = NumeroDeVias(r);
    const std::string& operador = r.TextoEspecialOperador();
    const std::string& cliente = r.TextoEspecialCliente();
    bool exibiu = false;
    // A record with no copies to print but with texts gets one combined OK dialogue. Otherwise the
    // texts go to the operator and client displays while the copies print.
    if (vias == 0 && (!operador.empty() || !cliente.empty())) {
      DoExibeMsg(opmOK, operador + (operador.empty() ? "" : "\r\n\r\n") + cliente);
    } else {
      if (!operador.empty()) {
        // mensagensExibidas lets the caller remove these displays if printing throws before they
        // are cleared.
        exibiu = mensagensExibidas = true;
        DoExibeMsg(opmExibirMsgOperador, operador);
      }
      if (!cliente.empty()) {
        exibiu = mensagensExibidas = true;
        DoExibeMsg(opmExibirMsgCliente, cliente);
      }
    }
    imprimir(r, vias);
    if (exibiu) {
      mensagensExibidas = false;
      EsperarMensagensExibidas(inicio);
    }
    if (ExibirMsgAutenticacao && !r.Autenticacao().empty())
      autenticacao = "Favor anotar no verso do Cheque:\r\n" + r.Autenticacao();
    if (indice != ultimo && !autenticacao.empty()) {
      DoExibeMsg(opmOK, autenticacao);
      autenticacao.clear();
    }
  };

  auto imprimirVias = [&](int indice, TZuCliSiTefResp& r, int vias, bool gerencial) {
    for (int via = 1; via <= vias; ++via) {
      ECFImprimeVia(gerencial ? trGerencial : trVinculado, via,
                    via == 1 ? r.ImagemComprovante1aVia() : r.ImagemComprovante2aVia());
      // Between gerencial copies the paper is advanced and the operator is asked to tear off the
      // copy. This is skipped after the final copy of the final record.
      if (gerencial && !(via == vias && indice == ultimo)) {
        ComandarECF(opePulaLinhas);
        DoExibeMsg(opmDestaqueVia, DestaqueVia(via));
      }
    }
  };

  if (!modoGerencial) {
    int ultimaOrdem = -1;
    bool gerencial = false;
    for (const auto& grupo : grupos) {
      // Groups are sorted by order, so once an order above 998 appears, it and every later group
      // print in a gerencial report instead of a vinculado.
      if (grupo.OrdemPagamento > 998) gerencial = true;
      for (int i = 0; i <= ultimo; ++i) {
        if (fRespostasPendentes[i].OrdemPagamento() != grupo.OrdemPagamento) continue;
        registro(i, [&](TZuCliSiTefResp& r, int vias) {
          // ultimaOrdem opens one report per payment order, at that order's first record with
          // copies. A vinculado is opened with the group's index and total.
          if (vias > 0 && r.OrdemPagamento() != ultimaOrdem) {
            ultimaOrdem = r.OrdemPagamento();
            if (gerencial) {
              ComandarECF(opeAbreGerencial);
              relatorioAberto = true;
            } else {
              ECFAbreVinculado(r.DocumentoVinculado(), grupo.IndiceFPG_ECF, grupo.Total);
            }
          }
          imprimirVias(i, r, vias, gerencial);
        });
      }
      if (ultimaOrdem >= 0) {
        if (relatorioAberto) {
          ComandarECF(opeFechaGerencial);
          relatorioAberto = false;
        } else {
          ComandarECF(opeFechaVinculado);
        }
      }
    }
    return;
  }

  // The retry mode prints every record in a single gerencial report. First it closes whatever
  // report the failed pass left open, then it requires the printer to be free.
  char estado = EstadoECF();
  if (estado == 'C')
    ComandarECF(opeFechaVinculado);
  else if (estado == 'G' || estado == 'R')
    ComandarECF(opeFechaGerencial);
  if (EstadoECF() != 'L') throw EZuCliSiTefECF(kECFNaoLivre);
  for (int i = 0; i <= ultimo; ++i) {
    registro(i, [&](TZuCliSiTefResp& r, int vias) {
      if (vias > 0 && !relatorioAberto) {
        ComandarECF(opeAbreGerencial);
        relatorioAberto = true;
      }
      imprimirVias(i, r, vias, true);
    });
  }
  if (relatorioAberto) ComandarECF(opeFechaGerencial);
}

void TZuCliSiTef::ImprimirTransacoesPendentes() {
  if (fRespostasPendentes.Vazia()) return;
  GravaLog("ImprimirTransacoesPendentes");
  try {
    // The printer must be free before printing. An open vinculado or gerencial report is closed,
    // and a coupon in sale, payment or non-fiscal state goes to FinalizarCupom.
    char estado = EstadoECF();
    if (estado == 'C')
      ComandarECF(opeFechaVinculado);
    else if (estado == 'G' || estado == 'R')
      ComandarECF(opeFechaGerencial);
    else if (estado == 'N' || estado == 'P' || estado == 'V')
      FinalizarCupom(false);
    if (EstadoECF() != 'L') throw EZuCliSiTefECF(kECFNaoLivre);

    TZuCliSiTefArrayGrupoRespostasPendentes grupos;
    AgruparRespostasPendentes(grupos);
    std::string autenticacao;
    bool impresso = false;
    // The first pass uses vinculados. Each later pass, offered after a printer failure, uses the
    // gerencial mode, until printing succeeds or the operator answers anything but yes.
    for (bool modoGerencial = false;; modoGerencial = true) {
      bool mensagensExibidas = false;
      try {
        ImprimirPassada(modoGerencial, grupos, autenticacao, mensagensExibidas);
        impresso = true;
      } catch (const EZuCliSiTefECF& e) {
        GravaLog(std::string("ImprimirTransacoesPendentes: ") + e.what());
        if (mensagensExibidas) RemoverMensagensExibidas();
      } catch (...) {
        if (mensagensExibidas) RemoverMensagensExibidas();
        throw;
      }
      if (impresso) break;
      if (DoExibeMsg(opmYesNo, kImpressoraNaoResponde) != mrYes) break;
    }

    // Service mode is read from the CliSiTef engine. In that mode the responses are neither
    // confirmed nor cancelled here; the list is still cleared.
    const bool modoServico = fTEFCliSiTef && fTEFCliSiTef->ModoServico();
    if (!impresso) {
      try {
        // The coupon cancel is attempted even though the printer has just failed, and its errors
        // are ignored so that the pending transactions are still cancelled.
        ComandarECF(opeCancelaCupom);
      } catch (...) {
      }
      if (!modoServico) CancelarTransacoesPendentes();
    } else if (!modoServico) {
      ConfirmarTransacoesPendentes();
    }
    // The last record's authentication text is shown only after confirmation or cancellation.
    if (!autenticacao.empty()) DoExibeMsg(opmOK, autenticacao);
  } catch (...) {
    fRespostasPendentes.Clear();
    throw;
  }
  fRespostasPendentes.Clear();
}

/*
 * Builds a component around a temporary folder and a fake clock, installs a TesteEngine as its
 * engine, and connects every display and ECF handler to lambdas that append to the fixture's
 * vectors or take scripted answers from its deques. A test fills the deques (yes/no answers, print
 * and payment return codes, ECF states) before it acts, then compares the recorded vectors. Time
 * passes only through the clock's pause function, so a test can run its own work between the
 * component's waits through aoEsperar. TesteEngine replaces the engine's exchange with calls that
 * append "op:doc" to chamadas, or raise for documents listed in falhar.
 */
#pragma once
// A component in a temporary program folder with a fake clock, a test engine that records the
// confirmations and undos it is asked for, and handler fakes that record what the component
// shows and commands.
#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "TempDir.h"
#include "tefcomponent/ZuCliSiTef.h"
#include "tefcomponent/ZuCliSiTefClass.h"

// The message of the E that `f` raises, or "<nada lançado>" when it raises nothing.
template <class E, class F>
std::string MensagemDe(F&& f) {
  // The exception is caught by const reference, so what() gives the message of the derived object
  // that was thrown; an exception of any other type passes on to the test.
  try {
    f();
  } catch (const E& e) {
    return e.what();
  }
  return "<nada lançado>";
}

class FakeClock {
 public:
  std::chrono::system_clock::time_point agora =
      std::chrono::system_clock::time_point(std::chrono::seconds(1735732800));  // 2025-01-01
  // Sum of every pause requested, so a test can check how long the component waited without
  // sleeping for real.
  std::chrono::milliseconds esperado{0};
  // Runs after every pause, with the clock already advanced: lets a fake manager act between
  // the component's polls.
  std::function<void()> aoEsperar;

  // Both functions capture this, so the clock must outlive the TZuCliSiTefRelogio built here; the
  // fixture declares relogio before tef, so the clock is constructed before tef and destroyed
  // after it.
  TZuCliSiTefRelogio Relogio() {
    TZuCliSiTefRelogio r;
    r.Agora = [this] { return agora; };
    r.Esperar = [this](std::chrono::milliseconds ms) {
      // The time advances before the hook runs, so anything done in aoEsperar already sees the new
      // time.
      agora += ms;
      esperado += ms;
      if (aoEsperar) aoEsperar();
    };
    return r;
  }
};

class TesteEngine : public TZuCliSiTefClass {
 public:
  // The response object is swapped for a TXT one, so its fields can be filled from key-value text.
  TesteEngine(TZuCliSiTef* AOwner, TZuCliSiTefTipo tipo = gpCliSiTef, const std::string& nome = "Teste")
      : TZuCliSiTefClass(AOwner) {
    fpTipo = tipo;
    SetName(nome);
    SubstituirResp(std::make_unique<TZuCliSiTefRespTXT>());
  }
  using TZuCliSiTefClass::CNC;
  using TZuCliSiTefClass::CNF;
  using TZuCliSiTefClass::NCN;

  // New responses are also TXT ones, matching the one set in the constructor.
  std::unique_ptr<TZuCliSiTefResp> NovaResposta() const override {
    return std::make_unique<TZuCliSiTefRespTXT>();
  }
  // Every attempt is counted, including failing ones; a non-empty erroInicializar raises before
  // fpInicializado is set, so the engine stays uninitialised.
  void Inicializar() override {
    ++inicializacoes;
    if (!erroInicializar.empty()) throw EZuCliSiTefErro(erroInicializar);
    fpInicializado = true;
  }
  void LerRespostaRequisicao() override {}
  void CNF(const std::string&, const std::string& NSU, const std::string&, const std::string& Doc) override {
    Registrar("CNF", NSU, Doc);
  }
  void NCN(const std::string&, const std::string& NSU, const std::string&, Currency,
           const std::string& Doc) override {
    Registrar("NCN", NSU, Doc);
  }
  bool CNC() override {
    // Takes NSU and document from the current response instead of from arguments, and returns
    // resultadoCNC unless Registrar raises first.
    Registrar("CNC", fpResp->NSU(), fpResp->DocumentoVinculado());
    return resultadoCNC;
  }
  void FinalizarTransacao(bool Confirma, const std::string& Doc) override {
    // Records "Confirma:<doc>" or "Desfaz:<doc>"; unlike CNF, NCN and CNC, this call never raises.
    chamadas.push_back(std::string(Confirma ? "Confirma:" : "Desfaz:") + Doc);
  }

  // "CNF:<doc>" etc.; a document listed in `falhar` makes that call raise.
  std::vector<std::string> chamadas;
  std::vector<std::string> falhar;
  bool resultadoCNC = true;
  std::string erroInicializar;
  int inicializacoes = 0;

 private:
  // The check runs before the record, so a failing call leaves chamadas unchanged; with falhar =
  // {"55"}, a CNF for document 55 throws "CNF falhou: 55" and records nothing.
  void Registrar(const std::string& op, const std::string&, const std::string& doc) {
    for (const auto& f : falhar)
      if (f == doc) throw EZuCliSiTefErro(op + " falhou: " + doc);
    chamadas.push_back(op + ":" + doc);
  }
};

// Key-value text of a response: {{"000-000", "CRT"}, {"002-000", "10"}}.
inline std::string Linhas(std::initializer_list<std::pair<std::string, std::string>> campos) {
  std::string texto;
  // Each pair becomes "key = value" followed by CRLF, the line form the TXT response reads.
  for (const auto& [chave, valor] : campos) texto += chave + " = " + valor + "\r\n";
  return texto;
}

inline std::unique_ptr<TZuCliSiTefRespTXT> RespostaTXT(std::initializer_list<std::pair<std::string, std::string>> campos) {
  auto r = std::make_unique<TZuCliSiTefRespTXT>();
  // The text is loaded first, then ConteudoToProperty copies it into the response's properties, so
  // the accessors return the given fields.
  r->Conteudo().SetText(Linhas(campos));
  r->ConteudoToProperty();
  return r;
}

class ComponentFixture : public ::testing::Test {
 protected:
  // engine points into tef's own engine, so it stays valid only as long as tef does.
  ComponentFixture() : tef(pasta.File(""), relogio.Relogio()) {
    engine = &tef.CriarEngine<TesteEngine>();
    tef.OnExibeMsg = [this](TZuCliSiTefOperacaoMensagem op, const std::string& msg, int& mr) {
      mensagens.push_back(std::string(EnumName(op)) + "|" + msg);
      // Only yes/no questions take scripted answers; once the deque is empty, mr keeps whatever
      // value the component passed in.
      if (op == opmYesNo && !respostasSimNao.empty()) {
        mr = respostasSimNao.front();
        respostasSimNao.pop_front();
      }
    };
    tef.OnComandaECF = [this](TZuCliSiTefOperacaoECF op, TZuCliSiTefResp&, int& ret) {
      ecf.push_back(EnumName(op));
      // Without retornoECF, every ECF command succeeds with 1.
      ret = retornoECF ? retornoECF(op) : 1;
    };
    tef.OnComandaImpressao = [](int& ret, TZuCliSiTefResp&, bool) { ret = 1; };
    tef.OnComandaECFAbreVinculado = [this](const std::string& coo, const std::string& indice, Currency v, int& ret) {
      ecf.push_back("AbreVinculado " + coo + " " + indice + " " + FormatarValor(v));
      ret = 1;
    };
    tef.OnComandaECFImprimeVia = [this](TZuCliSiTefTipoRelatorio tipo, int via, const TZuCliSiTefComprovante&,
                                        int& ret) {
      ecf.push_back(std::string("ImprimeVia ") + EnumName(tipo) + " " + std::to_string(via));
      // Return codes are used in order, one per call; when the deque is empty, every later call
      // gets 1.
      ret = retornoImprimeVia.empty() ? 1 : retornoImprimeVia.front();
      if (!retornoImprimeVia.empty()) retornoImprimeVia.pop_front();
    };
    tef.OnInfoECF = [this](TZuCliSiTefInfoECF op, std::string& ret) {
      if (op == ineEstadoECF) {
        // Only the ECF state query takes queued answers; every other information query returns
        // infoECF.
        ret = estadosECF.empty() ? estadoECF : estadosECF.front();
        if (!estadosECF.empty()) estadosECF.pop_front();
      } else {
        ret = infoECF;
      }
    };
    tef.OnComandaECFPagamento = [this](const std::string& indice, Currency v, int& ret) {
      ecf.push_back("Pagamento " + indice + " " + FormatarValor(v));
      ret = retornoPagamento.empty() ? 1 : retornoPagamento.front();
      if (!retornoPagamento.empty()) retornoPagamento.pop_front();
    };
  }

  std::string Backup() { return tef.PathBackup(); }

  // Writes a backup file of the test engine with the given number.
  std::string GravarBackup(int n, std::initializer_list<std::pair<std::string, std::string>> campos) {
    // The backup folder is created first, so the file can be written even if the component has not
    // created the folder yet.
    std::filesystem::create_directories(Backup());
    // Uses the engine's own naming for backup n, so the file sits where the component looks for
    // backup n.
    std::string nome = engine->NomeArquivoBackup(n);
    TempDir::Write(nome, Linhas(campos));
    return nome;
  }

  static bool Existe(const std::string& nome) { return std::filesystem::exists(nome); }

  TempDir pasta;
  FakeClock relogio;
  TZuCliSiTef tef;
  TesteEngine* engine = nullptr;

  std::vector<std::string> mensagens;  // "opmOK|text"
  std::deque<int> respostasSimNao;     // answers to opmYesNo, 0 when exhausted
  std::vector<std::string> ecf;        // commands in order
  std::function<int(TZuCliSiTefOperacaoECF)> retornoECF;
  std::deque<int> retornoImprimeVia;
  std::deque<int> retornoPagamento;
  std::string estadoECF = "L";
  std::deque<std::string> estadosECF;  // answers taken first, then estadoECF
  std::string infoECF;
};

/*
 * Drives a point-of-sale payment exchange with an external payment manager through files, and
 * holds the lists and log writer that exchange uses. A request is built in fpReq, written to
 * fpArqTemp by IniciarRequisicao, and given the trailer and renamed to fpArqReq by
 * FinalizarRequisicao, which then polls for the status file fpArqSTS; LerRespostaRequisicao polls
 * for fpArqResp and loads it into fpResp. Callers must keep that order: IniciarRequisicao, fill
 * fields, FinalizarRequisicao, LerRespostaRequisicao, then ProcessarResposta and
 * FinalizarResposta. Approved payments go to the owner's shared RespostasPendentes list and to
 * numbered backup files. Inicializar and the sweep in CancelarTransacoesPendentesClass use those
 * files to confirm or undo transactions left open by an earlier run.
 */
#include "tefcomponent/ZuCliSiTefClass.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <system_error>

#include "platform/DetachedProcess.h"
#include "platform/ServiceLog.h"
#include "tefcomponent/ZuCliSiTef.h"
#include "tefcomponent/ZuCliSiTefInformacao.h"

namespace fs = std::filesystem;

namespace {

// Line break used in log text, operator messages and lists of NSUs and documents built below.
const char* const kCRLF = "\r\n";

// Returns a trimmed copy, so configured paths differing only in surrounding blanks name the same
// file.
std::string Aparar(const std::string& s) { return std::string(tefvalue::Trim(s)); }

// "Occurs in the text": a non-empty piece found anywhere in the list text ("CRT|CHQ").
bool OcorreEm(const std::string& parte, const std::string& texto) {
  // The list is searched as one plain string, so separators play no part: OcorreEm("CNC",
  // "CNC,ADM") is true because find locates it at offset 0.
  return !parte.empty() && texto.find(parte) != std::string::npos;
}

// The error_code overload turns permission and I/O errors into false instead of an exception, so
// polling loops keep running.
bool Existe(const std::string& nome) {
  std::error_code ec;
  return !nome.empty() && fs::exists(nome, ec);
}

// Whole seconds of a duration, cut towards zero.
int SegundosInteiros(std::chrono::system_clock::duration d) {
  // Example: 2.9 s gives 2 and -1.5 s gives -1.
  return static_cast<int>(std::chrono::duration_cast<std::chrono::seconds>(d).count());
}

// A TEF file that already holds its trailer line 999-999. A file that vanished in between
// reads as not there yet.
bool TemTrailer(const std::string& nome) {
  // A local file object, so checking the trailer never disturbs the engine's own fpResp.
  TZuCliSiTefArquivo arquivo;
  try {
    arquivo.LeArquivo(nome);
  } catch (const EZuCliSiTefArquivo&) {
    return false;
  }
  // LeInformacao yields an empty value when the key is absent, so any non-empty 999-999 value
  // counts as a finished file.
  return !arquivo.LeInformacao(999, 999).AsString().empty();
}

std::string Maiusculas(std::string s) {
  // The cast to unsigned char keeps CP1252 bytes above 127 from reaching toupper as negative
  // values.
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

TZuCliSiTef& DonoObrigatorio(TZuCliSiTef* dono) {
  // Called from the constructor's initialiser list, so the fpOwner reference is never bound
  // through a null pointer.
  if (!dono) throw EZuCliSiTefErro("TZuCliSiTefClass deve ser criado por TZuCliSiTef");
  return *dono;
}

}  // namespace

// Totals and balance comparisons below all pass through this, so they compare whole cents rather
// than fractions of a cent.
Currency ArredondarCentavos(Currency valor) { return Currency::FromCents(valor.ToCentsHalfEven()); }

std::string FormatarValor(Currency valor) {
  int64_t centavos = valor.ToCents();
  bool negativo = centavos < 0;
  // Negating centavos + 1 before adding 1 keeps the smallest int64_t from overflowing. Example:
  // -1250 cents gives abs 1250 and the text "-12,50"; 5 cents gives "0,05".
  uint64_t abs = negativo ? static_cast<uint64_t>(-(centavos + 1)) + 1 : static_cast<uint64_t>(centavos);
  char buf[40];
  std::snprintf(buf, sizeof buf, "%s%llu,%02llu", negativo ? "-" : "",
                static_cast<unsigned long long>(abs / 100), static_cast<unsigned long long>(abs % 100));
  return buf;
}

// ---------------------------------------------------------------------------------------------
// TZuCliSiTefRespostasPendentes

void TZuCliSiTefRespostasPendentes::CheckIndex(int Index, int limite) const {
  // The upper bound is inclusive and chosen by the caller: Insert passes Count so it may append,
  // the other members pass Count - 1.
  if (Index < 0 || Index > limite)
    throw std::out_of_range("List index out of bounds (" + std::to_string(Index) + ")");
}

int TZuCliSiTefRespostasPendentes::Add(std::unique_ptr<TZuCliSiTefResp> resp) {
  fItens.push_back(std::move(resp));
  // Returns the index of the record just appended.
  return Count() - 1;
}

void TZuCliSiTefRespostasPendentes::Insert(int Index, std::unique_ptr<TZuCliSiTefResp> resp) {
  CheckIndex(Index, Count());
  fItens.insert(fItens.begin() + Index, std::move(resp));
}

void TZuCliSiTefRespostasPendentes::Delete(int Index) {
  CheckIndex(Index, Count() - 1);
  fItens.erase(fItens.begin() + Index);
}

TZuCliSiTefResp& TZuCliSiTefRespostasPendentes::GetObject(int Index) const {
  CheckIndex(Index, Count() - 1);
  return *fItens[Index];
}

void TZuCliSiTefRespostasPendentes::SetObject(int Index, std::unique_ptr<TZuCliSiTefResp> resp) {
  CheckIndex(Index, Count() - 1);
  fItens[Index] = std::move(resp);
}

Currency TZuCliSiTefRespostasPendentes::TotalPago() const {
  Currency soma;
  // Withdrawals are not payment: a record with ValorTotal 100,00 and Saque 20,00 adds 80,00.
  for (const auto& r : fItens) soma += r->ValorTotal() - r->Saque();
  return ArredondarCentavos(soma);
}

Currency TZuCliSiTefRespostasPendentes::TotalDesconto() const {
  Currency soma;
  for (const auto& r : fItens) soma += r->Desconto();
  // The sum is returned with its sign flipped: discounts summing to -3,00 give 3,00.
  return ArredondarCentavos(-soma);
}

Currency TZuCliSiTefRespostasPendentes::SaldoRestante() const {
  Currency soma;
  for (const auto& r : fItens)
    if (r->OrdemPagamento() == 0) soma += r->ValorTotal() - r->Saque() + r->Desconto();
  return ArredondarCentavos(ValorTotalAPagar - (ValorDinheiro + ArredondarCentavos(soma)));
}

// ---------------------------------------------------------------------------------------------
// TZuCliSiTefClassList

void TZuCliSiTefClassList::CheckIndex(int Index) const {
  // This list has no Insert, so every access must name an existing item, 0..Count-1.
  if (Index < 0 || Index >= Count())
    throw std::out_of_range("List index out of bounds (" + std::to_string(Index) + ")");
}

int TZuCliSiTefClassList::Add(std::unique_ptr<TZuCliSiTefClass> engine) {
  fItens.push_back(std::move(engine));
  return Count() - 1;
}

TZuCliSiTefClass& TZuCliSiTefClassList::GetObject(int Index) const {
  CheckIndex(Index);
  return *fItens[Index];
}

void TZuCliSiTefClassList::SetObject(int Index, std::unique_ptr<TZuCliSiTefClass> engine) {
  CheckIndex(Index);
  fItens[Index] = std::move(engine);
}

TZuCliSiTefClass* TZuCliSiTefClassList::PorTipo(TZuCliSiTefTipo tipo) const {
  // Returns the first engine of that type, or nullptr when none is held.
  for (const auto& e : fItens)
    if (e->Tipo() == tipo) return e.get();
  return nullptr;
}

// ---------------------------------------------------------------------------------------------
// TZuCliSiTefClass: data and plain operations

TZuCliSiTefClass::TZuCliSiTefClass(TZuCliSiTef* AOwner)
    : fpOwner(DonoObrigatorio(AOwner)),
      fpReq(std::make_unique<TZuCliSiTefReq>()),
      fpResp(std::make_unique<TZuCliSiTefResp>()) {
  // The request ID sequence is seeded with the seconds since local midnight, 0..86399; 14:05:30
  // gives 50730, and IniciarRequisicao counts up from there.
  DateTimeParts agora = DecodeDateTime(FromTimePoint(fpOwner.Relogio().Agora()));
  fpIDSeq = agora.hour * 3600 + agora.minute * 60 + agora.second;
  // A new engine resets the owner's request and response states.
  fpOwner.SetEstadoReq(reqNenhum);
  fpOwner.SetEstadoResp(respNenhum);
}

TZuCliSiTefClass::~TZuCliSiTefClass() = default;

void TZuCliSiTefClass::SetInicializado(bool v) {
  // Inicializar returns at once when already initialised, so setting true twice runs the start-up
  // sweep only once.
  if (v)
    Inicializar();
  else
    DesInicializar();
}

// An exchange path that is empty after trimming counts as undefined, which IniciarRequisicao
// rejects.
void TZuCliSiTefClass::SetArqReq(const std::string& v) { fpArqReq = Aparar(v); }
void TZuCliSiTefClass::SetArqTemp(const std::string& v) { fpArqTemp = Aparar(v); }
void TZuCliSiTefClass::SetArqResp(const std::string& v) { fpArqResp = Aparar(v); }
void TZuCliSiTefClass::SetArqSTS(const std::string& v) { fpArqSTS = Aparar(v); }
void TZuCliSiTefClass::SetGPExeName(const std::string& v) { fpGPExeName = Aparar(v); }

void TZuCliSiTefClass::GravaLog(const std::string& AString) const noexcept {
  try {
    // noexcept with every error swallowed: logging never interrupts a transaction, and an empty
    // ArqLOG turns it off.
    if (ArqLOG.empty()) return;
    fpOwner.Log().Escrever(ArqLOG, AString, fpOwner.Relogio().Agora());
  } catch (...) {
  }
}

void TZuCliSiTefClass::VerificaInicializado() const {
  if (!Inicializado())
    throw EZuCliSiTefGPNaoInicializado("Gerenciador Padrão: " + Name() + " não foi inicializado");
}

void TZuCliSiTefClass::ApagarArquivoSeguro(const std::string& NomeArquivo) {
  // An empty name means the exchange file is not configured; nothing is done.
  if (NomeArquivo.empty()) return;
  std::error_code ec;
  fs::remove(NomeArquivo, ec);
  // A file that was already absent is not an error; one still present, or any other error, raises
  // EZuCliSiTefArquivo so a stale exchange file is never taken for a new answer.
  if (fs::exists(NomeArquivo, ec) || (ec && ec != std::errc::no_such_file_or_directory))
    throw EZuCliSiTefArquivo("Erro ao apagar o arquivo:\r\n" + NomeArquivo);
}

void TZuCliSiTefClass::ApagarArquivo(const std::string& NomeArquivo) noexcept {
  // Best effort for clean-up paths: failures are ignored.
  if (NomeArquivo.empty()) return;
  std::error_code ec;
  fs::remove(NomeArquivo, ec);
}

std::string TZuCliSiTefClass::NomeArquivoBackup(int N) const {
  char numero[16];
  // Zero-padded to three digits: N = 7 gives "ZuCliSiTef_<Name>_007.tef".
  std::snprintf(numero, sizeof numero, "%03d", N);
  return fpOwner.PathBackup() + "/ZuCliSiTef_" + Name() + "_" + numero + ".tef";
}

std::vector<std::string> TZuCliSiTefClass::ListarArquivosBackup() const {
  const std::string pasta = fpOwner.PathBackup();
  const std::string prefixo = "ZuCliSiTef_" + Name() + "_";
  const std::string sufixo = ".tef";
  std::vector<std::string> nomes;
  std::error_code ec;
  fs::directory_iterator it(pasta, ec);
  // A missing or unreadable backup folder yields an empty list, not an exception.
  if (ec) return nomes;
  for (const auto& entrada : it) {
    std::string nome = entrada.path().filename().string();
    if (nome.size() >= prefixo.size() + sufixo.size() && nome.compare(0, prefixo.size(), prefixo) == 0 &&
        nome.compare(nome.size() - sufixo.size(), sufixo.size(), sufixo) == 0)
      nomes.push_back(nome);
  }
  // The zero padding from NomeArquivoBackup makes name order follow the backup numbers, so _002
  // comes before _010.
  std::sort(nomes.begin(), nomes.end());
  for (auto& nome : nomes) nome = pasta + "/" + nome;
  return nomes;
}

void TZuCliSiTefClass::SubstituirResp(std::unique_ptr<TZuCliSiTefResp> resp) {
  // A null argument leaves the current response in place.
  if (resp) fpResp = std::move(resp);
}

std::unique_ptr<TZuCliSiTefResp> TZuCliSiTefClass::NovaResposta() const {
  // Used by ConfirmarTransacoesPendentesClass for the copies handed to
  // OnDepoisConfirmarTransacoes.
  return std::make_unique<TZuCliSiTefResp>();
}

void TZuCliSiTefClass::NaoDisponivel(const std::string& operacao) const {
  // Always throws; used by operations this engine does not provide.
  throw EZuCliSiTefErro(operacao + " não disponível no gerenciador " + Name());
}

// ---------------------------------------------------------------------------------------------
// TZuCliSiTefClass: virtual operations

void TZuCliSiTefClass::SetNumVias(int v) { fpNumVias = v; }

// Only the TXT response kind has its files checked for the 999-999 trailer before they are
// accepted.
bool TZuCliSiTefClass::EsperaTrailer() const { return dynamic_cast<TZuCliSiTefRespTXT*>(fpResp.get()) != nullptr; }

void TZuCliSiTefClass::EncerrarEspera(const std::string& Arquivo, bool& Interromper) {
  fpAguardandoResposta = false;
  // Clears the waiting flag that IniciarRequisicao checks, then tells the callback the wait is
  // over by passing -1 as the seconds value.
  if (fpOwner.OnAguardaResp) fpOwner.OnAguardaResp(Arquivo, -1, Interromper);
}

void TZuCliSiTefClass::IniciarRequisicao(const std::string& Header, int ID) {
  const std::string header = Header;  // may be one of the records' own texts, cleared below
  // The flag is true only between the start of a wait and EncerrarEspera, so this stops a request
  // started from inside an OnAguardaResp callback.
  if (fpAguardandoResposta) throw std::runtime_error("Requisição anterior não concluida");
  GravaLog(Name() + " IniciarRequisicao: " + header);
  VerificaInicializado();
  // Without exchange files the request could only fail later with a bare file-system error.
  if (fpArqTemp.empty() || fpArqReq.empty() || fpArqSTS.empty() || fpArqResp.empty())
    throw EZuCliSiTefErro("Arquivos de troca do Gerenciador Padrão " + Name() + " não definidos");

  // ConfirmarTransacoesAnteriores sends CNF requests through this same method; "CNF" is not in the
  // list, so the recursion stops there.
  if (OcorreEm(header, "CRT|CHQ") && fpOwner.MultiplosCartoes()) ConfirmarTransacoesAnteriores();
  // VerificaAtivo sends an ATV request through this method, so exempting "ATV" keeps it from
  // calling itself without end.
  if (header != "ATV") VerificaAtivo();

  fpOwner.SetEstadoReq(reqIniciando);
  fpReq->Clear();
  fpResp->Clear();
  // Every exchange file is removed before the new request exists, so an answer left from an
  // earlier request cannot be read as this one's.
  ApagarArquivoSeguro(fpArqTemp);
  ApagarArquivoSeguro(fpArqReq);
  ApagarArquivoSeguro(fpArqResp);
  ApagarArquivoSeguro(fpArqSTS);

  // A positive ID replaces the sequence and later requests count on from it; otherwise the next
  // number is used, 50730 becoming 50731.
  if (ID <= 0)
    ++fpIDSeq;
  else
    fpIDSeq = ID;
  fpReq->SetHeader(header);
  fpReq->SetID(fpIDSeq);
  // Written under the temporary name without flushing; the manager sees nothing until
  // FinalizarRequisicao renames it.
  fpReq->Conteudo().GravarArquivo(fpArqTemp, false);
}

void TZuCliSiTefClass::GravaIdentificacao() {
  TZuCliSiTefIdentificacao& id = fpOwner.Identificacao();
  bool gravou = false;
  // The concatenation is empty only when both name and version are empty.
  if (!(id.NomeAplicacao() + id.VersaoAplicacao()).empty()) {
    // Trimmed so that a name without a version gets no trailing blank.
    fpReq->GravaInformacao(701, 0, Aparar(id.NomeAplicacao() + " " + id.VersaoAplicacao()));
    gravou = true;
  }
  if (!id.RazaoSocial().empty()) {
    fpReq->GravaInformacao(716, 0, id.RazaoSocial());
    gravou = true;
  }
  // Key 706 is written only when 701 or 716 was; its value is "3" when the owner has an
  // OnComandaECFSubtotaliza handler and does not pay automatically, otherwise "1".
  if (gravou)
    fpReq->GravaInformacao(706, 0,
                           fpOwner.OnComandaECFSubtotaliza && !fpOwner.AutoEfetuarPagamento() ? "3" : "1");
}

void TZuCliSiTefClass::FinalizarRequisicao() {
  // Requires a header set by IniciarRequisicao; a request cleared after an invalid answer fails
  // here.
  VerificaRequisicaoIniciada();
  fpOwner.SetEstadoReq(reqCriandoArquivo);
  // The callback may still change the request; the trailer is added after it so the callback
  // cannot write past it.
  if (fpOwner.OnAntesFinalizarRequisicao) fpOwner.OnAntesFinalizarRequisicao(*fpReq);

  const std::string header = fpReq->Header();
  const std::string prefixo = Name() + " FinalizarRequisicao: " + header;
  GravaLog(prefixo + ", Fechando arquivo: " + fpArqTemp);
  // The trailer goes last and the file is flushed before the rename, so the renamed file is
  // already complete on disk.
  fpReq->GravaInformacao(999, 999, "0");
  fpReq->Conteudo().GravarArquivo(fpArqTemp, true);

  // The manager only ever sees a complete request: it appears under its name in one rename.
  GravaLog(prefixo + ", Renomeando: " + fpArqTemp + " para: " + fpArqReq);
  std::error_code ec;
  fs::rename(fpArqTemp, fpArqReq, ec);
  if (ec) throw EZuCliSiTefArquivo("Erro ao Renomear:\r\n" + fpArqTemp + "para:" + "\r\n" + fpArqReq);

  fpOwner.SetEstadoReq(reqAguardandoResposta);
  const TZuCliSiTefRelogio& relogio = fpOwner.Relogio();
  // The status file must appear within EsperaSTS seconds; with EsperaSTS 7 the loop ends about 7 s
  // plus one sleep after the rename.
  const auto prazo = relogio.Agora() + std::chrono::seconds(EsperaSTS);
  fpAguardandoResposta = true;
  GravaLog(prefixo + ", Aguardando: " + fpArqSTS);

  bool recebido = false;
  bool interromper = false;
  try {
    do {
      // Sleeps before each check, so the first check comes at least EsperaSleep milliseconds after
      // the rename.
      relogio.Esperar(std::chrono::milliseconds(fpOwner.EsperaSleep()));
      if (fpOwner.OnAguardaResp) fpOwner.OnAguardaResp(fpArqSTS, SegundosInteiros(prazo - relogio.Agora()), interromper);
      // A status file caught while the manager is still writing it is not taken yet.
      recebido = Existe(fpArqSTS) && (!EsperaTrailer() || TemTrailer(fpArqSTS));
    } while (!recebido && relogio.Agora() <= prazo && !interromper);
  } catch (...) {
    try {
      EncerrarEspera(fpArqSTS, interromper);
    } catch (...) {
    }
    // Any error from the callback or the trailer check still closes the wait, with
    // EncerrarEspera's own errors dropped so the original error propagates.
    throw;
  }
  GravaLog(prefixo + ", Fim da Espera de: " + fpArqSTS + " " + (recebido ? "Recebido" : "Não recebido"));
  EncerrarEspera(fpArqSTS, interromper);

  // Existence alone decides here: a status file that appeared without its trailer by the deadline
  // is still read, and RespostaValida judges it.
  if (!Existe(fpArqSTS)) {
    // Nobody took the request: withdrawn, so that a manager started later does not carry out
    // an operation the application has already given up on.
    ApagarArquivo(fpArqReq);
    throw EZuCliSiTefGPNaoResponde("O gerenciador padrão " + Name() + " não está ativo !");
  }

  fpOwner.SetEstadoReq(reqConferindoResposta);
  GravaLog(prefixo + ", Verificando conteudo de: " + fpArqSTS);
  // The request file stays until LerRespostaRequisicao ends; only the temporary and status files
  // go here.
  fpResp->LeArquivo(fpArqSTS);
  ApagarArquivo(fpArqTemp);
  ApagarArquivo(fpArqSTS);

  if (!RespostaValida()) {
    ApagarArquivo(fpArqResp);
    // Clearing the request empties its header, so later steps fail in VerificaRequisicaoIniciada
    // rather than acting on a bad exchange.
    fpReq->Clear();
    fpResp->Clear();
    throw EZuCliSiTefSTSInvalido("Falha na comunicação com o Gereciador Padrão: " + Name());
  }
  fpOwner.SetEstadoReq(reqFinalizada);
}

bool TZuCliSiTefClass::RespostaValida() {
  auto* txt = dynamic_cast<TZuCliSiTefRespTXT*>(fpResp.get());
  if (!txt) return true;
  // A TXT answer must repeat the request's header and ID and carry a good trailer; any other
  // response kind is accepted as read.
  return txt->Header() == fpReq->Header() && txt->ID() == fpReq->ID() && txt->TrailerOk();
}

void TZuCliSiTefClass::LerRespostaRequisicao() {
  VerificaRequisicaoIniciada();
  // Cleared before waiting so a failed wait leaves no earlier answer behind.
  fpResp->Clear();
  fpOwner.SetEstadoResp(respAguardandoResposta);

  const std::string prefixo = Name() + " LerRespostaRequisicao: " + fpReq->Header();
  const TZuCliSiTefRelogio& relogio = fpOwner.Relogio();
  bool interromper = false;

  // Runs on every exit, normal or by exception: stamps the response with the engine type, resets
  // the response state and withdraws the request file.
  auto concluir = [this] {
    fpResp->SetTipoGP(fpTipo);
    fpOwner.SetEstadoResp(respNenhum);
    ApagarArquivo(fpArqReq);
  };

  try {
    for (;;) {
      // Each round restarts the clock, and the callback receives seconds elapsed, counting up;
      // there is no deadline here.
      const auto inicio = relogio.Agora();
      fpAguardandoResposta = true;
      GravaLog(prefixo + ", Aguardando: " + fpArqResp);

      bool recebido = false;
      try {
        do {
          relogio.Esperar(std::chrono::milliseconds(fpOwner.EsperaSleep()));
          if (fpOwner.OnAguardaResp)
            fpOwner.OnAguardaResp(fpArqResp, SegundosInteiros(relogio.Agora() - inicio), interromper);
          // A response still without its trailer is being written: reading it now would take
          // half an answer for a whole one, or throw away an approved transaction.
          recebido = Existe(fpArqResp) && (!EsperaTrailer() || TemTrailer(fpArqResp));
        } while (!recebido && !interromper);
      } catch (...) {
        try {
          EncerrarEspera(fpArqResp, interromper);
        } catch (...) {
        }
        throw;
      }
      GravaLog(prefixo + ", Fim da Espera de: " + fpArqResp + " " + (recebido ? "Recebido" : "Não recebido"));
      EncerrarEspera(fpArqResp, interromper);

      GravaLog(prefixo + ", Verificando conteudo de: " + fpArqResp);
      // When the wait was stopped before any file appeared, LeArquivo raises EZuCliSiTefArquivo,
      // which leaves through the outer handler after concluir.
      fpResp->LeArquivo(fpArqResp);
      if (RespostaValida()) break;

      std::string linhas;
      // Logged as UTF-8, the encoding of every log written by TZuCliSiTefLog.
      for (const AnsiString& linha : fpResp->Conteudo().Conteudo()) linhas += Cp1252ToUtf8(linha) + kCRLF;
      GravaLog(prefixo + ", Arquivo inválido desprezado: \"" + fpArqResp + "\"" + kCRLF + linhas);
      const bool completo = !EsperaTrailer() || TemTrailer(fpArqResp);
      fpResp->Clear();
      // Only a finished answer of another request is thrown away; one cut short by an
      // interruption stays for the manager to finish.
      if (completo) ApagarArquivo(fpArqResp);
      // A stop request ends the loop with an empty response instead of waiting for the next file.
      if (interromper) break;
    }
  } catch (...) {
    concluir();
    throw;
  }
  concluir();
}

void TZuCliSiTefClass::FinalizarResposta(bool ApagarArqResp) {
  fpOwner.SetEstadoResp(respConcluida);
  GravaLog(Name() + " FinalizarResposta: " + fpReq->Header());
  // With true, a response file that cannot be deleted raises EZuCliSiTefArquivo before the records
  // are cleared.
  if (ApagarArqResp) ApagarArquivoSeguro(fpArqResp);
  fpReq->Clear();
  fpResp->Clear();
}

std::string TZuCliSiTefClass::CopiarResposta() {
  std::string nome;
  // The first unused number from 1: with _001 and _002 present the copy goes to _003.
  for (int n = 1;; ++n) {
    nome = NomeArquivoBackup(n);
    if (!Existe(nome)) break;
  }
  GravaLog(fpOwner.Name() + " CopiarResposta: " + fpResp->Header() + " - " +
           std::to_string(fpResp->ID()) + " Arq: " + nome);
  // Flushed so the backup is on disk before the response records it as its backup.
  fpResp->Conteudo().GravarArquivo(nome, true);
  fpResp->SetArqBackup(nome);
  return nome;
}

void TZuCliSiTefClass::ProcessarResposta() {
  VerificaRequisicaoIniciada();
  GravaLog(Name() + " ProcessarResposta: " + fpReq->Header());
  fpOwner.SetEstadoResp(respProcessando);

  // Only answers with receipt lines are printed; the copy in the pending list lets
  // OnDepoisConfirmarTransacoes see this transaction, and the list is emptied afterwards on either
  // path.
  if (fpResp->QtdLinhasComprovante() > 0) {
    auto copia = std::make_unique<TZuCliSiTefRespTXT>();
    copia->Assign(*fpResp);
    auto& pendentes = fpOwner.RespostasPendentes();
    pendentes.Add(std::move(copia));
    try {
      ImprimirRelatorio();
      if (fpOwner.OnDepoisConfirmarTransacoes) fpOwner.OnDepoisConfirmarTransacoes(pendentes);
    } catch (...) {
      pendentes.Clear();
      throw;
    }
    pendentes.Clear();
  } else if (!fpResp->TextoEspecialOperador().empty()) {
    // With nothing to print, only the operator text is shown.
    fpOwner.DoExibeMsg(opmOK, fpResp->TextoEspecialOperador());
  }
}

bool TZuCliSiTefClass::ProcessarRespostaPagamento(const std::string& IndiceFPG_ECF, Currency Valor) {
  // Expects FinalizarRequisicao to have run already, as CRT and CHQ do.
  LerRespostaRequisicao();
  GravaLog(Name() + " ProcessarRespostaPagamento: " + fpResp->Header() + " - " +
           std::to_string(fpResp->ID()) + " Indice: " + IndiceFPG_ECF + " Valor:" + FormatarValor(Valor));

  auto& pendentes = fpOwner.RespostasPendentes();
  const bool aprovada = fpResp->TransacaoAprovada();
  // Taken before the approved record is added, since a new record without payment order lowers
  // SaldoRestante.
  const bool cobriuSaldo = Valor >= pendentes.SaldoRestante();

  if (aprovada) {
    fpResp->SetIndiceFPG_ECF(IndiceFPG_ECF);
    // The backup exists before the payment is registered, so an interruption leaves a file for the
    // start-up sweep.
    CopiarResposta();
    auto registro = std::make_unique<TZuCliSiTefRespTXT>();
    TZuCliSiTefRespTXT& r = *registro;
    // Kept so ConfirmarTransacoesAnteriores can delete this response file after confirming it.
    r.SetArqRespPendente(fpArqResp);
    r.Assign(*fpResp);
    pendentes.Add(std::move(registro));

    bool registrado = true;
    // Registers the payment at the fiscal printer, retrying on EZuCliSiTefECF until it succeeds or
    // the operator declines.
    if (fpOwner.AutoEfetuarPagamento()) {
      registrado = false;
      try {
        for (;;) {
          try {
            fpOwner.ECFPagamento(IndiceFPG_ECF, Valor);
            // The balance to pay drops by the rounded amount only after the printer accepted the
            // payment.
            pendentes.SaldoAPagar = pendentes.SaldoAPagar - ArredondarCentavos(Valor);
            // A nonzero order takes the record out of SaldoRestante; with this record the only
            // pending one, Count is 1 and the order becomes 2.
            if (r.Header() == "CHQ" && fpOwner.CHQEmGerencial)
              r.SetOrdemPagamento(999);
            else
              r.SetOrdemPagamento(pendentes.Count() + 1);
            registrado = true;
            break;
          } catch (const EZuCliSiTefECF&) {
            if (fpOwner.DoExibeMsg(opmYesNo, "Impressora não responde\r\nDeseja imprimir novamente ?") != mrYes) {
              try {
                fpOwner.ComandarECF(opeCancelaCupom);
              } catch (...) {
              }
              // Declining cancels the coupon, ignoring printer errors, and leaves registrado
              // false.
              break;
            }
          }
        }
      } catch (...) {
        // Any other failure undoes the pending transactions unless the owner runs in service mode,
        // then propagates.
        if (!fpOwner.ModoServico) fpOwner.CancelarTransacoesPendentes();
        throw;
      }
      if (!registrado && !fpOwner.ModoServico) fpOwner.CancelarTransacoesPendentes();
    }

    if (registrado) {
      // The response file is kept: ConfirmarTransacoesAnteriores deletes it once the transaction
      // is confirmed.
      FinalizarResposta(false);
      // The coupon is closed only once the remaining balance is zero or less.
      if (fpOwner.AutoFinalizarCupom() && pendentes.SaldoRestante() <= Currency{}) {
        fpOwner.FinalizarCupom(false);
        fpOwner.ImprimirTransacoesPendentes();
      }
    }
  } else {
    // A refused transaction is shown or printed and its response file deleted.
    ProcessarResposta();
    FinalizarResposta(true);
    // The operator is asked only when this amount covered the whole balance and other payments are
    // pending; declining cancels the coupon and the pending transactions.
    if (cobriuSaldo && !pendentes.Vazia() &&
        fpOwner.DoExibeMsg(opmYesNo, "Gostaria de continuar a transação com outra(s) forma(s) de pagamento ?") !=
            mrYes) {
      fpOwner.ComandarECF(opeCancelaCupom);
      if (!fpOwner.ModoServico) fpOwner.CancelarTransacoesPendentes();
    }
  }
  return aprovada;
}

void TZuCliSiTefClass::VerificaRequisicaoIniciada() {
  // An empty header means no request was started, or it was cleared after an invalid answer.
  if (fpReq->Header().empty()) throw EZuCliSiTefErro("Nenhuma Requisição Iniciada");
}

void TZuCliSiTefClass::ImprimirRelatorio() {
  VerificaRequisicaoIniciada();
  // Nothing to print means no backup, no confirmation and no undo.
  if (fpResp->QtdLinhasComprovante() <= 0) return;
  GravaLog(Name() + " ImprimirRelatorio: " + fpReq->Header());
  // With SalvarArquivoBackup the backup is written before printing, so an interruption leaves a
  // file for the sweep.
  if (SalvarArquivoBackup) CopiarResposta();

  bool impresso = false;
  for (;;) {
    bool mensagens = false;
    try {
      // Brings the printer back to the state the code requires, 'L'; 'C' closes a linked receipt,
      // 'G' or 'R' a report, 'N', 'P' or 'V' cancel the coupon, and any other final state raises
      // EZuCliSiTefECF and leads to the retry prompt.
      char estado = fpOwner.EstadoECF();
      if (estado == 'C')
        fpOwner.ComandarECF(opeFechaVinculado);
      else if (estado == 'G' || estado == 'R')
        fpOwner.ComandarECF(opeFechaGerencial);
      else if (estado == 'N' || estado == 'P' || estado == 'V')
        fpOwner.ComandarECF(opeCancelaCupom);
      if (fpOwner.EstadoECF() != 'L') throw EZuCliSiTefECF("ECF não está LIVRE");

      // Taken before the messages appear, so EsperarMensagensExibidas measures from their display.
      auto inicio = fpOwner.Relogio().Agora();
      if (!fpResp->TextoEspecialOperador().empty()) {
        mensagens = true;
        fpOwner.DoExibeMsg(opmExibirMsgOperador, fpResp->TextoEspecialOperador());
      }
      if (!fpResp->TextoEspecialCliente().empty()) {
        mensagens = true;
        fpOwner.DoExibeMsg(opmExibirMsgCliente, fpResp->TextoEspecialCliente());
      }

      int impressas = 0;
      // The first via prints the first image and every later via the second: fpNumVias 3 prints
      // the second image twice, the last after "Destaque a 3ª Via".
      for (int via = 1; via <= fpNumVias; ++via) {
        const TZuCliSiTefComprovante& imagem =
            via == 1 ? fpResp->ImagemComprovante1aVia() : fpResp->ImagemComprovante2aVia();
        // Empty images are skipped; the first printed one opens the report and each later one
        // skips lines and asks the operator to tear off.
        if (imagem.empty()) continue;
        if (impressas == 0) {
          fpOwner.ComandarECF(opeAbreGerencial);
        } else {
          fpOwner.ComandarECF(opePulaLinhas);
          fpOwner.DoExibeMsg(opmDestaqueVia, "Destaque a " + std::to_string(via) + "ª Via");
        }
        fpOwner.ECFImprimeVia(trGerencial, via, imagem);
        ++impressas;
      }
      // The report is closed only if one was opened.
      if (impressas > 0) fpOwner.ComandarECF(opeFechaGerencial);
      impresso = true;
      if (mensagens) {
        mensagens = false;
        fpOwner.EsperarMensagensExibidas(inicio);
      }
    } catch (const EZuCliSiTefECF&) {
      // A printer error removes the messages and goes to the retry prompt; any other error removes
      // them and propagates.
      if (mensagens) fpOwner.RemoverMensagensExibidas();
      impresso = false;
    } catch (...) {
      if (mensagens) fpOwner.RemoverMensagensExibidas();
      throw;
    }
    if (impresso) break;
    if (fpOwner.DoExibeMsg(opmYesNo, "Impressora não responde\r\nDeseja imprimir novamente ?") != mrYes) break;
  }

  // One attempt per backup file: a file that cannot be deleted stays for the start-up sweep
  // instead of being confirmed or undone again and again. A confirmation or undo that failed
  // keeps the file too, or the transaction would be left open with no trace of it.
  const std::string backup = fpResp->ArqBackup();
  // ArqBackup is empty unless CopiarResposta ran for this response, and then Existe is false and
  // nothing is confirmed or undone.
  if (Existe(backup)) {
    bool liquidado = false;
    try {
      // Printed receipts confirm the transaction; a print given up on undoes it.
      if (impresso)
        CNF();
      else
        NCN();
      liquidado = true;
    } catch (const std::exception& e) {
      GravaLog(Name() + " ImprimirRelatorio: " + e.what() + " - arquivo mantido: " + backup);
    } catch (...) {
      GravaLog(Name() + " ImprimirRelatorio: erro desconhecido - arquivo mantido: " + backup);
    }
    if (liquidado) ApagarArquivo(backup);
  }

  // Raised only after the transaction was confirmed or undone, so the caller's handling never
  // leaves it open.
  if (!impresso) throw EZuCliSiTefECF("Impressão de Relatório Falhou");
}

void TZuCliSiTefClass::ConfirmarTransacoesPendentesClass() {
  std::vector<std::string> arquivos = ListarArquivosBackup();
  auto& pendentes = fpOwner.RespostasPendentes();
  pendentes.Clear();
  const bool achou = !arquivos.empty();
  // Set whenever any backup file exists, even if every confirmation below fails.
  fpOwner.TransacaoConfirmada = achou;
  std::string nsus, documentos;

  for (const std::string& arquivo : arquivos) {
    if (!Existe(arquivo)) continue;
    // A file whose confirmation fails stays in place for the next sweep; this one moves on.
    try {
      fpResp->LeArquivo(arquivo);
      // Each file is confirmed on its own; a failure logs and keeps the file for the next sweep.
      CNF();
      auto copia = NovaResposta();
      copia->Assign(*fpResp);
      copia->SetPendente(true);
      pendentes.Add(std::move(copia));
      if (!tefvalue::Trim(fpResp->NSU()).empty()) nsus += fpResp->NSU() + kCRLF;
      if (!tefvalue::Trim(fpResp->DocumentoVinculado()).empty()) documentos += fpResp->DocumentoVinculado() + kCRLF;
      ApagarArquivo(arquivo);
    } catch (const std::exception& e) {
      GravaLog(Name() + " ConfirmarTransacoesPendentesClass: " + arquivo + " Erro: " + e.what());
    }
  }

  try {
    // The callback is called only with a non-empty list, which is emptied afterwards on either
    // path.
    if (fpOwner.OnDepoisConfirmarTransacoes && !pendentes.Vazia()) fpOwner.OnDepoisConfirmarTransacoes(pendentes);
  } catch (...) {
    pendentes.Clear();
    throw;
  }
  pendentes.Clear();

  // Shown when backups existed, listing the collected NSUs and documents one per line.
  if (achou)
    fpOwner.DoExibeMsg(opmOK, "Transação TEF efetuada.\r\nFavor reimprimir último Cupom.\r\nNSU: " + nsus +
                                  "\r\nNº Documento: " + documentos +
                                  "\r\n(Para Cielo utilizar os 6 últimos dígitos.)");
}

void TZuCliSiTefClass::VerificaValor(Currency Valor) {
  const Currency v = ArredondarCentavos(Valor);
  // Rounded first, so an amount below half a cent is rejected as not positive.
  if (v <= Currency{}) throw std::runtime_error("Valor inválido");
  auto& pendentes = fpOwner.RespostasPendentes();
  pendentes.SaldoAPagar = v;

  const Currency troco = Currency::FromDouble(fpOwner.TrocoMaximo);
  // With TrocoMaximo above zero, the amount may exceed the balance by at most that change: balance
  // 50,00 and TrocoMaximo 10 allow 60,00 and reject 60,01.
  if (fpOwner.TrocoMaximo > 0 && v > pendentes.SaldoRestante() + troco)
    throw std::runtime_error("Operação TEF permite Troco Máximo de R$ " + FormatarValor(troco));

  const int n = fpOwner.NumeroMaximoCartoes();
  if (fpOwner.MultiplosCartoes() && n > 0) {
    const std::string limite = "Multiplos Cartões Limitado a " + std::to_string(n) + " operações.";
    if (pendentes.Count() >= n) throw std::runtime_error(limite);
    // With a limit of 3 cards and 2 pending, the third must equal the balance exactly; with 3
    // pending any new card is refused.
    if (v != pendentes.SaldoRestante() && n - pendentes.Count() <= 1)
      throw std::runtime_error(limite + "\r\nEsta Operação TEF deve ser igual ao Saldo a Pagar");
  }
}

void TZuCliSiTefClass::Inicializar() {
  if (fpInicializado) return;
  // The response file is not removed here; it is examined next.
  ApagarArquivoSeguro(fpArqTemp);
  ApagarArquivoSeguro(fpArqReq);
  ApagarArquivoSeguro(fpArqSTS);
  // Set before the sweep and VerificaAtivo, since every request they send passes
  // VerificaInicializado.
  fpInicializado = true;
  GravaLog(Name() + " Inicializado");

  if (Existe(fpArqResp)) {
    fpResp->LeArquivo(fpArqResp);
    // FF: the manager's own mark of an answer that needs no undo.
    if (Maiusculas(fpResp->LeInformacao(9, 0).AsString()) == "FF") ApagarArquivoSeguro(fpArqResp);
    fpResp->Clear();
  }
  CancelarTransacoesPendentesClass();
  VerificaAtivo();
}

void TZuCliSiTefClass::DesInicializar() {
  // Only the flag changes; exchange and backup files stay untouched.
  fpInicializado = false;
  GravaLog(Name() + " DesInicializado");
}

// Both always throw through NaoDisponivel.
int TZuCliSiTefClass::LerTrilha3(AnsiString&) { NaoDisponivel("LerTrilha3"); }
int TZuCliSiTefClass::LerCartaoSeguro() { NaoDisponivel("LerCartaoSeguro"); }
void TZuCliSiTefClass::AtivarGP() {
  if (fpGPExeName.empty()) throw EZuCliSiTefErro("Nome do executável do Gerenciador Padrão não definido");
  VerificaInicializado();
  GravaLog(Name() + " AtivarGP: " + fpGPExeName);
  try {
    // When set, the IniciarGerenciador hook starts the manager instead of a detached process.
    if (IniciarGerenciador)
      IniciarGerenciador(fpGPExeName);
    else
      StartDetachedProcess({fpGPExeName});
  } catch (const EZuCliSiTefErro&) {
    // Component errors pass unchanged; other standard exceptions become EZuCliSiTefErro; anything
    // else propagates as is.
    throw;
  } catch (const std::exception& e) {
    throw EZuCliSiTefErro(e.what());
  }
  // A fixed two-second pause before handing focus back to the application.
  fpOwner.Relogio().Esperar(std::chrono::milliseconds(2000));
  fpOwner.RestaurarFocoAplicacao();
}

void TZuCliSiTefClass::VerificaAtivo() {
  try {
    ATV();
  } catch (const EZuCliSiTefGPNaoResponde&) {
    // Without AutoAtivarGP a silent manager is tolerated; otherwise it is started and ATV is tried
    // once more, whose failure propagates.
    if (!AutoAtivarGP) return;
    fpOwner.DoExibeMsg(opmOK, "O Gerenciador Padrão não está ativo e será ativado automaticamente!");
    AtivarGP();
    ATV();
  }
}

void TZuCliSiTefClass::CancelarTransacoesPendentesClass() {
  GravaLog(Name() + " CancelarTransacoesPendentesClass ");
  std::vector<std::string> nomes = ListarArquivosBackup();

  // Undo first what was never confirmed and the administrative responses, so an interruption
  // halfway leaves the confirmed ones, which need a cancellation of their own, for last.
  int frente = 0;
  // Moves undo-first files to the front while keeping the others in place. Example: [A confirmed
  // CRT, B unconfirmed, C ADM]: C moves to the front giving [C, A, B], then B moves behind it
  // giving [C, B, A].
  int tras = static_cast<int>(nomes.size()) - 1;
  while (frente < tras) {
    bool antes = false;
    try {
      fpResp->LeArquivo(nomes[tras]);
      antes = OcorreEm(fpResp->Header(), "CNC,ADM") || !fpResp->CNFEnviado();
    } catch (const std::exception&) {
      antes = false;  // unreadable or gone: leave it where it is, the loop below skips it
    }
    if (antes) {
      std::string nome = std::move(nomes[tras]);
      nomes.erase(nomes.begin() + tras);
      nomes.insert(nomes.begin() + frente, std::move(nome));
      ++frente;
    } else {
      --tras;
    }
  }
  // The response file still in the exchange folder is undone last.
  if (Existe(fpArqResp)) nomes.push_back(fpArqResp);

  std::vector<std::unique_ptr<TZuCliSiTefResp>> desfeitas;
  for (const std::string& nome : nomes) {
    if (!Existe(nome)) continue;
    try {
      fpResp->LeArquivo(nome);
    } catch (const std::exception& e) {
      GravaLog(Name() + " CancelarTransacoesPendentesClass: " + nome + " Erro: " + e.what());
      continue;
    }

    bool duplicada = false;
    for (const auto& d : desfeitas) {
      // The comparison is chosen by the kind of each already undone record: TXT records, or any
      // record on a VeSPague engine, match on network, NSU, finalisation and total; others on the
      // same non-empty document.
      if (dynamic_cast<const TZuCliSiTefRespTXT*>(d.get()) || fpTipo == gpVeSPague) {
        duplicada = d->Rede() == fpResp->Rede() && d->NSU() == fpResp->NSU() &&
                    d->Finalizacao() == fpResp->Finalizacao() && d->ValorTotal() == fpResp->ValorTotal();
      } else {
        // Two records without a document say nothing about being the same transaction.
        duplicada = !fpResp->DocumentoVinculado().empty() && d->DocumentoVinculado() == fpResp->DocumentoVinculado();
      }
      if (duplicada) break;
    }
    if (duplicada) {
      // A duplicate file is deleted with no second undo.
      ApagarArquivo(nome);
      continue;
    }

    std::unique_ptr<TZuCliSiTefResp> r;
    if (fpTipo == gpCliSiTef)
      r = std::make_unique<TZuCliSiTefResp>();
    else
      r = std::make_unique<TZuCliSiTefRespTXT>();
    r->Assign(*fpResp);

    // Errors from the callback are ignored so the undo still happens.
    if (fpOwner.OnAntesCancelarTransacao) {
      try {
        fpOwner.OnAntesCancelarTransacao(*r);
      } catch (...) {
      }
    }

    // A file whose undo fails stays in place for the next sweep; this one moves on.
    try {
      // Unconfirmed transactions and cheques get NCN; confirmed ones need CNC, and a false result
      // raises so the file is kept.
      if (!fpResp->CNFEnviado() || fpResp->Header() == "CHQ") {
        NCN();
      } else if (!CNC()) {
        throw EZuCliSiTefErro("CNC nao efetuado");
      }
      // The file is deleted only after the undo succeeded, and the record joins the list used for
      // the duplicate check.
      ApagarArquivo(nome);
      desfeitas.push_back(std::move(r));
    } catch (const std::exception& e) {
      GravaLog(Name() + " CancelarTransacoesPendentesClass: " + nome + " Erro: " + e.what());
    }
  }

  if (fpTipo == gpTefAuttar && !desfeitas.empty())
    fpOwner.DoExibeMsg(opmOK, "Transação TEF não Efetuada Reter o Cupom Fiscal!");
}

void TZuCliSiTefClass::ConfirmarTransacoesAnteriores() {
  GravaLog("ConfirmarTransacoesAnteriores");
  auto& pendentes = fpOwner.RespostasPendentes();
  for (int i = 0; i < pendentes.Count(); ++i) {
    TZuCliSiTefResp& r = pendentes[i];
    // Skips records already confirmed, those of another manager and those that are neither card
    // nor cheque.
    if (r.CNFEnviado() || r.TipoGP() != fpOwner.GPAtual() || !OcorreEm(r.Header(), "CRT|CHQ")) continue;
    CNF(r.Rede(), r.NSU(), r.Finalizacao(), r.DocumentoVinculado());
    r.SetCNFEnviado(true);
    // Rewrites the backup with the CNF mark, so a later sweep sends CNC instead of NCN for it.
    if (!r.ArqBackup().empty()) r.Conteudo().GravarArquivo(r.ArqBackup(), true);
    // Deletes the response file recorded in ProcessarRespostaPagamento, raising if it cannot be
    // removed.
    ApagarArquivoSeguro(r.ArqRespPendente());
  }
}

bool TZuCliSiTefClass::ConcluirRequisicaoComResposta() {
  GravaIdentificacao();
  FinalizarRequisicao();
  LerRespostaRequisicao();
  // Read before ProcessarResposta, since FinalizarResposta clears the response.
  const bool aprovada = fpResp->TransacaoAprovada();
  try {
    ProcessarResposta();
  } catch (...) {
    try {
      // On failure the response is still finalised, its own errors dropped so the original
      // propagates.
      FinalizarResposta(true);
    } catch (...) {
    }
    throw;
  }
  FinalizarResposta(true);
  return aprovada;
}

void TZuCliSiTefClass::ATV() {
  // ATV has no response phase: the status file alone shows the manager is running.
  IniciarRequisicao("ATV", 0);
  FinalizarRequisicao();
}

bool TZuCliSiTefClass::ADM() {
  IniciarRequisicao("ADM", 0);
  return ConcluirRequisicaoComResposta();
}

bool TZuCliSiTefClass::CRT(Currency Valor, const std::string& IndiceFPG_ECF, const std::string&,
                           const std::string&, const std::string&, const std::string&,
                           const std::string& DocumentoVinculado, int Moeda) {
  // The card data typed at the point of sale is the manager's business, not the request's.
  VerificaValor(Valor);
  // Copied before IniciarRequisicao clears the records the references may point into.
  const std::string indice = IndiceFPG_ECF;
  const std::string documento = DocumentoVinculado;
  IniciarRequisicao("CRT", 0);
  fpReq->SetDocumentoVinculado(documento);
  fpReq->SetValorTotal(Valor);
  fpReq->SetMoeda(Moeda);
  GravaIdentificacao();
  FinalizarRequisicao();
  return ProcessarRespostaPagamento(indice, Valor);
}

bool TZuCliSiTefClass::CHQ(Currency Valor, const std::string& IndiceFPG_ECF, const std::string& DocumentoVinculado,
                           const std::string& CMC7, char TipoPessoa, const std::string& DocumentoPessoa,
                           TDateTime DataCheque, const std::string& Banco, const std::string& Agencia,
                           const std::string& AgenciaDC, const std::string& Conta, const std::string& ContaDC,
                           const std::string& Cheque, const std::string& ChequeDC, const std::string&) {
  VerificaValor(Valor);
  // Copies: the arguments may be texts of the records that the new request clears.
  const std::string indice = IndiceFPG_ECF, documento = DocumentoVinculado, cmc7 = CMC7,
                    documentoPessoa = DocumentoPessoa, banco = Banco, agencia = Agencia, agenciaDC = AgenciaDC,
                    conta = Conta, contaDC = ContaDC, cheque = Cheque, chequeDC = ChequeDC;
  IniciarRequisicao("CHQ", 0);
  fpReq->SetDocumentoVinculado(documento);
  fpReq->SetValorTotal(Valor);
  fpReq->SetCMC7(cmc7);
  // A blank or NUL person type leaves the field unset.
  if (TipoPessoa != ' ' && TipoPessoa != '\0') fpReq->SetTipoPessoa(TipoPessoa);
  fpReq->SetDocumentoPessoa(documentoPessoa);
  fpReq->SetDataCheque(DataCheque);
  fpReq->SetBanco(banco);
  fpReq->SetAgencia(agencia);
  fpReq->SetAgenciaDC(agenciaDC);
  fpReq->SetConta(conta);
  fpReq->SetContaDC(contaDC);
  fpReq->SetCheque(cheque);
  fpReq->SetChequeDC(chequeDC);
  fpReq->SetMoeda(0);
  GravaIdentificacao();
  FinalizarRequisicao();
  LerRespostaRequisicao();
  // ProcessarRespostaPagamento reads the response file again through LerRespostaRequisicao; it is
  // still in place because that method deletes only the request file.
  if (fpResp->QtdLinhasComprovante() == 0 && fpResp->StatusTransacao() == "0") ProcessarResposta();
  return ProcessarRespostaPagamento(indice, Valor);
}

void TZuCliSiTefClass::NCN() {
  NCN(fpResp->Rede(), fpResp->NSU(), fpResp->Finalizacao(), fpResp->ValorTotal(), fpResp->DocumentoVinculado());
}

void TZuCliSiTefClass::NCN(const std::string& Rede, const std::string& NSU, const std::string& Finalizacao,
                           Currency Valor, const std::string& DocumentoVinculado) {
  // Copies: NCN() passes the current response's texts, which the new request clears.
  const std::string rede = Rede, nsu = NSU, finalizacao = Finalizacao, documento = DocumentoVinculado;
  IniciarRequisicao("NCN", 0);
  fpReq->SetDocumentoVinculado(documento);
  fpReq->SetRede(rede);
  fpReq->SetNSU(nsu);
  fpReq->SetFinalizacao(finalizacao);
  FinalizarRequisicao();

  // Auttar engines show no cancellation message.
  if (fpTipo == gpTefAuttar) return;
  std::string detalhes;
  if (!rede.empty()) detalhes += "Rede: " + rede + kCRLF;
  if (!nsu.empty()) detalhes += "NSU: " + nsu + kCRLF;
  // A zero amount is left out; 1250 cents gives "Valor: 12,50".
  if (Valor != Currency{}) detalhes += "Valor: " + FormatarValor(Valor);
  std::string mensagem = "Última Transação TEF foi cancelada";
  if (!detalhes.empty()) mensagem += std::string(kCRLF) + kCRLF + detalhes;
  fpOwner.DoExibeMsg(opmOK, mensagem);
}

void TZuCliSiTefClass::CNF() {
  CNF(fpResp->Rede(), fpResp->NSU(), fpResp->Finalizacao(), fpResp->DocumentoVinculado());
}

void TZuCliSiTefClass::CNF(const std::string& Rede, const std::string& NSU, const std::string& Finalizacao,
                           const std::string& DocumentoVinculado) {
  const std::string rede = Rede, nsu = NSU, finalizacao = Finalizacao, documento = DocumentoVinculado;
  IniciarRequisicao("CNF", 0);
  fpReq->SetDocumentoVinculado(documento);
  fpReq->SetRede(rede);
  fpReq->SetNSU(nsu);
  fpReq->SetFinalizacao(finalizacao);
  FinalizarRequisicao();
}

bool TZuCliSiTefClass::CNC() {
  TZuCliSiTefRespTXT copia;
  // Taken before IniciarRequisicao clears fpResp; the TXT copy gives access to the cheque fields.
  copia.Assign(*fpResp);
  IniciarRequisicao("CNC", 0);
  fpReq->SetDocumentoVinculado(copia.DocumentoVinculado());
  fpReq->SetValorTotal(copia.ValorTotal());
  fpReq->SetCMC7(copia.CMC7());
  if (copia.TipoPessoa() != ' ' && copia.TipoPessoa() != '\0') fpReq->SetTipoPessoa(copia.TipoPessoa());
  fpReq->SetDocumentoPessoa(copia.DocumentoPessoa());
  fpReq->SetDataCheque(copia.DataCheque());
  fpReq->SetRede(copia.Rede());
  fpReq->SetNSU(copia.NSU());
  fpReq->SetDataHoraTransacaoComprovante(copia.DataHoraTransacaoComprovante());
  fpReq->SetBanco(copia.Banco());
  fpReq->SetAgencia(copia.Agencia());
  fpReq->SetAgenciaDC(copia.AgenciaDC());
  fpReq->SetConta(copia.Conta());
  fpReq->SetContaDC(copia.ContaDC());
  fpReq->SetCheque(copia.Cheque());
  fpReq->SetChequeDC(copia.ChequeDC());
  fpReq->SetMoeda(copia.Moeda());
  return ConcluirRequisicaoComResposta();
}

bool TZuCliSiTefClass::CNC(const std::string& Rede, const std::string& NSU, TDateTime DataHoraTransacao,
                           Currency Valor) {
  const std::string rede = Rede, nsu = NSU;
  IniciarRequisicao("CNC", 0);
  fpReq->SetValorTotal(Valor);
  fpReq->SetRede(rede);
  fpReq->SetNSU(nsu);
  fpReq->SetDataHoraTransacaoComprovante(DataHoraTransacao);
  return ConcluirRequisicaoComResposta();
}

// Always throws through NaoDisponivel.
void TZuCliSiTefClass::FinalizarTransacao(bool, const std::string&) { NaoDisponivel("FinalizarTransacao"); }

// ---------------------------------------------------------------------------------------------
// Log writer shared by the engines and the component.

struct TZuCliSiTefLog::TAberto {
  // Serialises writers from several engines on the one open log file.
  std::mutex trava;
  TOpenLogFile arquivo;  // period: yyyymmdd of the line's local day
};

TZuCliSiTefLog::TZuCliSiTefLog() : fAberto(std::make_unique<TAberto>()) {}

TZuCliSiTefLog::~TZuCliSiTefLog() = default;

void TZuCliSiTefLog::Escrever(const std::string& arquivo, const std::string& texto,
                              std::chrono::system_clock::time_point quando) const noexcept {
  try {
    if (arquivo.empty()) return;
    const auto desdeEpoca = quando.time_since_epoch();
    // Mapped into 0..999: a remainder of -250 for a time before the epoch becomes 750.
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(desdeEpoca).count() % 1000;
    const auto segundos = std::chrono::time_point_cast<std::chrono::seconds>(quando);
    // The stamp keeps the wall-clock milliseconds exactly; only the whole seconds go through
    // the local-time conversion.
    const TDateTime local = FromTimePoint(segundos);
    // Stamp format day/month hour:minute:second, followed by ":" and three millisecond digits.
    std::string carimbo = FormatDateTime("dd/mm hh:nn:ss", local);
    char milis[8];
    std::snprintf(milis, sizeof milis, ":%03d", static_cast<int>(ms < 0 ? ms + 1000 : ms));
    // Every log of this build is UTF-8, the same as the service log beside it.
    const std::string linha = "-- " + carimbo + milis + " - " + texto + kCRLF;
    const DateTimeParts partes = DecodeDateTime(local);
    // The period integer yyyymmdd comes from the same local time as the stamp, so a line and its
    // period agree.
    const int dia = partes.year * 10000 + partes.month * 100 + partes.day;

    // Formatting happens before locking; only the append runs under the mutex.
    std::lock_guard<std::mutex> trava(fAberto->trava);
    // Created 0640 like the service log: the lines hold receipts and payer names.
    fAberto->arquivo.Append(arquivo, dia, linha);
  } catch (...) {
  }
}

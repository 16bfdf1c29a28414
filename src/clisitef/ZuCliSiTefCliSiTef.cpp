/*
 * Drives card, cheque, cancellation and administrative operations through the interactive payment
 * library. It binds the library's calls at run time and turns the library's command loop into
 * events of the owning component. An operation first presets answers by field code in fRespostas,
 * then starts the library function with a document number and a fiscal date and time taken from
 * one clock reading. It then loops on ContinuaFuncaoSiTefInterativo, where each command records a
 * field, shows or clears a message, or gets an answer from the component. The finished response is
 * queued in the component's pending responses, in payment flows registered on the fiscal printer,
 * and later confirmed or undone by FinalizarTransacao.
 */
#include "clisitef/ZuCliSiTefCliSiTef.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "clisitef/CliSiTefTexto.h"
#include "platform/DynamicLibrary.h"
#include "tefcomponent/ZuCliSiTef.h"
#include "tefcomponent/ZuCliSiTefErros.h"
#include "tefcomponent/ZuCliSiTefInformacao.h"

namespace {

// Raised by Exigir whenever a call is needed but unbound, which is the state before Inicializar
// has bound it.
const char* const kErroIniciar = "Erro ao iniciar \"TEF\"";
const char* const kBoaViagem = "** BOA VIAGEM **";

// Removes trailing bytes at or below space, so blanks and control characters that pad the
// library's text go too.
std::string TrimDireita(std::string s) {
  while (!s.empty() && static_cast<unsigned char>(s.back()) <= ' ') s.pop_back();
  return s;
}

std::string Trim(std::string_view s) { return std::string(tefvalue::Trim(s)); }

// Text of a NUL-padded area of the library, up to its first NUL, trailing blanks removed.
std::string TextoArea(const char* area, size_t tamanho) {
  // strnlen stops at the size, so an area filled to its end without a NUL is read whole and not
  // beyond.
  size_t n = strnlen(area, tamanho);
  return TrimDireita(std::string(area, n));
}

// Turns an unbound call into a runtime_error before anything is called, so callers can call the
// returned pointer directly.
template <typename F>
F Exigir(const TCliSiTefFuncao<F>& funcao) {
  if (!funcao) throw std::runtime_error(kErroIniciar);
  return funcao.Ponteiro;
}

// Digits of a text, left-padded with "0" to a width and cut to it.
std::string Grupo(const std::string& texto, size_t largura) {
  std::string d = tefvalue::DigitsOnly(texto);
  if (d.size() < largura) d.insert(0, largura - d.size(), '0');
  // Example: Grupo("12-3", 4) keeps the digits "123" and gives "0123"; Grupo("98765", 3) keeps the
  // leftmost digits and gives "987".
  return d.substr(0, largura);
}

}  // namespace

// Exchange state of one run of the command loop.
struct TZuCliSiTefCliSiTef::Dialogo {
  // Command and field type returned by the last library call; ExecutarComando switches on them.
  int32_t ProximoComando = 0;
  int32_t TipoCampo = 0;
  int16_t TamanhoMinimo = 0;
  int16_t TamanhoMaximo = 0;
  // Used both ways: the library writes its text here, and the loop copies the next answer back in
  // before the following call.
  std::vector<char> Buffer = std::vector<char>(TCliSiTefFuncoes::kTamanhoBuffer, '\0');
  // Sent as Continua on the next call. It is 1 when the front end asked to go back (VoltarMenu),
  // -1 when it gave no answer (Digitado false), and 0 otherwise; it is reset to 0 after each call.
  int32_t Continua = 0;
  AnsiString Texto;       // buffer text, CP1252
  std::string TextoUtf8;  // the same, for the component's events and messages
  // The answer for the next call. It is preset from fRespostas by field type, and a handler may
  // keep or replace it.
  AnsiString Resposta;
  // Set by command 4 and cleared by command 14; it is passed as the menu title to OnExibeMenu.
  std::string Titulo;
  // Flags for one step, set by handlers; the loop resets both after each library call.
  bool VoltarMenu = false;
  bool Digitado = true;

  // Data given by the caller for this run only. The card fields and QtdParcela answer questions in
  // ColetarCampo and ExibirMenu instead of asking the operator.
  bool LerIDAmigo = false;
  std::string NumeroCartao, DataVencimento, CVV, QtdParcela;
};

// ---------------------------------------------------------------------------------------------
// Construction and settings

TZuCliSiTefCliSiTef::TZuCliSiTefCliSiTef(TZuCliSiTef* AOwner) : TZuCliSiTefClass(AOwner) {
  SetModoServico(false);
  fpArqReq.clear();
  fpArqTemp.clear();
  fpArqResp.clear();
  fpArqSTS.clear();
  fpGPExeName.clear();
  fpTipo = gpCliSiTef;
  SetName("CliSiTef");
  // RespCliSiTef casts Resp() statically, so from here on the response must be the type
  // NovaResposta builds.
  SubstituirResp(NovaResposta());
}

TZuCliSiTefCliSiTef::~TZuCliSiTefCliSiTef() = default;

std::unique_ptr<TZuCliSiTefResp> TZuCliSiTefCliSiTef::NovaResposta() const {
  auto resp = std::make_unique<TZuCliSiTefRespCliSiTef>();
  resp->SetTipoGP(gpCliSiTef);
  return resp;
}

TZuCliSiTefRespCliSiTef& TZuCliSiTefCliSiTef::RespCliSiTef() const {
  // Valid only while Resp() is an object made by NovaResposta; that holds from the constructor on.
  return static_cast<TZuCliSiTefRespCliSiTef&>(Resp());
}

// Example: "C:/lib" becomes "C:/lib/" followed by kNomeBiblioteca. A folder that is empty after
// trimming gives the bare name.
std::string TZuCliSiTefCliSiTef::CaminhoBiblioteca(const std::string& PathDLL) {
  std::string pasta = Trim(PathDLL);
  if (pasta.empty()) return kNomeBiblioteca;
  if (pasta.back() != '/') pasta += '/';
  return pasta + kNomeBiblioteca;
}

// Any requested count is replaced by 2.
void TZuCliSiTefCliSiTef::SetNumVias(int) { fpNumVias = 2; }

TDateTime TZuCliSiTefCliSiTef::Agora() const { return FromTimePoint(Owner().Relogio().Agora()); }

// Answers are stored as "code=value" lines. The prefix includes '=', so code 14 does not match a
// line for code 146. Returns the first match, or an empty text when there is none.
AnsiString TZuCliSiTefCliSiTef::ValorResposta(int codigo) const {
  const std::string nome = std::to_string(codigo) + "=";
  for (const std::string& linha : fRespostas)
    if (linha.compare(0, nome.size(), nome) == 0) return linha.substr(nome.size());
  return {};
}

// Keeps one line per code through this method: an empty value removes the line, and any other
// value replaces the line in place or is appended.
void TZuCliSiTefCliSiTef::DefinirResposta(int codigo, const AnsiString& valor) {
  const std::string nome = std::to_string(codigo) + "=";
  auto it = std::find_if(fRespostas.begin(), fRespostas.end(), [&](const std::string& linha) {
    return linha.compare(0, nome.size(), nome) == 0;
  });
  if (valor.empty()) {
    if (it != fRespostas.end()) fRespostas.erase(it);
  } else if (it != fRespostas.end()) {
    *it = nome + valor;
  } else {
    fRespostas.push_back(nome + valor);
  }
}

// ---------------------------------------------------------------------------------------------
// Binding and initialisation

void TZuCliSiTefCliSiTef::CarregarFuncoes() {
  // Already bound calls are skipped, so a retry after a failure binds only the calls that are
  // still null.
  fFuncoes.ParaCada([this](auto& funcao) {
    if (funcao) return;
    const std::string erro =
        std::string("Erro ao carregar a função:") + funcao.Nome + " de: " + kNomeBiblioteca;
    if (!fBiblioteca) {
      try {
        // Kept mapped after a release, so a later Inicializar binds the same loaded library
        // and whatever it keeps in memory (its unconfirmed functions) survives.
        fBiblioteca = std::make_unique<DynamicLibrary>(CaminhoBiblioteca(),
                                                       DynamicLibrary::Unload::KeepLoaded);
      } catch (const DynamicLibraryError& e) {
        funcao.Ponteiro = nullptr;
        GravaLog(erro + " (" + e.what() + ")");
        // Throwing ends the walk, so this call and the ones after it stay null.
        throw std::runtime_error(erro);
      }
    }
    // An export that does not bind leaves this entry null, and the check below logs it and stops
    // the walk.
    funcao.Ponteiro = fBiblioteca->Symbol<decltype(funcao.Ponteiro)>(funcao.Nome);
    if (!funcao) {
      GravaLog(erro + " (" + fBiblioteca->Path() + ")");
      throw std::runtime_error(erro);
    }
  });
}

void TZuCliSiTefCliSiTef::DescarregarFuncoes() {
  // The handle is released but the library stays mapped (KeepLoaded). Clearing the pointers is
  // what makes Exigir refuse later calls.
  fBiblioteca.reset();
  fFuncoes.Limpar();
}

std::string TZuCliSiTefCliSiTef::MontarParametrosAdicionais() const {
  std::string juntos;
  // Lines are joined with CRLF. Each CRLF pair inside the trimmed text then becomes ';', so
  // separate lines reach the library as one ';'-separated list in brackets.
  for (const std::string& linha : ParametrosAdicionais) juntos += linha + "\r\n";
  juntos = Trim(juntos);
  std::string parametros;
  for (size_t i = 0; i < juntos.size(); ++i) {
    if (juntos[i] == '\r' && i + 1 < juntos.size() && juntos[i + 1] == '\n') {
      parametros += ';';
      ++i;
    } else {
      parametros += juntos[i];
    }
  }
  std::string texto = "[" + parametros + "];";
  texto += "{ValorIncluiTaxa=0;};";
  const TZuCliSiTef& componente = Owner();
  // ParmsClient is sent only when both CNPJ fields are non-empty; one without the other adds
  // nothing.
  if (!componente.CNPJLoja.empty() && !componente.CNPJZeVede.empty())
    texto += "[ParmsClient=1=" + Trim(componente.CNPJLoja) + ";2=" + Trim(componente.CNPJZeVede) + "];";
  return texto;
}

void TZuCliSiTefCliSiTef::Inicializar() {
  // Returns at once while the engine is initialised, so configuration and the pending-transaction
  // confirmation run only once.
  if (Inicializado()) return;
  CarregarFuncoes();

  const std::string parametros = MontarParametrosAdicionais();
  GravaLog("*** ConfiguraIntSiTefInterativoEx. EnderecoIP: " + EnderecoIP + " CodigoLoja: " +
           CodigoLoja + " NumeroTerminal: " + NumeroTerminal + " Resultado: 0" +
           " ParametrosAdicionais: " + parametros);
  // Every text argument is converted to CP1252. The temporaries live until the end of the full
  // expression, which includes the call.
  const int resultado = Exigir(fFuncoes.ConfiguraIntSiTefInterativoEx)(
      Utf8ToCp1252(EnderecoIP).c_str(), Utf8ToCp1252(CodigoLoja).c_str(),
      Utf8ToCp1252(NumeroTerminal).c_str(), 0, Utf8ToCp1252(parametros).c_str());

  std::string mensagem;
  switch (resultado) {
    case 1: mensagem = "Endereço IP inválido ou não resolvido"; break;
    case 2: mensagem = "Código da loja inválido"; break;
    case 3: mensagem = "Código de terminal inválido"; break;
    case 6: mensagem = "Erro na inicialização do TCP/IP"; break;
    case 7: mensagem = "Falta de memória"; break;
    case 8: mensagem = "Não encontrou a dll do \"TEF\" ou ela está com problemas"; break;
    case 10: mensagem = "O PinPad não está devidamente configurado no arquivo CliSiTef.ini"; break;
    case 11: mensagem = "Dados inválidos passados pela automação."; break;
    case 12:
      mensagem = "Modo seguro não ativo (possível falta de configuração no servidor SiTef do arquivo .cha).";
      break;
    case 13:
      mensagem = "Caminho da DLL inválido (o caminho completo das bibliotecas está muito grande).";
      break;
    default: break;  // 0, 4, 5, 9 and any other value configure the library
  }
  // Any listed code aborts with fpInicializado still false, so the next Inicializar configures
  // again. The calls bound so far are kept.
  if (!mensagem.empty()) {
    // A service has no screen: what would be a message box goes to the component's message
    // event.
    if (!ModoServico()) Owner().DoExibeMsg(opmOK, mensagem);
    throw EZuCliSiTefErro(mensagem);
  }

  GravaLog(Name() + " Inicializado CliSiTEF");
  try {
    Owner().EstadoECF();
  } catch (...) {
    // The fiscal printer's state only matters to the application; a failure here must not
    // keep the library from being used.
  }
  // Set before ConfirmarTransacoesPendentesClass runs, so a failure there still leaves the engine
  // initialised and the configuration is not repeated.
  fpInicializado = true;
  ConfirmarTransacoesPendentesClass();
}

void TZuCliSiTefCliSiTef::DesInicializar() {
  // Unbinds first, then lets the base class reset its own state.
  DescarregarFuncoes();
  TZuCliSiTefClass::DesInicializar();
}

void TZuCliSiTefCliSiTef::AtivarGP() {
  // Always throws, and VerificaAtivo below does nothing, so this engine has no activation step.
  throw std::runtime_error("CliSiTef não pode ser ativado localmente");
}

void TZuCliSiTefCliSiTef::VerificaAtivo() {}

// ---------------------------------------------------------------------------------------------
// Pinpad and card utilities

int TZuCliSiTefCliSiTef::DefineMensagemPermanentePinPad(const AnsiString& Mensagem) {
  // Mensagem is passed as it is, with no UTF-8 to CP1252 conversion, unlike the texts in the other
  // calls.
  return Exigir(fFuncoes.EscreveMensagemPermanentePinPad)(Mensagem.c_str());
}

std::string TZuCliSiTefCliSiTef::VerificarPresencaPinPad() {
  // Codes other than -1, 0 and 1 give an empty text.
  switch (Exigir(fFuncoes.VerificaPresencaPinPad)()) {
    case -1: return "Erro na DLL ou arquivo .INI do PINPAD";
    case 0: return "Nenhum PINPAD conectado...";
    case 1: return "PINPAD conectado com sucesso...";
    default: return {};
  }
}

int TZuCliSiTefCliSiTef::ObtemQuantidadeTransacoesPendentes(TDateTime Data,
                                                            const AnsiString& CupomFiscal) {
  const std::string data = FormatDateTime("yyyymmdd", Data);
  auto funcao = Exigir(fFuncoes.ObtemQuantidadeTransacoesPendentes);
  return funcao(data.c_str(), CupomFiscal.empty() ? nullptr : CupomFiscal.c_str());
}

// Shows the prompt on both displays and reads the card into three zeroed areas. IDAmigo is built
// from the second area, with the third added in parentheses when it is non-empty. The prompts are
// then removed and the pinpad is left showing kBoaViagem, whatever the result code.
int TZuCliSiTefCliSiTef::LerCartaoSeguro() {
  auto leCartao = Exigir(fFuncoes.LeCartaoDiretoEx);
  TZuCliSiTef& componente = Owner();
  componente.DoExibeMsg(opmExibirMsgOperador, "Passe o cartão");
  componente.DoExibeMsg(opmExibirMsgCliente, "Passe o cartão");

  char a[TCliSiTefFuncoes::kTamanhoAreaA] = {};
  char b[TCliSiTefFuncoes::kTamanhoAreaBC] = {};
  char c[TCliSiTefFuncoes::kTamanhoAreaBC] = {};
  const int resultado = leCartao(a, b, c, 0, 0);
  const std::string textoB = Cp1252ToUtf8(TextoArea(b, sizeof b));
  const std::string textoC = Cp1252ToUtf8(TextoArea(c, sizeof c));

  componente.IDAmigo = textoB;
  // Example: "1234" in b and "AB" in c give "1234\r ( AB )".
  if (!textoC.empty()) componente.IDAmigo = textoB + "\r" + " ( " + textoC + " )";

  componente.DoExibeMsg(opmRemoverMsgOperador, "");
  componente.DoExibeMsg(opmRemoverMsgCliente, "");
  DefineMensagemPermanentePinPad(kBoaViagem);
  return resultado;
}

// The AnsiString argument is not used. When the read asks to continue, a full command loop runs
// with LerIDAmigo set, and that loop appends buffer text to IDAmigo when it ends with status 0.
int TZuCliSiTefCliSiTef::LerTrilha3(AnsiString&) {
  DefineMensagemPermanentePinPad("ID Amigo");
  char area[4] = {};
  const int rc = Exigir(fFuncoes.LeTrilha3)(area);
  // The loop's own status is discarded; the caller gets the code from LeTrilha3.
  if (rc == kContinuar) ContinuarFuncao(true, "", "", "", "0");
  DefineMensagemPermanentePinPad(kBoaViagem);
  return rc;
}

// ---------------------------------------------------------------------------------------------
// Function start and command loop

int TZuCliSiTefCliSiTef::IniciarFuncao(int Modalidade, const std::string& Header, Currency Valor,
                                       const std::string& Restricoes) {
  // Only one dialogue runs at a time: ContinuarFuncao sets fpAguardandoResposta and clears it when
  // its loop ends.
  if (fpAguardandoResposta) throw std::runtime_error("Requisição anterior não concluida");
  auto iniciaFuncao = Exigir(fFuncoes.IniciaFuncaoSiTefInterativo);
  // Marks a request as begun for VerificaRequisicaoIniciada; FinalizarTransacao clears the mark.
  fIniciouRequisicao = true;

  const TDateTime momento = Agora();
  const std::string dataFiscal = FormatDateTime("yyyymmdd", momento);
  const std::string horaFiscal = FormatDateTime("hhnnss", momento);
  const std::string valorTexto = clisitef::FormatarValorCliSiTef(Valor);

  TZuCliSiTefRespCliSiTef& resp = RespCliSiTef();
  // Clears the previous response before this one's 899 header fields are written.
  resp.Clear();

  // The number is unique within the fiscal date sent with it, so both come from one reading of
  // the clock.
  if (NumeroDocumento) {
    fpIDSeq = NumeroDocumento(momento);
  } else {
    const DateTimeParts agora = DecodeDateTime(momento);
    // With no NumeroDocumento callback, the number is the seconds since midnight. For example,
    // 14:05:09 gives 14*3600+5*60+9 = 50709, so two starts within the same second of a date share
    // a number.
    fpIDSeq = agora.hour * 3600 + agora.minute * 60 + agora.second;
  }
  const std::string documento = std::to_string(fpIDSeq);
  fDataFiscal = dataFiscal;
  fHoraFiscal = horaFiscal;

  // Fields 101 and 102 both carry the document number. Field 103 carries the amount in cents, so
  // 12,34 is stored as "1234".
  resp.Conteudo().GravaInformacao(899, 100, Utf8ToCp1252(Header));
  resp.Conteudo().GravaInformacao(899, 101, documento);
  resp.Conteudo().GravaInformacao(899, 102, documento);
  resp.Conteudo().GravaInformacao(899, 103, std::to_string(Valor.ToCents()));
  resp.SetTipoGP(Tipo());

  GravaLog("*** IniciaFuncaoSiTefInterativo. Modalidade: " + std::to_string(Modalidade) +
           " Valor: " + valorTexto + " Documento: " + documento + " Data: " + dataFiscal +
           " Hora: " + horaFiscal + " Operador: " + Operador + " Restricoes: " + Restricoes);
  // The status is returned unchanged; ExecutarFuncao runs the command loop only when it equals
  // kContinuar.
  return iniciaFuncao(Modalidade, valorTexto.c_str(), documento.c_str(), dataFiscal.c_str(),
                      horaFiscal.c_str(), Utf8ToCp1252(Operador).c_str(),
                      Utf8ToCp1252(Restricoes).c_str());
}

void TZuCliSiTefCliSiTef::RemoverMensagens() {
  Owner().DoExibeMsg(opmRemoverMsgOperador, "");
  Owner().DoExibeMsg(opmRemoverMsgCliente, "");
}

// Runs the library's command loop until it stops asking to continue. Each pass copies the
// library's text out of the buffer, lets ExecutarComando act on it, and copies the next answer
// back in. However the loop ends, the response is logged and moved to properties, and
// fpAguardandoResposta is cleared.
int TZuCliSiTefCliSiTef::ContinuarFuncao(bool LerIDAmigo, const std::string& NumeroCartao,
                                         const std::string& DataVencimento, const std::string& CVV,
                                         std::string QtdParcela) {
  auto continua = Exigir(fFuncoes.ContinuaFuncaoSiTefInterativo);
  fIniciouRequisicao = true;
  // Per-dialogue flags that ExecutarComando sets from field types 56 to 58 and 110;
  // FinalizarTransacao reads them afterwards.
  fReimpressao = false;
  fDevolucao = false;
  fpAguardandoResposta = true;
  // Starts empty, because a run with LerIDAmigo appends to it.
  Owner().IDAmigo.clear();

  Dialogo d;
  d.LerIDAmigo = LerIDAmigo;
  d.NumeroCartao = NumeroCartao;
  d.DataVencimento = DataVencimento;
  d.CVV = CVV;
  d.QtdParcela = std::move(QtdParcela);

  // Closing steps, run however the loop ends.
  auto encerrar = [this] {
    TZuCliSiTefRespCliSiTef& resp = RespCliSiTef();
    GravaLog(Cp1252ToUtf8(resp.Conteudo().Text()));
    resp.ConteudoToProperty();
    fpAguardandoResposta = false;
  };

  int STS = 0;
  try {
    do {
      GravaLog("ContinuaFuncaoSiTefInterativo, Chamando: Continua = " + std::to_string(d.Continua) +
               " Buffer = " + Cp1252ToUtf8(d.Resposta));
      STS = continua(&d.ProximoComando, &d.TipoCampo, &d.TamanhoMinimo, &d.TamanhoMaximo,
                     d.Buffer.data(), TCliSiTefFuncoes::kTamanhoBuffer, d.Continua);
      // Each step starts with Continua 0, an empty answer, Digitado true and no back request.
      // Handlers change these for this step only.
      d.Continua = 0;
      d.Resposta.clear();
      d.VoltarMenu = false;
      d.Digitado = true;
      // The library may leave the buffer without a NUL; never read past it.
      d.Texto = TrimDireita(std::string(d.Buffer.data(), strnlen(d.Buffer.data(), d.Buffer.size())));
      d.TextoUtf8 = Cp1252ToUtf8(d.Texto);
      GravaLog("ContinuaFuncaoSiTefInterativo, Retornos: STS = " + std::to_string(STS) +
               " ProximoComando = " + std::to_string(d.ProximoComando) + " TipoCampo = " +
               std::to_string(d.TipoCampo) + " Buffer = " + d.TextoUtf8 + " Tam.Min = " +
               std::to_string(d.TamanhoMinimo) + " Tam.Max = " + std::to_string(d.TamanhoMaximo));

      if (STS != kContinuar) {
        GravaLog("*** ContinuaFuncaoSiTefInterativo, Finalizando: STS = " + std::to_string(STS));
      } else {
        // Preset answers are looked up by field type before the command runs, so a handler can
        // keep or override them. Field types below 1 get no preset.
        if (d.TipoCampo >= 1) d.Resposta = ValorResposta(d.TipoCampo);
        ExecutarComando(d);
      }

      if (STS == 0 && d.LerIDAmigo) {
        // Runs before this pass copies its answer into the buffer, so the ten characters taken
        // from the second byte are still the ones the library wrote.
        Owner().IDAmigo += Cp1252ToUtf8(std::string(d.Buffer.data() + 1, 10));
        RemoverMensagens();
      }
      // VoltarMenu takes precedence: Continua 1 is sent even when Digitado is also false.
      if (d.VoltarMenu) d.Continua = 1;
      else if (!d.Digitado) d.Continua = -1;
      // Messages are removed when the front end goes back while the function is still open, or
      // when it gives no answer.
      if ((d.VoltarMenu && STS == kContinuar) || !d.Digitado) RemoverMensagens();

      // An answer longer than the buffer is cut so that the terminating NUL still fits.
      const size_t tamanho = std::min(d.Resposta.size(), d.Buffer.size() - 1);
      // Example: a 25000-byte answer in the 20001-byte buffer copies 20000 bytes and puts the NUL
      // at index 20000. The copy also happens on the pass that ends the loop.
      std::memcpy(d.Buffer.data(), d.Resposta.data(), tamanho);
      d.Buffer[tamanho] = '\0';
    } while (STS == kContinuar);
  } catch (...) {
    // The library keeps its function open until it is told to cancel: a dialogue that ended by
    // an error (a front end gone, an answer that could not be read) must not leave it so.
    if (STS == kContinuar) CancelarFuncaoAberta(continua, d);
    // Even if closing fails, the busy flag is cleared so the next IniciarFuncao is not refused,
    // and the original error is rethrown.
    try {
      encerrar();
    } catch (...) {
      fpAguardandoResposta = false;
    }
    throw;
  }
  encerrar();
  return STS;
}

// Answers -1 with an empty buffer until the library stops asking to continue or 50 calls have been
// made. Every exception is swallowed, so the caller's rethrow carries the first error.
void TZuCliSiTefCliSiTef::CancelarFuncaoAberta(TContinuaFuncaoSiTefInterativo continua, Dialogo& d) noexcept {
  // A library that never ends the function must not hold the caller forever.
  constexpr int kPassosMaximos = 50;
  try {
    int STS = kContinuar;
    for (int passo = 0; STS == kContinuar && passo < kPassosMaximos; ++passo) {
      GravaLog("ContinuaFuncaoSiTefInterativo, Chamando: Continua = -1 Buffer = ");
      d.Buffer[0] = '\0';
      STS = continua(&d.ProximoComando, &d.TipoCampo, &d.TamanhoMinimo, &d.TamanhoMaximo, d.Buffer.data(),
                     TCliSiTefFuncoes::kTamanhoBuffer, -1);
      GravaLog("ContinuaFuncaoSiTefInterativo, Retornos: STS = " + std::to_string(STS) +
               " ProximoComando = " + std::to_string(d.ProximoComando));
    }
    GravaLog("*** ContinuaFuncaoSiTefInterativo, Cancelada por erro no diálogo: STS = " + std::to_string(STS));
  } catch (...) {
    // The error that ended the dialogue is the one that matters.
  }
}

// With no OnObtemCampo handler nothing changes: the preset answer stays and Digitado stays true,
// so the library gets the preset, or an empty text when there is none.
void TZuCliSiTefCliSiTef::PerguntarCampo(Dialogo& d, TZuCliSiTefCliSiTefOperacaoCampo op) {
  TZuCliSiTef& componente = Owner();
  if (componente.OnObtemCampo)
    componente.OnObtemCampo(d.TextoUtf8, d.TamanhoMinimo, d.TamanhoMaximo, d.TipoCampo, op,
                            d.Resposta, d.Digitado, d.VoltarMenu);
}

// Command 0 stores the library's value under its field type. The other commands show or clear
// messages, collect an answer into d.Resposta, or set VoltarMenu and Digitado. Commands not listed
// send the preset answer back unchanged.
void TZuCliSiTefCliSiTef::ExecutarComando(Dialogo& d) {
  TZuCliSiTef& componente = Owner();
  TZuCliSiTefRespCliSiTef& resp = RespCliSiTef();
  switch (d.ProximoComando) {
    case 0: {
      resp.GravaInformacao(d.TipoCampo, d.Texto);
      switch (d.TipoCampo) {
        case 15:
        // For 15 and 25 a second GravaInformacao with "True" follows the one that stored the raw
        // text.
        case 25: resp.GravaInformacao(d.TipoCampo, "True"); break;
        case 56:
        case 57:
        case 58: fReimpressao = true; break;
        case 110: fDevolucao = true; break;
        // Codes 131 to 135 fill a component field only while it is empty, so the first value
        // received since the field was last emptied is kept.
        case 131: if (componente.CodigoRede.empty()) componente.CodigoRede = d.TextoUtf8; break;
        case 132: if (componente.CodigoBandeira.empty()) componente.CodigoBandeira = d.TextoUtf8; break;
        case 133: if (componente.CodigoNsu.empty()) componente.CodigoNsu = d.TextoUtf8; break;
        case 134: if (componente.CodigoNSUHost.empty()) componente.CodigoNSUHost = d.TextoUtf8; break;
        case 135:
          if (componente.CodigoAutorizacao.empty()) componente.CodigoAutorizacao = d.TextoUtf8;
          break;
        case 500:
          // The handler gets the text and may ask to go back, which sends Continua 1.
          if (componente.OnObterSenha) componente.OnObterSenha(d.TextoUtf8, d.VoltarMenu);
          break;
        case 732:
          componente.DoExibeMsg(opmExibirMsgOperador, clisitef::FormatarMensagem(d.TextoUtf8));
          break;
        case 800: if (FCodigoHASH.empty()) FCodigoHASH = d.TextoUtf8; break;
        default: break;
      }
      break;
    }
    case 1: componente.DoExibeMsg(opmExibirMsgOperador, clisitef::FormatarMensagem(d.TextoUtf8)); break;
    case 2: componente.DoExibeMsg(opmExibirMsgCliente, clisitef::FormatarMensagem(d.TextoUtf8)); break;
    case 3: {
      const std::string mensagem = clisitef::FormatarMensagem(d.TextoUtf8);
      componente.DoExibeMsg(opmExibirMsgOperador, mensagem);
      componente.DoExibeMsg(opmExibirMsgCliente, mensagem);
      break;
    }
    case 4: d.Titulo = d.TextoUtf8; break;
    case 11: componente.DoExibeMsg(opmRemoverMsgOperador, ""); break;
    case 12: componente.DoExibeMsg(opmRemoverMsgCliente, ""); break;
    case 13: RemoverMensagens(); break;
    case 14: d.Titulo.clear(); break;
    case 20: {
      const std::string pergunta = d.TextoUtf8.empty() ? "CONFIRMA ?" : d.TextoUtf8;
      // A yes answers "0"; every other dialog result answers "1".
      d.Resposta = componente.DoExibeMsg(opmYesNo, pergunta) == mrYes ? "0" : "1";
      break;
    }
    case 21: ExibirMenu(d); break;
    case 22: {
      const std::string aviso = d.TextoUtf8.empty() ? "PRESSIONE <ENTER>" : d.TextoUtf8;
      const std::string aparado = Trim(aviso);
      // The trimmed text is compared, but the untrimmed text is what is shown.
      if (aparado == "Unauthorized") {
        componente.DoExibeMsg(opmExcept, aviso);
      } else if (aparado == "Transacao ja efetuada") {
        componente.DoExibeMsg(opmOK,
                              "Transação já efetuada no sitef\r\nImprima o ultimo comprovante de "
                              "pagamento e informe o pagamento manual.");
      }
      // Any acknowledgement step sends Continua 1, because VoltarMenu takes precedence over
      // Digitado in the loop.
      d.VoltarMenu = true;
      d.Digitado = false;
      break;
    }
    case 23: {
      bool interromper = false;
      // The handler may set interromper; Digitado false then makes the next call send -1.
      if (componente.OnAguardaResp) componente.OnAguardaResp("23", 0, interromper);
      if (interromper) d.Digitado = false;
      break;
    }
    case 30: ColetarCampo(d); break;
    case 31:
      // Field 517 uses a non-blank preset first and OnObtemCheque second. Any other field of this
      // command asks OnObtemCampo for a CMC7 reading.
      if (d.TipoCampo == 517) {
        if (!Trim(ValorResposta(517)).empty()) {
          d.Resposta = ValorResposta(517);
        } else if (componente.OnObtemCheque) {
          componente.OnObtemCheque(d.TextoUtf8, 517, tcString, d.Resposta, d.Digitado, d.VoltarMenu);
        }
      } else {
        PerguntarCampo(d, tcCMC7);
      }
      break;
    case 34: ColetarValor(d); break;
    case 35: PerguntarCampo(d, tcBarCode); break;
    case 50:
      // Only field 584 with a handler set shows a QR code; any other command 50 does nothing.
      if (d.TipoCampo == 584 && componente.OnExibeQRCode) componente.OnExibeQRCode(d.TextoUtf8);
      break;
    case 52:
      if (d.TipoCampo == 4128) {
        // Field 4128 goes out as a QR code message; any other text goes to both displays.
        componente.DoExibeMsg(opmQRCode, clisitef::FormatarMensagem(d.TextoUtf8));
      } else {
        const std::string mensagem = clisitef::FormatarMensagem(d.TextoUtf8);
        componente.DoExibeMsg(opmExibirMsgOperador, mensagem);
        componente.DoExibeMsg(opmExibirMsgCliente, mensagem);
      }
      break;
    default: break;  // the preset answer goes back as it is
  }
}

// When OperacaoCRT is 2 or 3, some menus are answered without asking by matching the start of
// their text. Otherwise the options are split on ';' and offered to OnExibeMenu, and the answer is
// the text before ':' of the chosen option.
void TZuCliSiTefCliSiTef::ExibirMenu(Dialogo& d) {
  const AnsiString& texto = d.Texto;
  const std::string_view inicio(texto);
  if (OperacaoCRT == 2) {
    if (texto == "1:Magnetico/Chip;2:Digitado;" || inicio.substr(0, 15) == "1:VISA ELECTRON" ||
        inicio.substr(0, 9) == "1:A Vista") {
      d.Resposta = "1";
      return;
    }
  } else if (OperacaoCRT == 3) {
    if (texto == "1:Magnetico/Chip;2:Digitado;") {
      d.Resposta = "1";
      return;
    }
    if (inicio.substr(0, 9) == "1:A Vista") {
      // Instalments "01" choose option 1; any other value, empty included, chooses 2.
      d.Resposta = d.QtdParcela == "01" ? "1" : "2";
      return;
    }
  }

  std::vector<AnsiString> opcoes;
  size_t p = 0;
  // Example: "1:A;2:B;" gives {"1:A", "2:B"}; the trailing ';' leaves p at the end, so no empty
  // option is added.
  while (p < texto.size()) {
    size_t fim = texto.find(';', p);
    if (fim == std::string::npos) {
      opcoes.push_back(texto.substr(p));
      break;
    }
    opcoes.push_back(texto.substr(p, fim - p));
    p = fim + 1;
  }
  std::vector<std::string> opcoesUtf8;
  opcoesUtf8.reserve(opcoes.size());
  for (const AnsiString& o : opcoes) opcoesUtf8.push_back(Cp1252ToUtf8(o));

  int item = -1;
  TZuCliSiTef& componente = Owner();
  if (componente.OnExibeMenu) componente.OnExibeMenu(d.Titulo, opcoesUtf8, item, d.VoltarMenu);
  if (d.VoltarMenu) return;
  // No handler leaves item at -1, which counts as no answer, the same as any out-of-range index.
  if (item < 0 || item >= static_cast<int>(opcoes.size())) {
    d.Digitado = false;
    return;
  }
  const AnsiString& escolhida = opcoes[static_cast<size_t>(item)];
  const size_t doisPontos = escolhida.find(':');
  // Example: "2:Debito" answers "2"; an option without ':' answers an empty text.
  d.Resposta = doisPontos == std::string::npos ? AnsiString() : escolhida.substr(0, doisPontos);
}

// Fields with a preset or a value from the caller are answered without asking. Cancellation fields
// take their value from the CancelandoTransacao properties only while a cancellation runs. Every
// case that reaches the end records the answer in the response under its field type.
void TZuCliSiTefCliSiTef::ColetarCampo(Dialogo& d) {
  TZuCliSiTefRespCliSiTef& resp = RespCliSiTef();
  switch (d.TipoCampo) {
    case 501:
    case 502:
    case 506:
      // The preset from fRespostas, set by CHQ, is the answer, and nothing is recorded.
      return;  // answered by the preset alone
    case 514:
      if (!d.CVV.empty()) d.Resposta = Utf8ToCp1252(d.CVV);
      else PerguntarCampo(d, tcSeguranca);
      return;
    case 500:
      // The password path records nothing and leaves the answer as preset.
      if (Owner().OnObterSenha) Owner().OnObterSenha(d.TextoUtf8, d.VoltarMenu);
      return;
    case 515:
      if (CancelandoTransacaoTEF) {
        d.Resposta = FormatDateTime("ddmmyyyy", CancelandoTransacaoDATA);
        resp.GravaInformacao(d.TipoCampo, d.Resposta);
        return;
      }
      break;
    case 516:
      if (CancelandoTransacaoTEF) {
        d.Resposta = Utf8ToCp1252(CancelandoTransacaoNSU);
        resp.GravaInformacao(d.TipoCampo, d.Resposta);
        return;
      }
      break;
    case 146:
      if (CancelandoTransacaoTEF) {
        d.Resposta = clisitef::FormatarValorCliSiTef(CancelandoTransacaoVALOR);
        resp.GravaInformacao(d.TipoCampo, d.Resposta);
        return;
      }
      break;
    default: break;
  }

  // The card number and the expiry answer only their own fields; for other types these lines leave
  // the preset.
  if (d.TipoCampo == 512 && !d.NumeroCartao.empty()) d.Resposta = Utf8ToCp1252(d.NumeroCartao);
  if (d.TipoCampo == 513 && !d.DataVencimento.empty()) d.Resposta = Utf8ToCp1252(d.DataVencimento);
  // Instalments other than "01" must parse as an integer, or the dialogue aborts with
  // invalid_argument and the loop cancels the open function. A count above 0 answers directly. A
  // count of 0 or less asks the operator and keeps the typed value for later menus.
  if (d.TipoCampo == 505 && d.QtdParcela != "01" && !d.QtdParcela.empty()) {
    int32_t parcelas = 0;
    if (!tefvalue::ParseInt32(d.QtdParcela, parcelas))
      throw std::invalid_argument("'" + d.QtdParcela + "' is not a valid integer value");
    if (parcelas > 0) {
      d.Resposta = Utf8ToCp1252(d.QtdParcela);
    } else {
      PerguntarCampo(d, tcString);
      if (d.Digitado) d.QtdParcela = Cp1252ToUtf8(d.Resposta);
    }
  } else if (d.NumeroCartao.empty() && d.DataVencimento.empty()) {
    // The operator is asked only when the caller gave neither a card number nor an expiry; with
    // either one given, other fields answer with their preset.
    PerguntarCampo(d, tcString);
  }
  resp.GravaInformacao(d.TipoCampo, d.Resposta);
}

// Amounts asked of the operator are read again and reformatted, so "1.234,5" goes back as
// "1234,50" and unreadable text as "0,00".
void TZuCliSiTefCliSiTef::ColetarValor(Dialogo& d) {
  TZuCliSiTef& componente = Owner();
  auto perguntarValor = [&] {
    PerguntarCampo(d, tcCurrency);
    d.Resposta = clisitef::FormatarValorCliSiTef(clisitef::LerValorMonetario(d.Resposta));
  };
  // "0,00" is the answer for the fee prompts when the component does not provide that fee, and for
  // the "VISA ELECTRON\nSAQUE" prompt.
  const std::string zero = clisitef::FormatarValorCliSiTef(Currency{});
  // A cancellation in progress answers field 146 with its stored amount. The prompts below are
  // matched against the raw CP1252 text, whole and exact.
  if (d.TipoCampo == 146 && CancelandoTransacaoTEF) {
    d.Resposta = clisitef::FormatarValorCliSiTef(CancelandoTransacaoVALOR);
    RespCliSiTef().GravaInformacao(146, d.Resposta);
  } else if (d.Texto == "Forneca a taxa de embarque") {
    if (componente.FornecerTaxaDeEmbarque) perguntarValor();
    else d.Resposta = zero;
  } else if (d.Texto == "Forneca a taxa de servico") {
    if (componente.FornecerTaxaDeServico) perguntarValor();
    else d.Resposta = zero;
  } else if (d.Texto == "VISA ELECTRON\nSAQUE") {
    d.Resposta = zero;
  } else {
    perguntarValor();
  }
}

// ---------------------------------------------------------------------------------------------
// Operations

bool TZuCliSiTefCliSiTef::ExecutarFuncao(int Modalidade, const std::string& Header, Currency Valor,
                                         const std::string& Restricoes,
                                         const std::string& NumeroCartao,
                                         const std::string& DataVencimento, const std::string& CVV,
                                         const std::string& QtdParcela) {
  // A status other than kContinuar from the start is final. Status 0 means success, and any other
  // value goes to AvaliaErro.
  int STS = IniciarFuncao(Modalidade, Header, Valor, Restricoes);
  if (STS == kContinuar) STS = ContinuarFuncao(false, NumeroCartao, DataVencimento, CVV, QtdParcela);
  if (Header == "CRT") GravaLog(std::string("CRT -> Result: ") + (STS == 0 ? "-1" : "0"));
  if (STS != 0) {
    AvaliaErro(STS);
    return false;
  }
  return true;
}

void TZuCliSiTefCliSiTef::ATV() {
  // ATV returns no result; a failure has already been shown by AvaliaErro.
  if (ExecutarFuncao(OperacaoATV, "ATV", Currency{}, "")) ProcessarResposta();
}

bool TZuCliSiTefCliSiTef::ADM() {
  if (!ExecutarFuncao(OperacaoADM, "ADM", Currency{}, Restricoes)) return false;
  ProcessarResposta();
  return true;
}

bool TZuCliSiTefCliSiTef::CRT(Currency Valor, const std::string& IndiceFPG_ECF,
                              const std::string& NumeroCartao, const std::string& DataVencimento,
                              const std::string& CVV, const std::string& QtdParcela,
                              const std::string& /*DocumentoVinculado*/, int /*Moeda*/) {
  VerificaValor(Valor);
  // For operation 201 the amount is preset for fields 146 and 147, so those questions are answered
  // without asking.
  if (OperacaoCRT == 201) {
    const std::string valor = clisitef::FormatarValorCliSiTef(Valor);
    DefinirResposta(146, valor);
    DefinirResposta(147, valor);
  }
  // The restriction "[10];" is used when the caller set none.
  const std::string restricoes = Restricoes.empty() ? "[10];" : Restricoes;
  if (!ExecutarFuncao(OperacaoCRT, "CRT", Valor, restricoes, NumeroCartao, DataVencimento, CVV,
                      QtdParcela))
    return false;
  ProcessarRespostaPagamento(IndiceFPG_ECF, Valor);
  return true;
}

bool TZuCliSiTefCliSiTef::CHQ(Currency Valor, const std::string& IndiceFPG_ECF,
                              const std::string& /*DocumentoVinculado*/, const std::string& CMC7,
                              char TipoPessoa, const std::string& DocumentoPessoa,
                              TDateTime DataCheque, const std::string& Banco,
                              const std::string& Agencia, const std::string& AgenciaDC,
                              const std::string& Conta, const std::string& ContaDC,
                              const std::string& Cheque, const std::string& ChequeDC,
                              const std::string& Compensacao) {
  VerificaValor(Valor);
  // Presets for the cheque fields read by ColetarCampo and command 31: 501 person type, 502
  // document digits, 506 date, and 517 CMC7 or keyed data.
  DefinirResposta(501, TipoPessoa == 'J' ? "1" : "0");
  if (!DocumentoPessoa.empty()) DefinirResposta(502, tefvalue::DigitsOnly(DocumentoPessoa));
  if (DataCheque != 0) DefinirResposta(506, FormatDateTime("ddmmyyyy", DataCheque));
  if (!CMC7.empty()) {
    DefinirResposta(517, "1:" + Utf8ToCp1252(CMC7));
  } else {
    // Keyed data has a fixed width: 3+3+4+1+10+1+6+1 = 29 digits after "0:", each group padded
    // with zeros on the left.
    DefinirResposta(517, "0:" + Grupo(Compensacao, 3) + Grupo(Banco, 3) + Grupo(Agencia, 4) +
                             Grupo(AgenciaDC, 1) + Grupo(Conta, 10) + Grupo(ContaDC, 1) +
                             Grupo(Cheque, 6) + Grupo(ChequeDC, 1));
  }
  const std::string restricoes = Restricoes.empty() ? "[15;25]" : Restricoes;
  if (!ExecutarFuncao(OperacaoCHQ, "CHQ", Valor, restricoes)) return false;
  ProcessarRespostaPagamento(IndiceFPG_ECF, Valor);
  return true;
}

bool TZuCliSiTefCliSiTef::CNC(const std::string& /*Rede*/, const std::string& NSU,
                              TDateTime DataHoraTransacao, Currency Valor) {
  // Cancellation presets: the amount for 146 and 147, the date as ddmmyyyy for 515 and the NSU for
  // 516. The function itself starts with a zero amount.
  const std::string valor = clisitef::FormatarValorCliSiTef(Valor);
  DefinirResposta(146, valor);
  DefinirResposta(147, valor);
  DefinirResposta(515, FormatDateTime("ddmmyyyy", DataHoraTransacao));
  DefinirResposta(516, Utf8ToCp1252(NSU));
  if (!ExecutarFuncao(OperacaoCNC, "CNC", Currency{}, "")) return false;
  ProcessarResposta();
  return true;
}

// -1 to -6 have fixed texts. Other negative codes read as an offline card operator and positive
// codes as a refusal, so 5 gives "Negada pelo autorizador (5)".
void TZuCliSiTefCliSiTef::AvaliaErro(int STS) {
  std::string mensagem;
  switch (STS) {
    case -1: mensagem = "Módulo não inicializado"; break;
    case -2: mensagem = "Operação cancelada pelo operador"; break;
    case -3: mensagem = "Fornecida uma modalidade inválida"; break;
    case -4: mensagem = "Falta de memória para rodar a função"; break;
    case -5:
      mensagem = "Não foi possivel realizar a conexão com o servidor SiTef\r\nPor favor tente mais tarde...";
      break;
    case -6: mensagem = "Operação cancelada pelo usuário"; break;
    default:
      if (STS < 0) mensagem = "Operadora do cartão de crédito off-line (" + std::to_string(STS) + ")";
      else mensagem = "Negada pelo autorizador (" + std::to_string(STS) + ")";
      break;
  }
  GravaLog("AvaliaErro: STS " + std::to_string(STS));
  Owner().DoExibeMsg(opmExcept, mensagem);
}

void TZuCliSiTefCliSiTef::ProcessarResposta() {
  TZuCliSiTef& componente = Owner();
  GravaLog(Name() + " ProcessarResposta: " + Req().Header());
  componente.SetEstadoResp(respProcessando);
  // A response without receipt lines is neither queued nor printed; only the component's state
  // changes.
  if (Resp().QtdLinhasComprovante() <= 0) return;

  auto copia = NovaResposta();
  copia->Assign(Resp());
  TZuCliSiTefRespostasPendentes& pendentes = componente.RespostasPendentes();
  pendentes.Add(std::move(copia));
  // The queue holds this copy only during printing and the handler call, and it is emptied on both
  // paths.
  try {
    ImprimirRelatorio();
    if (componente.OnDepoisConfirmarTransacoes) componente.OnDepoisConfirmarTransacoes(pendentes);
  } catch (...) {
    pendentes.Clear();
    throw;
  }
  pendentes.Clear();
}

bool TZuCliSiTefCliSiTef::ProcessarRespostaPagamento(const std::string& IndiceFPG_ECF, Currency Valor) {
  TZuCliSiTef& componente = Owner();
  GravaLog("ProcessarRespostaPagamento ...");
  // Set before copying, so the queued copy carries the payment index.
  Resp().SetIndiceFPG_ECF(IndiceFPG_ECF);
  auto novaCopia = NovaResposta();
  novaCopia->Assign(Resp());
  // copia refers to the object the queue now owns; its order is set after the printer registers
  // the payment.
  TZuCliSiTefResp& copia = *novaCopia;
  TZuCliSiTefRespostasPendentes& pendentes = componente.RespostasPendentes();
  pendentes.Add(std::move(novaCopia));
  GravaLog("ProcessarRespostaPagamento: RespostasPendentes (" + std::to_string(pendentes.Count()) + ")");

  // In service mode the queue goes to the handler, and no printer work is done.
  if (componente.ModoServico) {
    if (componente.OnDepoisConfirmarTransacoes) componente.OnDepoisConfirmarTransacoes(pendentes);
    return true;
  }

  CopiarResposta();
  if (componente.AutoEfetuarPagamento()) {
    bool registrado = false;
    try {
      // Retries for as long as the operator answers yes after a printer error. A no cancels the
      // coupon and leaves the payment unregistered.
      for (;;) {
        try {
          componente.ECFPagamento(IndiceFPG_ECF, Valor);
          pendentes.SaldoAPagar = ArredondarCentavos(pendentes.SaldoAPagar - Valor);
          // The order is the queue count plus one, so with two queued responses it is 3.
          copia.SetOrdemPagamento(pendentes.Count() + 1);
          registrado = true;
          break;
        } catch (const EZuCliSiTefECF&) {
          if (componente.DoExibeMsg(opmYesNo, "Impressora não responde\r\nDeseja imprimir novamente ?") == mrYes)
            continue;
          try {
            componente.ComandarECF(opeCancelaCupom);
          } catch (...) {
            // The coupon may already be gone; giving up on the payment is what matters.
          }
          break;
        }
      }
    } catch (...) {
      // Any other error undoes the pending transactions before it propagates.
      if (!componente.ModoServico) componente.CancelarTransacoesPendentes();
      throw;
    }
    if (!registrado && !componente.ModoServico) componente.CancelarTransacoesPendentes();
  }

  // The coupon is finished only when nothing remains to pay and the component asks for automatic
  // finishing.
  if (pendentes.SaldoRestante() <= Currency{} && componente.AutoFinalizarCupom()) {
    GravaLog("AutoFinalizarCupom ...");
    componente.FinalizarCupom(false);
    componente.ImprimirTransacoesPendentes();
  }
  return true;
}

void TZuCliSiTefCliSiTef::VerificaRequisicaoIniciada() {
  if (!fIniciouRequisicao) throw EZuCliSiTefErro("Nenhuma Requisição Iniciada");
}

// ---------------------------------------------------------------------------------------------
// Confirmation and undo

void TZuCliSiTefCliSiTef::FinalizarTransacao(bool Confirma, const std::string& DocumentoVinculado) {
  // There are three paths. A reprint does nothing with the library. In service mode the function
  // is finished with FinalizaFuncaoSiTefInterativo. Otherwise, when a receipt arrived and is not
  // yet confirmed, the result of the print handler decides. Answers and the started flag are
  // cleared first on every path.
  TZuCliSiTef& componente = Owner();
  fRespostas.clear();
  fIniciouRequisicao = false;

  const char* const kDevolucao = "Transação efetuada com sucesso.\r\nFavor reter o Cupom";
  if (fReimpressao) {
    // A reprint is not a transaction of its own: there is nothing to confirm or undo.
  } else if (ModoServico()) {
    auto finaliza = Exigir(fFuncoes.FinalizaFuncaoSiTefInterativo);
    const TDateTime momento = Agora();
    const std::string dataFiscal = FormatDateTime("yyyymmdd", momento);
    const std::string horaFiscal = FormatDateTime("hhnnss", momento);
    const std::string paramAdc;
    GravaLog(std::string(Confirma ? "*** FinalizaFuncaoSiTefInterativo -> Confirmação: SIM Documento: "
                                  : "*** FinalizaFuncaoSiTefInterativo -> Cancelamento: NÃO Documento: ") +
             DocumentoVinculado + " Data: " + dataFiscal + " Hora: " + horaFiscal +
             " ParamAdc: " + paramAdc);
    finaliza(Confirma ? 1 : 0, Utf8ToCp1252(DocumentoVinculado).c_str(), dataFiscal.c_str(),
             horaFiscal.c_str(), paramAdc.c_str());
    if (fDevolucao) componente.DoExibeMsg(opmOK, kDevolucao);
  } else if (Resp().ComprovanteRecebido && !componente.TransacaoConfirmada) {
    auto finaliza = Exigir(fFuncoes.FinalizaTransacaoSiTefInterativo);
    int retornoImpressao = -1;
    if (componente.OnComandaImpressao) componente.OnComandaImpressao(retornoImpressao, Resp(), fDevolucao);
    // When the component is not a service, the print result replaces Confirma: any value but 0
    // confirms, including -1 when there is no handler.
    if (!componente.ModoServico) Confirma = retornoImpressao != 0;
    const TDateTime momento = Agora();
    const std::string dataFiscal = FormatDateTime("yyyymmdd", momento);
    const std::string horaFiscal = FormatDateTime("hhnnss", momento);
    GravaLog(std::string(Confirma ? "*** FinalizaTransacaoSiTefInterativo -> Confirmação: SIM Documento: "
                                  : "*** FinalizaTransacaoSiTefInterativo -> Cancelamento: NÃO Documento: ") +
             DocumentoVinculado + " Data: " + dataFiscal + " Hora: " + horaFiscal);
    finaliza(Confirma ? 1 : 0, Utf8ToCp1252(DocumentoVinculado).c_str(), dataFiscal.c_str(),
             horaFiscal.c_str());
    // A service has no screen: the notice goes to the component's message event.
    if (fDevolucao) componente.DoExibeMsg(opmOK, kDevolucao);
  }

  // Runs on every path, reprints included, whenever Confirma ends as false.
  if (!Confirma) {
    componente.DoExibeMsg(opmOK, "Transação \"TEF\" não efetuada.");
    GravaLog(DocumentoVinculado);
  }
}

// Finishes a function left pending, using the document, date and time given, and returns the
// library's result.
int TZuCliSiTefCliSiTef::FinalizarFuncaoPendente(bool Confirma, const std::string& Documento,
                                                 const std::string& DataFiscal, const std::string& HoraFiscal) {
  auto finaliza = Exigir(fFuncoes.FinalizaFuncaoSiTefInterativo);
  const std::string paramAdc;
  GravaLog(std::string(Confirma ? "*** FinalizaFuncaoSiTefInterativo -> Confirmação: SIM Documento: "
                                : "*** FinalizaFuncaoSiTefInterativo -> Cancelamento: NÃO Documento: ") +
           Documento + " Data: " + DataFiscal + " Hora: " + HoraFiscal + " ParamAdc: " + paramAdc);
  const int resultado = finaliza(Confirma ? 1 : 0, Utf8ToCp1252(Documento).c_str(), DataFiscal.c_str(),
                                 HoraFiscal.c_str(), paramAdc.c_str());
  GravaLog("*** FinalizaFuncaoSiTefInterativo, Resultado: " + std::to_string(resultado));
  return resultado;
}

void TZuCliSiTefCliSiTef::CNF(const std::string&, const std::string&, const std::string&,
                              const std::string& DocumentoVinculado) {
  // Outside service mode CNF does nothing.
  if (ModoServico()) FinalizarTransacao(true, DocumentoVinculado);
}

void TZuCliSiTefCliSiTef::NCN(const std::string&, const std::string&, const std::string&, Currency,
                              const std::string& DocumentoVinculado) {
  // Undo always goes through FinalizarTransacao. Without a service, the print handler's result
  // there can still turn it into a confirmation.
  FinalizarTransacao(false, DocumentoVinculado);
}

TZuCliSiTefCliSiTef& RegisterCliSiTefEngine(TZuCliSiTef& componente) {
  // Returns the engine the component already has when it is of this type, so repeated registration
  // creates only one.
  if (auto* existente = dynamic_cast<TZuCliSiTefCliSiTef*>(componente.TEFCliSiTef())) return *existente;
  return componente.CriarEngine<TZuCliSiTefCliSiTef>();
}

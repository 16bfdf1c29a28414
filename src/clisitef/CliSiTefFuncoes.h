/*
 * Holds the twelve exported calls of the payment library as typed function pointers, each paired
 * with the export name it is bound by. A loader walks the table with ParaCada and fills each
 * pointer from its name, and callers test a call through its bool conversion before using it.
 * ParaCada fixes the order of binding, and Limpar uses the same walk to unbind. A new call must be
 * added both as a member and to ParaCada, or it is never bound or cleared.
 */
#pragma once
// The calls of the CliSiTef library, bound by name at run time. Texts are NUL-terminated CP1252;
// integers are 32 bits unless the type says otherwise.
//   TCliSiTefFuncoes f;
//   f.ParaCada([&](auto& funcao) { funcao.Ponteiro = lib.Symbol<decltype(funcao.Ponteiro)>(funcao.Nome); });
//   if (f.VerificaPresencaPinPad) f.VerificaPresencaPinPad.Ponteiro();
#include <cstdint>

extern "C" {
using TConfiguraIntSiTefInterativoEx = int32_t (*)(const char* EnderecoIP, const char* CodigoLoja,
                                                   const char* NumeroTerminal, int32_t Reservado,
                                                   const char* ParamAdic);
using TIniciaFuncaoSiTefInterativo = int32_t (*)(int32_t Modalidade, const char* Valor,
                                                 const char* CupomFiscal, const char* DataFiscal,
                                                 const char* HoraFiscal, const char* Operador,
                                                 const char* ParamAdic);
using TLeTrilha3 = int32_t (*)(char* Area);
using TLeCartaoSeguro = int32_t (*)();
using TLeCartaoDiretoSeguro = int32_t (*)();
using TLeCartaoDiretoEx = int32_t (*)(char* AreaA, char* AreaB, char* AreaC, int16_t Valor16,
                                      int32_t Zero);
using TContinuaFuncaoSiTefInterativo = int32_t (*)(int32_t* ProximoComando, int32_t* TipoCampo,
                                                   int16_t* TamanhoMinimo, int16_t* TamanhoMaximo,
                                                   char* Buffer, int32_t TamanhoBuffer,
                                                   int32_t Continua);
using TFinalizaFuncaoSiTefInterativo = int32_t (*)(int32_t Confirma, const char* CupomFiscal,
                                                   const char* DataFiscal, const char* HoraFiscal,
                                                   const char* ParamAdic);
using TFinalizaTransacaoSiTefInterativo = int32_t (*)(int32_t Confirma, const char* CupomFiscal,
                                                      const char* DataFiscal,
                                                      const char* HoraFiscal);
using TEscreveMensagemPermanentePinPad = int32_t (*)(const char* Mensagem);
using TObtemQuantidadeTransacoesPendentes = int32_t (*)(const char* DataFiscal,
                                                        const char* CupomFiscal);
using TVerificaPresencaPinPad = int32_t (*)();
}

// One bound call: its export name and its address, null while not bound.
template <typename Fn>
struct TCliSiTefFuncao {
  // Set once by the brace initialiser of each member of TCliSiTefFuncoes. Because it is const, the
  // copy assignment of this struct is deleted, so pointers are changed in place and never by
  // assigning whole entries.
  const char* const Nome;
  // Starts null, so an unbound call tests false until a loader stores an address here.
  Fn Ponteiro = nullptr;

  // Explicit, so the entry works in an if but does not convert silently to an integer or take part
  // in arithmetic.
  explicit operator bool() const { return Ponteiro != nullptr; }
};

// The table of bound calls. A visitor over ParaCada fills it and Limpar empties it; the names stay
// for the whole life of the object.
struct TCliSiTefFuncoes {
  // Sizes of the areas the library fills.
  static constexpr int kTamanhoBuffer = 20001;
  // Size of the first area handed to LeCartaoDiretoEx; readers stop at this size, so the library
  // need not end the area with a NUL.
  static constexpr int kTamanhoAreaA = 25;
  // Size of the second and third areas of LeCartaoDiretoEx; each area is read only up to this many
  // bytes.
  static constexpr int kTamanhoAreaBC = 129;

  // Each initialiser sets only Nome, and Ponteiro keeps its null default until binding.
  TCliSiTefFuncao<TConfiguraIntSiTefInterativoEx> ConfiguraIntSiTefInterativoEx{"ConfiguraIntSiTefInterativoEx"};
  TCliSiTefFuncao<TIniciaFuncaoSiTefInterativo> IniciaFuncaoSiTefInterativo{"IniciaFuncaoSiTefInterativo"};
  TCliSiTefFuncao<TLeTrilha3> LeTrilha3{"LeTrilha3"};
  TCliSiTefFuncao<TLeCartaoSeguro> LeCartaoSeguro{"LeCartaoSeguro"};
  TCliSiTefFuncao<TLeCartaoDiretoSeguro> LeCartaoDiretoSeguro{"LeCartaoDiretoSeguro"};
  TCliSiTefFuncao<TLeCartaoDiretoEx> LeCartaoDiretoEx{"LeCartaoDiretoEx"};
  TCliSiTefFuncao<TContinuaFuncaoSiTefInterativo> ContinuaFuncaoSiTefInterativo{"ContinuaFuncaoSiTefInterativo"};
  TCliSiTefFuncao<TFinalizaFuncaoSiTefInterativo> FinalizaFuncaoSiTefInterativo{"FinalizaFuncaoSiTefInterativo"};
  TCliSiTefFuncao<TFinalizaTransacaoSiTefInterativo> FinalizaTransacaoSiTefInterativo{"FinalizaTransacaoSiTefInterativo"};
  TCliSiTefFuncao<TEscreveMensagemPermanentePinPad> EscreveMensagemPermanentePinPad{"EscreveMensagemPermanentePinPad"};
  TCliSiTefFuncao<TObtemQuantidadeTransacoesPendentes> ObtemQuantidadeTransacoesPendentes{"ObtemQuantidadeTransacoesPendentes"};
  TCliSiTefFuncao<TVerificaPresencaPinPad> VerificaPresencaPinPad{"VerificaPresencaPinPad"};

  // Visits the twelve calls in binding order.
  template <typename Visitante>
  void ParaCada(Visitante&& v) {
    // Order matters to the loader: the first unbound entry makes it load the library, and a failed
    // entry ends the walk, so the entries after it stay null.
    v(ConfiguraIntSiTefInterativoEx);
    v(IniciaFuncaoSiTefInterativo);
    v(LeTrilha3);
    v(LeCartaoSeguro);
    v(LeCartaoDiretoSeguro);
    v(LeCartaoDiretoEx);
    v(ContinuaFuncaoSiTefInterativo);
    v(FinalizaFuncaoSiTefInterativo);
    v(FinalizaTransacaoSiTefInterativo);
    v(EscreveMensagemPermanentePinPad);
    v(ObtemQuantidadeTransacoesPendentes);
    v(VerificaPresencaPinPad);
  }

  // Nulls every pointer but keeps the names, so a later walk can bind the same table again.
  void Limpar() {
    ParaCada([](auto& f) { f.Ponteiro = nullptr; });
  }
};

#pragma once
// Enumerations shared by the TEF records, the engines and the component. Plain enums on purpose:
// the enumerator names (gpCliSiTef, parcADM, opAvista ...) are used unqualified everywhere.

// Who decided the installment plan of a payment.
enum TZuCliSiTefRespParceladoPor { parcNenhum, parcADM, parcLoja };

enum TZuCliSiTefRespTipoOperacao { opOutras, opAvista, opParcelado, opPreDatado };

// Kind of TEF manager that produced a response or that an engine talks to.
enum TZuCliSiTefTipo {
  gpNenhum,
  gpTefDial,
  gpTefDisc,
  gpHiperTef,
  gpCliSiTef,
  gpTefGpu,
  gpVeSPague,
  gpBanese,
  gpTefAuttar,
  gpGoodCard,
  gpFoxWin,
  gpCliDTEF,
  gpPetrocard,
  gpCrediShop,
  gpTicketCar,
  gpConvCard
};

// State of the request under way, kept by the component (EstadoReq).
enum TZuCliSiTefReqEstado {
  reqNenhum,
  reqIniciando,
  reqCriandoArquivo,
  reqAguardandoResposta,
  reqConferindoResposta,
  reqFinalizada
};

// State of the response handling, kept by the component (EstadoResp).
enum TZuCliSiTefRespEstado { respNenhum, respAguardandoResposta, respProcessando, respConcluida };

// What the application is asked to do with a message (OnExibeMsg).
enum TZuCliSiTefOperacaoMensagem {
  opmOK,
  opmYesNo,
  opmYesNoCustom,
  opmExibirMsgOperador,
  opmRemoverMsgOperador,
  opmExibirMsgCliente,
  opmRemoverMsgCliente,
  opmDestaqueVia,
  opmExcept,
  opmQRCode
};

// Fiscal-printer commands (OnComandaECF).
enum TZuCliSiTefOperacaoECF {
  opeAbreGerencial,
  opeFechaGerencial,
  opePulaLinhas,
  opeSubTotalizaCupom,
  opeFechaCupom,
  opeFechaVinculado,
  opeCancelaCupom,
  opeImprimePagamentos
};

enum TZuCliSiTefTipoRelatorio { trGerencial, trVinculado };

// Values asked of the fiscal printer (OnInfoECF).
enum TZuCliSiTefInfoECF { ineSubTotal, ineEstadoECF, ineTotalAPagar };

// How a field asked in the CliSiTef dialogue is to be read (OnObtemCampo, OnObtemCheque).
enum TZuCliSiTefCliSiTefOperacaoCampo { tcString, tcCurrency, tcCMC7, tcBarCode, tcSeguranca };

// The modal result that means "yes".
inline constexpr int mrYes = 6;

// Enumerator names as they appear in log lines and error texts ("opmOK", "opeAbreGerencial").
inline const char* EnumName(TZuCliSiTefOperacaoMensagem v) {
  static const char* const kNomes[] = {"opmOK",
                                       "opmYesNo",
                                       "opmYesNoCustom",
                                       "opmExibirMsgOperador",
                                       "opmRemoverMsgOperador",
                                       "opmExibirMsgCliente",
                                       "opmRemoverMsgCliente",
                                       "opmDestaqueVia",
                                       "opmExcept",
                                       "opmQRCode"};
  return static_cast<unsigned>(v) < sizeof kNomes / sizeof *kNomes ? kNomes[v] : "?";
}

inline const char* EnumName(TZuCliSiTefOperacaoECF v) {
  static const char* const kNomes[] = {"opeAbreGerencial",    "opeFechaGerencial", "opePulaLinhas",
                                       "opeSubTotalizaCupom", "opeFechaCupom",     "opeFechaVinculado",
                                       "opeCancelaCupom",     "opeImprimePagamentos"};
  return static_cast<unsigned>(v) < sizeof kNomes / sizeof *kNomes ? kNomes[v] : "?";
}

inline const char* EnumName(TZuCliSiTefTipoRelatorio v) {
  return v == trGerencial ? "trGerencial" : v == trVinculado ? "trVinculado" : "?";
}

inline const char* EnumName(TZuCliSiTefInfoECF v) {
  static const char* const kNomes[] = {"ineSubTotal", "ineEstadoECF", "ineTotalAPagar"};
  return static_cast<unsigned>(v) < sizeof kNomes / sizeof *kNomes ? kNomes[v] : "?";
}

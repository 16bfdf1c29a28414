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

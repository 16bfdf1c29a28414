// The fiscal-printer side of the TEF component. This service drives no fiscal printer: commands
// report success, questions get the answers of a free printer, and each receipt copy goes to the
// front end as it is produced.
#include "tef/DmSitef.h"

#include <cstdlib>

#include "tef/JsonWriter.h"
#include "tefcomponent/ZuCliSiTef.h"

void TDmSitef::ZuCliSiTefComandaECF(TZuCliSiTefOperacaoECF /*Operacao*/, TZuCliSiTefResp& /*Resp*/, int& RetornoECF) {
  RetornoECF = 1;
}

void TDmSitef::ZuCliSiTefComandaImpressao(int& RetornoImpressao, TZuCliSiTefResp& /*Resp*/, bool /*Cancelado*/) {
  RetornoImpressao = 1;
}

void TDmSitef::ZuCliSiTefComandaECFPagamento(const std::string& /*IndiceECF*/, Currency /*Valor*/, int& RetornoECF) {
  RetornoECF = 1;
}

void TDmSitef::ZuCliSiTefComandaECFAbreVinculado(const std::string& /*COO*/, const std::string& /*IndiceECF*/,
                                                 Currency /*Valor*/, int& RetornoECF) {
  RetornoECF = 1;
}

void TDmSitef::ZuCliSiTefComandaECFImprimeVia(TZuCliSiTefTipoRelatorio /*TipoRelatorio*/, int Via,
                                              const std::vector<std::string>& ImagemComprovante, int& RetornoECF) {
  RetornoECF = 1;
  try {
    JsonValue lines = JsonValue::Array();
    for (const std::string& line : ImagemComprovante) lines.Push(line);
    SendClientMessage(
        JsonValue::Object().Add("type", "receipt").Add("copy_number", Via).Add("data", std::move(lines)).Dump());
  } catch (...) {
    // A lost copy must not stop the transaction: the result carries every copy again.
  }
}

void TDmSitef::ZuCliSiTefInfoECF(TZuCliSiTefInfoECF Operacao, std::string& RetornoECF) {
  switch (Operacao) {
    case ineEstadoECF: {
      const TZuCliSiTefTipo gp = ZuCliSiTef->GPAtual();
      const TZuCliSiTefClass* engine = ZuCliSiTef->TEF();
      const bool notInitialised = engine == nullptr || !engine->Inicializado();
      RetornoECF = notInitialised && (gp == gpCliSiTef || gp == gpVeSPague) ? "R" : "L";
      break;
    }
    case ineSubTotal:
    case ineTotalAPagar: {
      // The value with two decimals and the regional separator, at least two integer digits.
      const long long cents = fValorTransacao.ToCents();
      const long long whole = std::llabs(cents) / 100, fraction = std::llabs(cents) % 100;
      std::string integer = std::to_string(whole);
      if (integer.size() < 2) integer.insert(0, 2 - integer.size(), '0');
      RetornoECF = (cents < 0 ? "-" : "") + integer + "," + (fraction < 10 ? "0" : "") + std::to_string(fraction);
      break;
    }
  }
}

void TDmSitef::ZuCliSiTefDepoisCancelarTransacoes(TZuCliSiTefRespostasPendentes& /*RespostasPendentes*/) {}

// The TEF component as this module sets it up: its fixed settings, its log file and the handlers
// behind every one of its events.
#include "tef/DmSitef.h"

#include "clisitef/ZuCliSiTefCliSiTef.h"
#include "platform/ServiceLog.h"
#include "tef/FileVersion.h"
#include "tef/PaymentRecord.h"
#include "tefcomponent/ZuCliSiTef.h"

void TDmSitef::CreateComponent() {
  std::string folder = fProgramFolder;
  // Adds a trailing slash so that the component folder and the "TEF/Pagamentos" path below join
  // correctly. An empty folder stays empty, which leaves both paths relative to the working
  // directory.
  if (!folder.empty() && folder.back() != '/') folder += '/';
  ZuCliSiTef = std::make_unique<TZuCliSiTef>(folder);
  // fTEFCliSiTef points into the engine that ZuCliSiTef creates, so it is only usable while
  // ZuCliSiTef lives. It has to be set here, before the NumeroDocumento callback below is assigned
  // through it.
  fTEFCliSiTef = &ZuCliSiTef->CriarEngine<TZuCliSiTefCliSiTef>();
  // The store must exist before the NumeroDocumento lambda can run, because the lambda
  // dereferences fPaymentRecords without checking it.
  fPaymentRecords = std::make_unique<TPaymentRecordStore>(folder + "TEF/Pagamentos");
  // Kept with the payment records, so that a fast restart never repeats a document number.
  fTEFCliSiTef->NumeroDocumento = [this](TDateTime momento) { return fPaymentRecords->NextDocument(momento); };

  // All settings below apply to the component object itself, not to the engine taken above.
  TZuCliSiTef& c = *ZuCliSiTef;
  c.Televenda = false;
  c.SetEsperaSTS(7);
  c.Identificacao().SetNomeAplicacao("Kelvra TEF Server");
  c.Identificacao().SetVersaoAplicacao(ServiceVersion());
  c.Identificacao().SetSoftwareHouse("Kelvra");
  c.Identificacao().SetRazaoSocial("Kelvra Sistemas");
  // Named once for the day the process starts; the component keeps writing there.
  c.SetArqLOG(PrepareTefLogFile(folder, FSessionList->CurrentTime()));

  using namespace std::placeholders;
  // Every handler is bound with this, so the component must not call events after this module is
  // destroyed. Each placeholder count matches the handler's parameter list: OnObtemCampo, for
  // example, forwards all eight arguments through _1 to _8.
  c.OnAguardaResp = std::bind(&TDmSitef::ZuCliSiTefAguardaResp, this, _1, _2, _3);
  c.OnExibeMsg = std::bind(&TDmSitef::ZuCliSiTefExibeMsg, this, _1, _2, _3);
  c.OnRestauraFocoAplicacao = std::bind(&TDmSitef::ZuCliSiTefRestauraFocoAplicacao, this, _1);
  c.OnComandaECF = std::bind(&TDmSitef::ZuCliSiTefComandaECF, this, _1, _2, _3);
  c.OnComandaImpressao = std::bind(&TDmSitef::ZuCliSiTefComandaImpressao, this, _1, _2, _3);
  c.OnComandaECFPagamento = std::bind(&TDmSitef::ZuCliSiTefComandaECFPagamento, this, _1, _2, _3);
  c.OnComandaECFAbreVinculado = std::bind(&TDmSitef::ZuCliSiTefComandaECFAbreVinculado, this, _1, _2, _3, _4);
  c.OnComandaECFImprimeVia = std::bind(&TDmSitef::ZuCliSiTefComandaECFImprimeVia, this, _1, _2, _3, _4);
  c.OnInfoECF = std::bind(&TDmSitef::ZuCliSiTefInfoECF, this, _1, _2);
  c.OnDepoisConfirmarTransacoes = std::bind(&TDmSitef::ZuCliSiTefDepoisConfirmarTransacoes, this, _1);
  c.OnAntesCancelarTransacao = std::bind(&TDmSitef::ZuCliSiTefAntesCancelarTransacao, this, _1);
  c.OnDepoisCancelarTransacoes = std::bind(&TDmSitef::ZuCliSiTefDepoisCancelarTransacoes, this, _1);
  c.OnMudaEstadoReq = std::bind(&TDmSitef::ZuCliSiTefMudaEstadoReq, this, _1);
  c.OnMudaEstadoResp = std::bind(&TDmSitef::ZuCliSiTefMudaEstadoResp, this, _1);
  c.OnExibeMenu = std::bind(&TDmSitef::ZuCliSiTefExibeMenu, this, _1, _2, _3, _4);
  c.OnObtemCampo = std::bind(&TDmSitef::ZuCliSiTefObtemCampo, this, _1, _2, _3, _4, _5, _6, _7, _8);
  c.OnObtemCheque = std::bind(&TDmSitef::ZuCliSiTefObtemCheque, this, _1, _2, _3, _4, _5, _6);
  c.OnObterSenha = std::bind(&TDmSitef::ZuCliSiTefObterSenha, this, _1, _2);
  c.OnExibeQRCode = std::bind(&TDmSitef::ZuCliSiTefExibeQRCode, this, _1);
}

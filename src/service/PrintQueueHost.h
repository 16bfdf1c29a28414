#pragma once
// The print queue as the service host runs it: started with the service, lent to DmSitef's print
// route while it runs, and taken back from the route before it is freed.
//
//   factories.createPrintQueue = [](TKelvraSiTefService& s, const std::string& program,
//                                    const std::string& printer, LogFunction log) {
//     return std::make_unique<TPrintQueueHost>(dm, program, printer, std::move(log));
//   };
#include <memory>
#include <string>

#include "printing/PrintQueue.h"
#include "service/KelvraSiTefService.h"
#include "tef/DmSitef.h"

class TPrintQueueHost : public TServicePrintQueue {
 public:
  // `dm` may be null (no print route); it must outlive this object.
  TPrintQueueHost(TDmSitef* dm, const std::string& program, const std::string& printer, LogFunction onLog)
      : fDm(dm),
        fQueue(std::make_unique<TPrintQueue>(program, printer, [onLog](const std::string& m) {
          if (onLog) onLog(m);
        })) {}
  ~TPrintQueueHost() override {
    if (fDm) fDm->SetPrintQueue(nullptr);
    fQueue.reset();
  }
  void Start() override {
    fQueue->Start();
    if (fDm) fDm->SetPrintQueue(fQueue.get());
  }

 private:
  TDmSitef* fDm;
  std::unique_ptr<TPrintQueue> fQueue;
};

#pragma once
// Exceptions raised by the TEF component. Messages are UTF-8 and are shown to the operator as
// they are, so they keep the component's own Portuguese wording.
//   throw EZuCliSiTefArquivo("Erro ao apagar o arquivo:\r\n" + nome);
#include <stdexcept>

class EZuCliSiTefErro : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The TEF manager did not answer in time.
class EZuCliSiTefGPNaoResponde : public EZuCliSiTefErro {
 public:
  using EZuCliSiTefErro::EZuCliSiTefErro;
};

// An operation needs an initialised engine.
class EZuCliSiTefGPNaoInicializado : public EZuCliSiTefErro {
 public:
  using EZuCliSiTefErro::EZuCliSiTefErro;
};

// The manager's status file does not belong to the request.
class EZuCliSiTefSTSInvalido : public EZuCliSiTefErro {
 public:
  using EZuCliSiTefErro::EZuCliSiTefErro;
};

// A file is missing, cannot be renamed or cannot be deleted.
class EZuCliSiTefArquivo : public EZuCliSiTefErro {
 public:
  using EZuCliSiTefErro::EZuCliSiTefErro;
};

// A fiscal-printer command failed.
class EZuCliSiTefECF : public EZuCliSiTefErro {
 public:
  using EZuCliSiTefErro::EZuCliSiTefErro;
};

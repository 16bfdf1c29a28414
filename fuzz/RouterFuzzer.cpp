// The request router with every route handler behind it: one client message per input, from a
// connection that records the replies. The TEF component runs without a CliSiTef library, so
// any call into it fails at once and the handlers' own reading of the message is what runs.
// A session with the identifier below is always open, so routes that need one are reached.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/IniFile.h"
#include "tef/DmSitef.h"
#include "websocket/ClientConnection.h"

namespace {

constexpr char kSession[] = "6F9619FF-8B86-4011-B42D-00C04FC964FF";

class TRecordingConnection : public TClientConnection {
 public:
  // No further client message: a handler that asks for one sees the connection end.
  void DecodeWebSocketFrame(std::string&) override { throw std::runtime_error("connection closed"); }
  void DecodeWebSocketFrameUntil(std::string& text, std::chrono::steady_clock::time_point) override {
    DecodeWebSocketFrame(text);
  }
  void SendClientMessage(const std::string& msg) override { sent.push_back(msg); }
  bool WaitForData(std::chrono::milliseconds) override { return true; }
  bool Connected() const override { return true; }
  std::vector<std::string> sent;
};

struct TRouterUnderTest {
  TRouterUnderTest() {
    folder = std::filesystem::temp_directory_path() / ("kelvra-fuzz-router-" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder);
    ini = std::make_unique<IniFile>((folder / "SvcKelvraSiTef.ini").string());
    ini->WriteString("security", "jwt_secret", "fuzz-key-with-at-least-32-characters");
    dm = std::make_unique<TDmSitef>(folder.string(), *ini, nullptr);
    dm->SetSleeper([](std::chrono::milliseconds) {});
  }
  ~TRouterUnderTest() {
    dm.reset();
    std::error_code ec;
    std::filesystem::remove_all(folder, ec);
  }
  std::filesystem::path folder;
  std::unique_ptr<IniFile> ini;
  std::unique_ptr<TDmSitef> dm;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static TRouterUnderTest router;
  TDmSitef& dm = *router.dm;
  if (!dm.SessionList().GetSession(kSession))
    dm.SessionList().AddItem(kSession, dm.SessionList().ExpirationFromNow(), nullptr);
  TRecordingConnection conn;
  try {
    dm.RouteTargeting(std::string(reinterpret_cast<const char*>(data), size), conn);
  } catch (const std::exception&) {
    // JSON that is not an object, or a handler's read of a next message: the server closes
    // that connection
  }
  dm.MessagePassEnded();
  return 0;
}

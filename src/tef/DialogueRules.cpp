/*
 * Rules for the operator dialogue that need no TEF component. Menu answers are matched
 * case-insensitively in the Windows-1252 code page. Incoming front-end messages are classed as an
 * answer, a cancel request or something to drop, according to the outstanding prompt.
 * Cancel-dialog results are mapped to what happens to the pending cancel.
 */
#include "tef/DialogueRules.h"

#include "platform/Cp1252.h"
#include "tef/RequestText.h"

namespace {

// Lower case in the ANSI code page, which is where menu lines come from.
std::string LowerAnsi(const std::string& utf8) {
  // Converted first so that each accented letter is one byte to shift.
  std::string text = Utf8ToCp1252(utf8);
  for (char& ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    // The code page's accented capitals lie 0x20 below their lower-case forms, like ASCII; 0xD7 in
    // that range is skipped because it is not a letter.
    if ((c >= 'A' && c <= 'Z') || (c >= 0xC0 && c <= 0xDE && c != 0xD7)) {
      ch = static_cast<char>(c + 0x20);
    } else if (c == 0x8A || c == 0x8C || c == 0x8E) {
      ch = static_cast<char>(c + 0x10);
    } else if (c == 0x9F) {
      ch = static_cast<char>(0xFF);
    }
  }
  return text;
}

}  // namespace

const char* FieldOperationName(TZuCliSiTefCliSiTefOperacaoCampo operation) {
  switch (operation) {
    case tcString: return "string";
    case tcCurrency: return "currency";
    case tcCMC7: return "cmc7";
    case tcBarCode: return "barcode";
    case tcSeguranca: return "segurança";
  }
  // A value outside the enumeration is reported as "string".
  return "string";
}

int FindMenuOption(const std::vector<std::string>& options, const std::string& response) {
  // Only the answer is trimmed; each option is compared as it stands, apart from case.
  const std::string wanted = TrimBlanks(response);
  if (wanted.empty()) return -1;
  const std::string key = LowerAnsi(wanted);
  // A whole-option match wins over a code match, so "2" picks an option whose full text is "2"
  // before one coded "2:...".
  for (size_t i = 0; i < options.size(); ++i)
    if (LowerAnsi(options[i]) == key) return static_cast<int>(i);
  // The library only wants the code in front of ":", so a front end may answer with it alone.
  for (size_t i = 0; i < options.size(); ++i) {
    const size_t colon = options[i].find(':');
    if (colon != std::string::npos && LowerAnsi(options[i].substr(0, colon)) == key) return static_cast<int>(i);
  }
  return -1;
}

TCancelAnswer CancelAnswerOf(int modalResult) {
  if (modalResult == mrYes) return TCancelAnswer::Confirmed;
  // A modal result of 0 means no option was chosen, so the cancel stays requested; any other
  // value, such as 7, withdraws it.
  if (modalResult == 0) return TCancelAnswer::Standing;
  return TCancelAnswer::Withdrawn;
}

namespace {

const char* AnswerType(TPromptKind prompt) {
  switch (prompt) {
    case TPromptKind::Confirmation: return "confirmation";
    case TPromptKind::Question: return "question";
    case TPromptKind::Menu: return "menu";
    case TPromptKind::Collect: return "collect";
  }
  // Reached only for a value outside the enumeration; the empty text then matches no sent type.
  return "";
}

}  // namespace

TClientMessageUse UseAtPrompt(TPromptKind prompt, const std::string& route, const std::optional<std::string>& type) {
  if (route == "/transaction/cancel") return TClientMessageUse::CancelRequest;
  if (route != "/transaction") return TClientMessageUse::Drop;
  // A missing type counts as an answer: the prompt itself reports the absent member.
  if (!type || *type == AnswerType(prompt)) return TClientMessageUse::Answer;
  // A confirmation and a question share their answers: an acknowledgement, or an option chosen.
  const bool yesNo = prompt == TPromptKind::Confirmation || prompt == TPromptKind::Question;
  // For example, a Confirmation prompt accepts type "question"; a Menu prompt given "collect"
  // drops it.
  if (yesNo && (*type == "confirmation" || *type == "question")) return TClientMessageUse::Answer;
  return TClientMessageUse::Drop;
}

TClientMessageUse UseWhileLibraryWaits(const std::string& route, const std::optional<std::string>& type) {
  // Both "/transaction/cancel" and any other route qualify; a "/transaction" request typed
  // cancellation is dropped here.
  if (type && *type == "cancellation" && route != "/transaction") return TClientMessageUse::CancelRequest;
  return TClientMessageUse::Drop;
}

#pragma once
// Small rules of the operator dialogue that do not need the data module.
//
//   FieldOperationName(tcSeguranca)                       -> "segurança"
//   FindMenuOption({"1:Credito", "2:Debito"}, " 2:DEBITO ") -> 1
//   FindMenuOption({"1:Credito", "2:Debito"}, "2")          -> 1
//   CancelAnswerOf(7)                                       -> TCancelAnswer::Withdrawn
//   UseAtPrompt(TPromptKind::Question, "/transaction", "question")   -> TClientMessageUse::Answer
//   UseAtPrompt(TPromptKind::Question, "/pinpad/status", "status")   -> TClientMessageUse::Drop
//   UseWhileLibraryWaits("/transaction/cancel", "cancellation")       -> TClientMessageUse::CancelRequest
//   UseWhileLibraryWaits("/transaction", "question")                  -> TClientMessageUse::Drop
#include <optional>
#include <string>
#include <vector>

#include "tefcomponent/ZuCliSiTefTipos.h"

// The "field_operation" text of a collect prompt.
const char* FieldOperationName(TZuCliSiTefCliSiTefOperacaoCampo operation);

// Index of the option chosen by a menu answer, compared without surrounding blanks and without
// regard to letter case (accented letters included): the first option equal to the answer, else
// the first option whose code (the text before its first ":") equals it; -1 when none does, or
// when the answer is blank.
int FindMenuOption(const std::vector<std::string>& options, const std::string& response);

// What the operator's answer to "Deseja realmente cancelar esta operação?" does to the cancel.
enum class TCancelAnswer {
  Confirmed,  // "Sim": the prompt answers the library with a cancel
  Withdrawn,  // "Não" (or "Reimprimir"): the prompt is put again, or goes back when asked to
  Standing,   // no option chosen (timeout, acknowledgement, a cancel request): the cancel stays
};
TCancelAnswer CancelAnswerOf(int modalResult);

// The prompt a front end is asked to answer.
enum class TPromptKind { Confirmation, Question, Menu, Collect };

// What the dialogue does with a message the front end sent during a transaction.
enum class TClientMessageUse {
  Answer,         // answers the prompt being asked
  CancelRequest,  // asks to cancel the running transaction
  Drop,           // answers nothing: dropped with a log line (at a prompt, the wait goes on)
};

// A message read while a prompt waits for its answer. Only a "/transaction" message of the
// prompt's own kind answers it (a confirmation and a question take each other's answers); a second transaction
// request, an answer of another kind and any other route answer nothing. A "/transaction" message
// without `type` counts as an answer, so that the prompt reports the missing member.
TClientMessageUse UseAtPrompt(TPromptKind prompt, const std::string& route, const std::optional<std::string>& type);

// A message read while the library waits and no prompt is outstanding. It arrived before any
// prompt it could answer, so it never becomes an answer: a cancellation is a cancel request
// (unless it is a "/transaction" request, which cancels an earlier payment), anything else is
// dropped.
TClientMessageUse UseWhileLibraryWaits(const std::string& route, const std::optional<std::string>& type);

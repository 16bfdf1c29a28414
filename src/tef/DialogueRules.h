#pragma once
// Small rules of the operator dialogue that do not need the data module.
//
//   FieldOperationName(tcSeguranca)                       -> "segurança"
//   FindMenuOption({"1:Credito", "2:Debito"}, " 2:DEBITO ") -> 1
//   FindMenuOption({"1:Credito", "2:Debito"}, "2")          -> 1
//   CancelAnswerOf(7)                                       -> TCancelAnswer::Withdrawn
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

#pragma once
// Small rules of the operator dialogue that do not need the data module.
//
//   FieldOperationName(tcSeguranca)                       -> "segurança"
//   FindMenuOption({"1:Credito", "2:Debito"}, " 2:DEBITO ") -> 1
#include <string>
#include <vector>

#include "tefcomponent/ZuCliSiTefTipos.h"

// The "field_operation" text of a collect prompt.
const char* FieldOperationName(TZuCliSiTefCliSiTefOperacaoCampo operation);

// Index of the first option equal to the answer without surrounding blanks, ignoring letter case
// (accented letters included); -1 when none is, or when the answer is blank.
int FindMenuOption(const std::vector<std::string>& options, const std::string& response);

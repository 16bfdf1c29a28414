#pragma once
// How subsystems below the service host write to the daily service log: the host hands them its
// GravaLog as a LogFunction. Returns false when the line could not be written; never throws.
#include <functional>
#include <string>

using LogFunction = std::function<bool(const std::string&)>;

/*
 * Turns the words of the command line into a TPdfPrintArgs and a comma-separated print-settings
 * string into CUPS option pairs. ParsePdfPrintArgs reads the words once, taking each option's
 * value through valueOf, and then checks that the options fit either preview mode or print mode.
 * PrintSettingsToCupsOptions splits on commas and runs each item through Trim and Lower before
 * matching it. Any bad input throws EPdfPrintUsage or EPrintSettingsRefused, which main turns into
 * exit codes.
 */
#include "PdfPrintArgs.h"

#include <cctype>

namespace {

std::string Trim(const std::string& s) {
  size_t b = 0, e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
  return s.substr(b, e - b);
}

std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Allowing at most five digits keeps stoi below 100000, so it cannot overflow. Signs and spaces
// are refused, and leading zeros are accepted: "00058" gives 58, while "0" fails the <= 0 test.
int PositiveNumber(const std::string& option, const std::string& text) {
  if (text.empty() || text.size() > 5 || text.find_first_not_of("0123456789") != std::string::npos ||
      std::stoi(text) <= 0)
    throw EPdfPrintUsage("a opção " + option + " exige um número inteiro positivo: " + text);
  return std::stoi(text);
}

}  // namespace

TPdfPrintArgs ParsePdfPrintArgs(const std::vector<std::string>& args) {
  TPdfPrintArgs a;
  bool hasFile = false;
  // Moves i onto the value, so the loop's own ++i then lands on the next option. Two calls in a
  // row, as -preview makes, take two words.
  auto valueOf = [&](size_t& i) -> const std::string& {
    if (i + 1 >= args.size()) throw EPdfPrintUsage("a opção " + args[i] + " exige um valor");
    return args[++i];
  };
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // An option given twice keeps its last value.
    if (arg == "-print-to") {
      a.printer = valueOf(i);
    } else if (arg == "-print-settings") {
      a.printSettings = valueOf(i);
      a.hasPrintSettings = true;
    } else if (arg == "-data-dir") {
      a.dataDir = valueOf(i);
    } else if (arg == "-silent") {
      a.silent = true;
    } else if (arg == "-exit-when-done") {
      a.exitWhenDone = true;
    } else if (arg == "-preview" || arg == "--preview") {
      a.previewLayout = valueOf(i);
      a.previewPng = valueOf(i);
      // Empty values are refused here because an empty previewLayout would make Preview() false
      // and send the run into print mode.
      if (a.previewLayout.empty() || a.previewPng.empty()) throw EPdfPrintUsage("-preview exige LEIAUTE e IMAGEM.png");
    } else if (arg == "-paper-mm") {
      a.paperMm = PositiveNumber(arg, valueOf(i));
    } else if (arg == "-dpi") {
      a.dpi = PositiveNumber(arg, valueOf(i));
    } else if (!arg.empty() && arg[0] == '-') {
      throw EPdfPrintUsage("opção desconhecida: " + arg);
    } else {
      if (hasFile) throw EPdfPrintUsage("mais de um arquivo: " + arg);
      a.file = arg;
      hasFile = true;
    }
  }
  // This is checked before the printer requirement, so in preview mode -print-to is optional.
  if (a.Preview()) {
    if (hasFile) throw EPdfPrintUsage("-preview não imprime arquivo: " + a.file);
    return a;
  }
  if (a.printer.empty()) throw EPdfPrintUsage("falta -print-to com o nome da impressora");
  if (!hasFile || a.file.empty()) throw EPdfPrintUsage("falta o arquivo PDF");
  return a;
}

std::vector<std::pair<std::string, std::string>> PrintSettingsToCupsOptions(const std::string& settings) {
  std::vector<std::pair<std::string, std::string>> options;
  size_t start = 0;
  // Using <= gives one more pass after the last comma. An empty string and a trailing comma both
  // yield an empty item, which is skipped. For example, " NoScale , 2X" gives print-scaling=none
  // and copies=2.
  while (start <= settings.size()) {
    size_t comma = settings.find(',', start);
    if (comma == std::string::npos) comma = settings.size();
    const std::string item = Lower(Trim(settings.substr(start, comma - start)));
    start = comma + 1;
    if (item.empty()) continue;
    if (item == "noscale") options.emplace_back("print-scaling", "none");
    else if (item == "fit") options.emplace_back("print-scaling", "fit");
    else if (item == "shrink") options.emplace_back("print-scaling", "auto-fit");
    else if (item == "portrait") options.emplace_back("orientation-requested", "3");
    else if (item == "landscape") options.emplace_back("orientation-requested", "4");
    else if (item.size() >= 2 && item.back() == 'x' && item.size() <= 4 &&
             item.find_first_not_of("0123456789") == item.size() - 1 && item[0] != '0')
      options.emplace_back("copies", item.substr(0, item.size() - 1));
    else
      throw EPrintSettingsRefused("configuração de impressão não suportada: " + item);
  }
  return options;
}

// The layout language, drawn on a preview surface as a receipt would be.
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "printing/GDIPrinter.h"
#include "printing/LayoutParser.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  TGDIPrinter printer("fuzz");
  printer.BeginPreview(384);
  TLayoutParser parser(printer);
  try {
    parser.ParseXML(std::string(reinterpret_cast<const char*>(data), size));
  } catch (const std::exception&) {
    // refused layout: what was drawn before stays drawn
  }
  printer.EndPreview();
  return 0;
}

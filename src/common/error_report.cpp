#include "common/error_report.h"

#include <cstdio>
#include <vector>

namespace parvelin {

std::string error_report_text(const Error& error) {
  std::string text = "Error: " + error.message() + "\n";
  std::vector<std::string> causes;
  for (const Error* c = error.cause(); c != nullptr; c = c->cause()) causes.push_back(c->message());
  if (causes.empty()) return text;
  text += "\nCaused by:\n";
  for (size_t i = 0; i < causes.size(); ++i) {
    std::string prefix;
    std::string continuation;
    if (causes.size() == 1) {
      prefix = continuation = "    ";
    } else {
      char buf[32];
      std::snprintf(buf, sizeof buf, "%5zu: ", i);
      prefix = buf;
      continuation = "       ";
    }
    std::string line = prefix;
    for (char ch : causes[i]) {
      line += ch;
      if (ch == '\n') line += continuation;
    }
    text += line + "\n";
  }
  return text;
}

}  // namespace parvelin

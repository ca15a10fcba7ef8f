// How a program that ends with an error shows it on standard error: "Error: <message>", then,
// when the error has causes, a "Caused by:" block with one entry per cause (numbered when there
// are several), later lines of a cause indented under its first.
#pragma once

#include <string>

#include "common/error.h"

namespace parvelin {

std::string error_report_text(const Error& error);

}  // namespace parvelin

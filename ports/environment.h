// SPDX-License-Identifier: MIT
// The process's own environment as the line library reads it: "Testen"
// gives the library the port to open as TAMIX_COM1 of this process alone,
// and takes the old value back at once.
#pragma once

#include <optional>
#include <string>

namespace ports {

std::optional<std::string> variable(const char *name);
// nullopt removes it.
void setVariable(const char *name, const std::optional<std::string> &value);

} // namespace ports

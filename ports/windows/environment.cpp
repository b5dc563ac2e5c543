// SPDX-License-Identifier: MIT
// The C runtime's copy, which the library's getenv reads, and the process's
// own, which a program started from here would inherit, kept alike.
#include "environment.h"

#include <cstdlib>
#include <windows.h>

namespace ports {

std::optional<std::string> variable(const char *name)
{
    const char *value = std::getenv(name);
    return value ? std::optional<std::string>(value) : std::nullopt;
}

void setVariable(const char *name, const std::optional<std::string> &value)
{
    _putenv_s(name, value ? value->c_str() : "");
    SetEnvironmentVariableA(name, value ? value->c_str() : nullptr);
}

} // namespace ports

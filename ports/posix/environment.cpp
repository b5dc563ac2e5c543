// SPDX-License-Identifier: MIT
#include "environment.h"

#include <cstdlib>

namespace ports {

std::optional<std::string> variable(const char *name)
{
    const char *value = std::getenv(name);
    // A null pointer must not reach std::string; a variable set but empty still counts as set.
    return value ? std::optional<std::string>(value) : std::nullopt;
}

void setVariable(const char *name, const std::optional<std::string> &value)
{
    // nullopt removes the name, so variable() then returns nullopt, not "".
    if (value)
        setenv(name, value->c_str(), 1);
    else
        unsetenv(name);
}

} // namespace ports

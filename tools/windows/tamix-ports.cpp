// SPDX-License-Identifier: MIT
// tamix-ports: the COM ports of this machine, and COM1 and COM2 on them.

#include "console.h"
#include "portstool.h"

#include <iostream>

int main()
{
    const int columns = console::columns();
    console::routeOutput();
    const std::vector<std::string> arguments = console::arguments();
    const tamix::PortsToolContext context{{tamix::userPortFile(), tamix::systemPortFile()},
                                          console::readLine, columns};
    const int status = tamix::runPortsTool(arguments, context, std::cout, std::cerr);
    std::cout.flush();
    return status;
}

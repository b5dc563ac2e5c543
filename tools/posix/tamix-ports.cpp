// SPDX-License-Identifier: MIT
// tamix-ports: the serial devices of this machine, and COM1 and COM2 on them.

#include "portsask.h"
#include "portstool.h"

#include <csignal>
#include <iostream>
#include <sys/ioctl.h>
#include <unistd.h>

int main(int argc, char *argv[])
{
    // A file size limit then fails the write with a message instead of
    // killing the tool.
    std::signal(SIGXFSZ, SIG_IGN);
    const std::vector<std::string> arguments(argv + 1, argv + argc);
    tamix::PortsToolContext context{{tamix::userPortFile(), tamix::systemPortFile()}, {}, {}};
    context.readLine = [] { return tamix::readAnswer(stdin); };
    // --ask breaks its lines at a terminal's width.
    winsize size{};
    if (isatty(STDOUT_FILENO) && ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0)
        context.columns = size.ws_col;
    return tamix::runPortsTool(arguments, context, std::cout, std::cerr);
}

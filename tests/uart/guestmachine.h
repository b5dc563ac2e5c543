// SPDX-License-Identifier: MIT
// What a test program needs to run as the init process of an emulated PC:
// the file systems a program expects, a way to talk to the host over the
// console, and a power-off that tells the host how the run ended.
#pragma once

#include <initializer_list>
#include <string>
#include <vector>

namespace guest {

// Mounts /proc, /sys and a devtmpfs on /dev, makes /tmp and /run/lock, and
// sets the environment for the offscreen window.
void prepareMachine();

// Waits for the host's next line on the console; powers off when it is gone.
std::string waitForHost();

// Reports "STEP name detail" and waits for the host to answer.
void step(const std::string &name, const std::string &detail = {});

// Runs a program to its end and prints each line of its output (stdout
// and stderr together) as "prefix line", then "prefix exit N". Returns N.
int runAndReport(const std::string &prefix, const std::vector<std::string> &argv);

// The same for a program that runs beside the test (tamix-ports --watch):
// started at once, its lines printed as they come. Returns the id to stop it by.
int startReporting(const std::string &prefix, const std::vector<std::string> &argv);

// Sends SIGINT to a program startReporting() started, as Ctrl+C would, and
// waits for its "prefix exit N".
void stopReporting(int id);

// Loads the kernel modules /lib/modules/NAME.ko in the order given (each
// after those it depends on); a module that does not load fails the run.
void loadModules(std::initializer_list<const char *> names);

// Sends this program's stderr to a file from now on, so that the library's
// messages can be counted; false if that cannot be done.
bool captureStderr();

// Prints each line written to stderr since the last call as "ERR line".
void printStderr();

// Ends the run: QEMU leaves with (code << 1) | 1.
[[noreturn]] void powerOff(int code);

} // namespace guest

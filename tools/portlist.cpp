// SPDX-License-Identifier: MIT
#include "portlist.h"

#include <algorithm>

namespace tamix {

std::string arrivalLine(const PortInfo &port)
{
    std::string line = "angesteckt: " + port.device;
    // Both extras are optional: a port with neither fixed name nor facts gives just "angesteckt:
    // COM5".
    if (!port.fixedName.empty())
        line += " (" + port.fixedName + ")";
    if (!port.facts.empty())
        line += ": " + port.facts;
    return line;
}

std::string removalLine(const PortInfo &port)
{
    return "entfernt: " + port.device;
}

PortChanges comparePorts(const std::vector<PortInfo> &before, const std::vector<PortInfo> &now)
{
    // Only the device name counts, so a port whose facts or state alone changed lands in neither
    // list.
    const auto in = [](const std::vector<PortInfo> &ports, const PortInfo &port) {
        return std::any_of(ports.begin(), ports.end(),
                           [&](const PortInfo &other) { return other.device == port.device; });
    };
    PortChanges changes;
    for (const PortInfo &port : now)
        if (!in(before, port))
            changes.arrived.push_back(port);
    for (const PortInfo &port : before)
        if (!in(now, port))
            changes.removed.push_back(port);
    return changes;
}

int watchPorts(const WatchPlatform &platform, std::optional<std::chrono::milliseconds> limit,
               std::ostream &out)
{
    using Clock = std::chrono::steady_clock;
    // Without a limit the end is a time the clock never reaches; a limit of zero returns 1 before
    // any wait.
    const Clock::time_point end = limit ? Clock::now() + *limit : Clock::time_point::max();
    // The baseline: ports already there at the start are not reported.
    std::vector<PortInfo> ports = platform.list();
    bool changed = false;
    for (;;) {
        const Clock::time_point now = Clock::now();
        if (now >= end)
            return changed ? 0 : 1;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - now);
        // The cast to milliseconds rounds down, so 0.4 ms left would become a wait of 0 and the
        // loop would spin; the added millisecond carries the wait past the end.
        Woken woken = platform.wait(std::min(platform.poll, left + std::chrono::milliseconds(1)));
        // The rest of a burst of events, so that the list is read once the
        // device is complete.
        for (Clock::time_point quiet = Clock::now() + platform.settle;
             woken == Woken::Event && Clock::now() < quiet;)
            woken =
                platform.wait(std::chrono::duration_cast<std::chrono::milliseconds>(quiet - Clock::now()) +
                              std::chrono::milliseconds(1));
        // Checked after both waits, so Ctrl+C during the settling counts too; it gives 130 even
        // when changes were already printed.
        if (woken == Woken::Interrupted)
            return 130;
        std::vector<PortInfo> current = platform.list();
        const PortChanges changes = comparePorts(ports, current);
        for (const PortInfo &port : changes.removed)
            out << removalLine(port) << "\n";
        for (const PortInfo &port : changes.arrived)
            out << arrivalLine(port) << "\n";
        out.flush();
        changed = changed || !changes.empty();
        // The new reading becomes the baseline, so each change is printed once.
        ports = std::move(current);
    }
}

} // namespace tamix

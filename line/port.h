// The kinds of port the line library can drive, behind one small interface.
#pragma once

#include <memory>
#include <string>

namespace tamix {

class Port
{
public:
    virtual ~Port() = default;

    // Each returns false when the port is lost and must be closed.
    virtual bool setDtr(bool on) = 0;
    virtual bool setRts(bool on) = 0;
    virtual bool setBreak(bool on) = 0;
};

// A port that always opens and keeps its levels in memory.
class VirtualPort final : public Port
{
public:
    bool setDtr(bool on) override;
    bool setRts(bool on) override;
    bool setBreak(bool on) override;

private:
    bool dtr = false;
    bool rts = false;
    bool brk = false;
};

// Opens a real terminal device. On failure returns nullptr and puts the
// cause, with a hint for the user where there is one, into whyNot.
std::unique_ptr<Port> openSerialPort(const std::string &label, const std::string &device,
                                     std::string &whyNot);

} // namespace tamix

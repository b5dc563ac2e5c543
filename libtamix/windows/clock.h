// SPDX-License-Identifier: MIT
// The performance counter's arithmetic, apart from the system's calls so
// that a test can check it with any count on any system.
#pragma once

namespace tamix::platform {

// A count of the performance counter as microseconds. The whole seconds and
// the rest are converted apart: count * 1000000 in one step would overflow
// 64 bits after about 10 days of uptime at the usual 10 MHz.
constexpr long long countsToMicros(long long count, long long perSecond)
{
    return count / perSecond * 1000000LL + count % perSecond * 1000000LL / perSecond;
}

} // namespace tamix::platform

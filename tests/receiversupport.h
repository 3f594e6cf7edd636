#ifndef VARELON_RECEIVERSUPPORT_H
#define VARELON_RECEIVERSUPPORT_H

// A video receiver for the tests: on a port of its own, on the test's clock, started
// without its start line on standard output.

#include "GroundReceiver.h"

#include <iostream>
#include <memory>
#include <sstream>

namespace testsupport {

inline std::unique_ptr<GroundReceiver> started_receiver(quint16 port, const uint64_t &now)
{
    auto rx = std::make_unique<GroundReceiver>(nullptr, port);
    rx->set_clock([&now] { return now; });
    std::ostringstream discard;
    auto *old = std::cout.rdbuf(discard.rdbuf());
    rx->start();
    std::cout.rdbuf(old);
    return rx;
}

} // namespace testsupport

#endif // VARELON_RECEIVERSUPPORT_H

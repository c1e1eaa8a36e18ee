#include "Transport.h"

#include "NetTransport.h"
#include "TtyTransport.h"

namespace varlo::serial {

std::unique_ptr<Transport> MakeTransport(const std::string& name, const NetTimeouts& timeouts) {
  if (IsNetworkName(name)) return std::make_unique<NetTransport>(name, timeouts);
  // Nothing is opened here; the caller's Open() reports any failure.
  return std::make_unique<TtyTransport>(name);
}

}  // namespace varlo::serial

#include "wire/ws_client_stream.h"

namespace kolv::wire {

std::shared_ptr<WsState> makeTlsWsState() {
  return std::make_shared<wsstream::StreamState<true>>();
}

}  // namespace kolv::wire

#include "wire/ws_client_stream.h"

namespace kolv::wire {

std::shared_ptr<WsState> makePlainWsState() {
  return std::make_shared<wsstream::StreamState<false>>();
}

}  // namespace kolv::wire

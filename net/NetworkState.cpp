// The network-state object (see NetworkState.h).
#include "net/NetworkState.h"

NetworkState* NetworkState::GetInstance() {
  static NetworkState* instance = new NetworkState;
  return instance;
}

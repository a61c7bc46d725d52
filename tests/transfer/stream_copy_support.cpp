// Every transfer test runs with the stream copy installed, as the core main
// installs it at start-up: file copies and moves carry alternate streams.
#include "transfer/osfile.h"

namespace {

[[maybe_unused]] const bool g_installed = [] {
  install_stream_copy();
  return true;
}();

}  // namespace

// The hand-over of the master key as a device that holds the transfer key
// can drive it: each dictionary of the input (a bencoded list of them, or
// one dictionary) arrives on a request of its own at a transfer object, in
// order. What the object told its delegate is kept for the target's checks.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "crypto/SyncSecret.h"
#include "foundation/bencoding.h"
#include "identity/SyncTransferSecret.h"
#include "runtime/CoreLock.h"
#include "sync/SyncTcpReq.h"
#include "tests/fuzz/fuzz_support.h"

namespace fuzz {

struct TransferRun : SyncTransferSecretDelegate {
  int32_t OnSecretReceived(SyncTransferSecret* t, const qstring& secret, const qstring& data) override {
    CHECK(t == transfer.get());
    CHECK(secret.size() <= SyncTransferSecret::kMaxText && data.size() <= SyncTransferSecret::kMaxText);
    secrets++;
    return 0;
  }
  void OnTransferError(SyncTransferSecret*, int32_t code) override {
    CHECK(code == 0 || code == 3 || code == 301);
    codes.push_back(code);
  }

  // Runs the input against a new object; `sending` makes it the side that
  // holds the key. Returns the commands delivered ("" for none).
  std::vector<std::string> Run(const uint8_t* data, size_t size, bool sending) {
    transfer = SyncTransferSecret::CreateWithNewKey(this);
    CHECK(transfer);
    if (sending) transfer->SendSecret(SyncSecret::GenerateMaster(), "ms");
    BencEntity input;
    std::vector<std::string> commands;
    const char* text = reinterpret_cast<const char*>(data);
    if (!input.parse(text, text + size)) return commands;
    const int64_t count = input.is_list() ? input.list_size() : 1;
    for (int64_t i = 0; i < count; i++) {
      BencEntity message;
      message.copy_from(input.is_list() ? *input.list_at(i) : input);
      size_t n = 0;
      const char* m = message.is_dict() ? message.get_bytes("m", &n) : nullptr;
      commands.push_back(m ? std::string(m, n) : std::string());
      auto* request = new SyncTcpReq;
      {
        CoreLock lock;
        transfer->OnMessage(request, message);
      }
      delete request;
    }
    return commands;
  }

  std::shared_ptr<SyncTransferSecret> transfer;
  int secrets = 0;
  std::vector<int32_t> codes;
};

}  // namespace fuzz

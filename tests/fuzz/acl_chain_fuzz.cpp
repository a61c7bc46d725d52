// Certificate chains come from peers in the TLS handshake of a managed
// folder and are checked against the folder's list on the network thread.
// The input is a chain of DER certificates (two length bytes before each);
// the check must end, without reading past any certificate, and refuse a
// chain that does not start at the folder's root.
// fuzz-max-len: 32768
// fuzz-runs: 20000
#include <cstdint>
#include <memory>

#include "crypto/X509Cert.h"
#include "identity/FolderACL.h"
#include "tests/fuzz/fuzz_acl_list.h"
#include "tests/fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz_acl::FixedList& fixed = fuzz_acl::fixed();
  fuzz::Input in(data, size);
  CertificateChain chain;
  // The first byte may put the folder's own root on top.
  if (in.byte() & 1) chain.push_back(fixed.root);
  while (!in.done() && chain.size() < 12) {
    std::string der = in.bytes(in.u16());
    chain.push_back(std::make_shared<X509SyncCertificate>(reinterpret_cast<const uint8_t*>(der.data()), der.size()));
  }
  bool passed = fixed.acl->CheckCertificatesChain(chain);
  if (passed) {
    CHECK(!chain.empty());
    CHECK(ACLTable::Key(chain.front()->GetIssuerId()) == ACLTable::Key(fixed.root->GetSubjectId()));
  }
  return 0;
}

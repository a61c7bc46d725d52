// The folder access list of a managed folder as a merge uses it: its hash,
// who may take part, and the exchange of its entries in their dictionary
// form. The access list itself lives in the identity layer above this one and
// implements this interface; a folder passes it to its merges.
#pragma once

#include <cstdint>
#include <vector>

#include "foundation/templates.h"

class BencEntity;

class MergeAccessList {
 public:
  virtual ~MergeAccessList() = default;

  // The list's hash as sent in "acl_hash".
  virtual Vector<uint8_t> GetHash() const = 0;
  // The user holds a valid access entry.
  virtual bool HasValidAccess(const Vector<uint8_t>& user_id) const = 0;
  // Appends {"id", "hash"} for every entry, in list order, to `list`.
  virtual void GetNodes(BencEntity& list) const = 0;
  // Compares a peer's node list with the local entries: the ids to ask for
  // (missing here or with another hash) and the dictionary forms of local
  // entries whose id the peer's list lacks (appended to the list `to_send`).
  virtual void CompareNodes(const BencEntity& nodes, std::vector<Vector<uint8_t>>& wanted,
                            BencEntity& to_send) const = 0;
  // Appends the dictionary form of the entry of every id in `ids` to `out`.
  virtual void GetEntries(const BencEntity& ids, BencEntity& out) const = 0;
  // Takes a peer's entries in for this side's role; false when the list
  // refuses the batch. Local entries found newer than received ones are
  // appended (dictionary form) to `newer`.
  virtual bool ProcessEntries(const BencEntity& entries, bool requester, BencEntity& newer) = 0;
};

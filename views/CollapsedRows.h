// Which rows of one detail tree of one session the user has collapsed or opened, kept across rebuilds.
#pragma once
#include <unordered_set>

#include "views/RowKey.h"

// Rows start in one state (the call trees open, the bottom-up tree closed below its functions);
// only the rows the user has turned the other way are remembered.
class CollapsedRows {
 public:
  explicit CollapsedRows(bool start_collapsed = false) : _start_collapsed(start_collapsed) {}

  bool collapsed(const RowKey& k) const { return _start_collapsed != (_turned.count(k) > 0); }
  void set(const RowKey& k, bool collapsed) {
    if (collapsed == _start_collapsed)
      _turned.erase(k);
    else
      _turned.insert(k);
  }
  bool start_collapsed() const { return _start_collapsed; }
  std::size_t turned() const { return _turned.size(); }

 private:
  bool _start_collapsed;
  std::unordered_set<RowKey, RowKey::Hash> _turned;
};

// The detail area: which of its two trees (sampled calls or allocations) is shown.
#pragma once
#include <memory>

#include "views/Pane.h"
#include "views/SelectionController.h"
#include "views/Tooltip.h"

class DetailUI {
 public:
  DetailUI(std::shared_ptr<Pane> detail_pane, std::shared_ptr<Pane> sample_pane, std::shared_ptr<Pane> alloc_pane,
           std::shared_ptr<SelectionController> sel_ctrl);
  virtual ~DetailUI() = default;

  std::shared_ptr<Pane> detail_pane, sample_pane, alloc_pane;
  std::shared_ptr<SelectionController> sel_ctrl;
  std::shared_ptr<Tooltip> tooltip;  // the window's, for names cut off at the columns

  // 0 while the call tree is shown, 1 for the allocation tree; kept in the panes' visibility.
  virtual int get_sel_index() const;
  virtual int set_sel_index(int v);
  // Shows one tree (0 calls, otherwise allocations) and asks for a rebuild to fill it.
  virtual void select(int index);
  virtual void resize();
};

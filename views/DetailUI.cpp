#include "views/DetailUI.h"

DetailUI::DetailUI(std::shared_ptr<Pane> detail_pane_, std::shared_ptr<Pane> sample_pane_,
                   std::shared_ptr<Pane> alloc_pane_, std::shared_ptr<SelectionController> sel_ctrl_)
    : detail_pane(std::move(detail_pane_)), sample_pane(std::move(sample_pane_)),
      alloc_pane(std::move(alloc_pane_)), sel_ctrl(std::move(sel_ctrl_)) {
  select(0);
}

int DetailUI::get_sel_index() const { return sample_pane->visible() ? 0 : 1; }

int DetailUI::set_sel_index(int v) {
  select(v);
  return v;
}

void DetailUI::select(int index) {
  sample_pane->visible(index == 0);
  alloc_pane->visible(index != 0);
  sel_ctrl->redraw();
}

void DetailUI::resize() {}

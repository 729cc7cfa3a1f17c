#pragma once

// The process-wide index builders, put back as they were when a test that replaces
// them ends: the tests that run after it in the same process (the grouped test
// binary) build their segments' indexes through the builders registered there.

#include "core/segment/index_builder.h"

namespace vedirivire::core::segment {

class KeptIndexBuilders {
 public:
  KeptIndexBuilders() : saved_(index_builders()) {}
  KeptIndexBuilders(const KeptIndexBuilders&) = delete;
  KeptIndexBuilders& operator=(const KeptIndexBuilders&) = delete;
  ~KeptIndexBuilders() { set_index_builders(saved_); }

 private:
  IndexBuilders saved_;
};

}  // namespace vedirivire::core::segment
